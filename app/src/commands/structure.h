// commands/structure.h - the project structure as the interface reads, edits and
// reconciles it with the service.
//
// The document lives in the one row of the index's project_structure table (one per user:
// the folder only serves as the index root). Every command needs a chosen folder and holds
// current_folder's shared lock for its whole run (core/app_state.h, rule 3); only the sync needs a
// sign-in.
//
// No edit is lost to another: an edit reads, changes and stores the document in one index
// transaction, and every store that the sync makes after a service request is conditional on
// the row still being the one its decision was made on (else it decides again), so an edit
// made while a request is out is neither overwritten nor marked synced unsent.
//
// Threads: a dispatcher worker each.
#pragma once

#include <cstdint>
#include <string>

#include "core/app_state.h"
#include "core/command_error.h"
#include "core/records.h"

namespace app_lib::commands {

using core::AppState;
using core::CommandResult;
using core::ProjectStructureInfo;

// get_project_structure - the stored document; when none is stored, the default (three
// ignore patterns: ".DS_Store", "*.draft.md", "_page.txt") stored unsynced with INFO
// "Auto-generated default project structure" (WARN "Failed to save auto-generated structure:
// {}" when that store fails; the default is still answered).
CommandResult<ProjectStructureInfo> get_project_structure(AppState& state);

// The seven edits. Each stores the changed document unsynced (also when the change changed
// nothing), logs its INFO line with the new row version and answers that version. Errors:
// "No folder selected"; "Internal error: Failed to open indexer: {}", "... Failed to get
// structure: {}", "... Failed to save structure: {}".
CommandResult<std::int64_t> set_global_instructions(AppState& state, std::string instructions);
CommandResult<std::int64_t> set_folder_instructions(AppState& state, std::string path, std::string instructions);
CommandResult<std::int64_t> set_file_instructions(AppState& state, std::string path, std::string instructions);
CommandResult<std::int64_t> ignore_file(AppState& state, std::string path);
CommandResult<std::int64_t> unignore_file(AppState& state, std::string path);
CommandResult<std::int64_t> add_ignore_pattern(AppState& state, std::string pattern);
CommandResult<std::int64_t> remove_ignore_pattern(AppState& state, std::string pattern);

// sync_project_structure - reconciles the stored document with the service's and answers the
// result: a default (".DS_Store", "*.draft.md") pushed when neither side has one, the
// service's copy when it is ahead of the last one seen, local edits pushed, or the local
// document kept (structure::plan_reconcile decides). A push refused for its stale base takes
// the service's copy; any other push failure fails the command with that failure and keeps
// the edits unsynced.
CommandResult<ProjectStructureInfo> sync_project_structure(AppState& state);

}  // namespace app_lib::commands
