// runs/manual_sync.h - trigger_sync: one full scan and one sync pass of the current
// folder on demand, beside any watch run.
//
//   dispatcher.invoke("trigger_sync", "{}", reply);   // null, or "Sync failed: ..."
//
// Threads: a worker of the dispatcher; calls may overlap each other and a watch run's pass
// (each has its own index connection and engine).
#pragma once

#include "core/app_state.h"
#include "core/command_error.h"

namespace app_lib::runs {

using core::AppState;
using core::CommandResult;

// trigger_sync() - gates (sign-in, folder, the folder still a directory), then is_syncing
// raised, the index opened, a full scan (its failure only logged), one pass that sends the
// files the service refused too (the user asks to try again); is_syncing
// lowered again on every way out after it was raised, last_sync set after a successful
// pass. The engine is the command's own: it never arms a site build.
// Failures: NotAuthenticated; NoFolderSelected; SyncFailed with "Folder does not exist"
// (nothing scanned, nothing sent), "Failed to create indexer: {}" or the pass's failure.
CommandResult<void> trigger_sync(AppState& state);

}  // namespace app_lib::runs
