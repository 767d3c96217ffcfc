// commands/local_files.h - the interface's direct access to source files of the project
// folder: read one, write one, and carry element edits of rendered pages back into them.
//
// None of them needs a sign-in; all hold current_folder's shared lock for their whole run
// (core/app_state.h, rule 3), so the folder cannot change under them. Every path is reached
// through support::ConfinedFolder: a path is inside when its canonical form is (links that
// lead back in, absolute ones too, and paths that leave and come back work), nothing outside
// the folder is read, created or written, and a refused path creates nothing. A lower-cased
// key (as the page and the tree carry) reaches the folder's real names under the index's
// letter-case rule. Writes replace a file through a temporary file and a rename.
//
// Threads: a dispatcher worker each.
#pragma once

#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/command_error.h"
#include "core/records.h"

namespace app_lib::commands {

using core::AppState;
using core::CommandResult;
using core::LocalReverseMapResult;
using core::LocalSourceUpdate;

// read_local_source_file - the whole text of one file of the folder. INFO "Reading local
// source file: {}" once the path is known to lie inside. Errors: "No folder selected";
// "Internal error: " + "Failed to canonicalize folder: {}", "File not found: {}", "Path
// traversal not allowed", "Failed to read file: {}" or "Invalid file path" (a NUL).
CommandResult<std::string> read_local_source_file(AppState& state, std::string path);

// write_local_source_file - replaces or creates one file of the folder, creating missing
// parent folders beneath it. INFO "Writing local source file: {} ({} bytes)". Errors as for
// reading, and "Invalid file path", "Failed to create directories: {}", "Failed to
// canonicalize parent: {}", "Failed to write file: {}".
CommandResult<void> write_local_source_file(AppState& state, std::string path, std::string content);

// apply_local_reverse_map - splices each update's new text over its old text, at the chunk
// manifest's byte range where that still holds, else at the old text's one occurrence.
// One read and at most one write per file; a file whose text ends unchanged is not written.
// Failures of single files and updates are collected in `errors`; only "No folder selected"
// and "Failed to canonicalize folder: {}" fail the call. INFO "Applying {} local reverse map
// updates", WARN "Failed to fetch chunk manifest for local reverse map: {}", INFO "Updated
// local file: {}".
CommandResult<LocalReverseMapResult> apply_local_reverse_map(AppState& state, std::vector<LocalSourceUpdate> updates);

}  // namespace app_lib::commands
