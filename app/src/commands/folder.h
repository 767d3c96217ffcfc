// commands/folder.h - choosing the project folder, reading it back, and showing a folder in
// the file manager. No sign-in or folder gate.
//
//   CommandResult<void> chosen = select_folder(state, "/home/me/site");
//   CommandResult<void> shown = reveal_folder("/home/me/site");   // starts xdg-open
//
// The chosen folder lives in AppState::current_folder only, stored as the text the
// interface sent (no link resolution, no absolute form); nothing is written to disk.
// select_folder logs each step (target app_lib::commands); the other two log nothing.
//
// Threads: any worker. select_folder takes current_folder's exclusive lock only for the
// store, so it waits for the commands that hold the shared lock for their whole run.
#pragma once

#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/command_error.h"

namespace app_lib::commands {

using core::AppState;
using core::CommandResult;

// select_folder() - makes an existing directory (links followed) the current folder. When
// that changes the folder, a watch run (of the folder before) is stopped as stop_watch
// does; the user starts one on the new folder. Internal "Folder does not exist" (metadata
// unreadable, empty text), "Path is not a directory", "Path contains a NUL character"; a
// failure leaves the folder and a run unchanged.
CommandResult<void> select_folder(AppState& state, std::string path);

// get_current_folder() - the current folder as text (bytes that are not UTF-8 become
// U+FFFD), or null.
CommandResult<std::optional<std::string>> get_current_folder(AppState& state);

// reveal_folder() - starts `xdg-open` (found on PATH) with the path made absolute as its
// only argument, without a shell and without waiting; a thread reaps the child. Internal
// "Folder does not exist" (tested first, a file passes), "Path contains a NUL character",
// or the system's text when the program cannot be started.
CommandResult<void> reveal_folder(std::string path);

}  // namespace app_lib::commands
