// commands/status.h - the status report, the list of synced files and the interface's
// debug-log switch. No sign-in gate, no request to the service.
//
//   CommandResult<SyncStatusInfo> status = get_sync_status(state);
//   // {"is_syncing":false,"is_watching":false,"pending_files":0,"synced_files":0,
//   //  "refused_files":0,"last_sync":null,"folder_path":null}
//
// Threads: any worker. get_sync_status holds one cell at a time; get_manifest holds
// current_folder's shared lock across its index work (lock rule 3 of core/app_state.h).
#pragma once

#include <vector>

#include "core/app_state.h"
#include "core/command_error.h"
#include "core/records.h"

namespace app_lib::commands {

using core::AppState;
using core::CommandResult;
using core::FileInfo;
using core::SyncStatusInfo;

// get_sync_status() - flags, counts of the index (0 when it cannot be read): files waiting
// to be sent, synced, and refused by the service until they change; last sync and folder.
// Never fails, logs nothing.
CommandResult<SyncStatusInfo> get_sync_status(AppState& state);

// get_manifest() - the synced files of the index, most recently synced first; empty with
// no folder. Internal "Failed to open index: {}" / "Failed to read index: {}".
CommandResult<std::vector<FileInfo>> get_manifest(AppState& state);

CommandResult<bool> get_show_debug_logs(AppState& state);

// set_show_debug_logs() - sets the switch, then writes it into the settings file (the
// defaults when there is none). Internal "Failed to load config: {}" / "Failed to save
// config: {}"; the switch keeps the new value either way.
CommandResult<void> set_show_debug_logs(AppState& state, bool show);

}  // namespace app_lib::commands
