// commands/builds.h - site builds on demand and publishing.
//
// trigger_build and force_rebuild ask for the build at once, outside the sync engine's
// debounced build, whose armed state they neither read nor change, and send the project
// tree built without the project structure. Nothing local is written, except the user id
// that current_user_id() may fetch and store with the credentials.
//
// Threads: a dispatcher worker each; current_folder is read once, before any request.
#pragma once

#include "core/app_state.h"
#include "core/command_error.h"
#include "core/records.h"

namespace app_lib::commands {

using core::AppState;
using core::BuildTriggerResult;
using core::CommandResult;
using core::ForceRebuildResult;
using core::PublishResponse;

// trigger_build - signed in, folder chosen. INFO "Triggering build for folder: {:?}", then
// "Build triggered, job_id: {}". Errors: the user-id lookup and the build request as
// "Server error: {}"; "Internal error: Failed to build context: {}".
CommandResult<BuildTriggerResult> trigger_build(AppState& state);

// publish_site - signed in; no folder needed. INFO "Publishing latest build", then
// "Publish completed: {} files (deleted {})". The reply's values pass unchanged.
CommandResult<PublishResponse> publish_site(AppState& state);

// force_rebuild - signed in, folder chosen; deletes the components, plimb pages, site pages
// and baseline on the service, in that order, then builds as trigger_build does. The first
// failing deletion ends the call ("Server error: Failed to delete components: {}", …); the
// deletions made before it stay made.
CommandResult<ForceRebuildResult> force_rebuild(AppState& state);

}  // namespace app_lib::commands
