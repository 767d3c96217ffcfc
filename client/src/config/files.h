// config/files.h - whole-file reads and crash-safe whole-file writes of the per-user files.
//
//   KELVO_TRY_ASSIGN(std::string text, read_text_file(path));
//   KELVO_TRY(replace_file(path, text, FileMode::OwnerOnly));
//
// The settings file and the credentials file are rewritten whole. A crash or a full disk
// mid-write must never leave a truncated file behind (a broken file stops the next start),
// and a file holding tokens must never be readable by others, not even for a moment; so
// the text goes to a temporary file in the same folder, created with its final permission
// bits, which is then renamed over the old file.
//
// Thread-safe; no state. Failures are file-system errors with the system's wording.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "support/error.h"

namespace kelvo_client::config {

// "<system message> (os error N)" for errors of the operating system, else the code's message.
support::Error io_error(const std::error_code& ec);

// True when the path's metadata can be read (a failure to read it counts as absent).
bool file_exists(const std::filesystem::path& path);

// The whole file as UTF-8 text; invalid UTF-8 fails with "stream did not contain valid UTF-8".
support::Result<std::string> read_text_file(const std::filesystem::path& path);

enum class FileMode {
  // New files get the process's default permissions; an existing file keeps its own.
  KeepOrDefault,
  // 0600 from the first byte on, whatever the old file had.
  OwnerOnly,
};

// Replaces the file's content with `text` through a temporary file and a rename. The
// parent folder must exist. On failure the old file is left as it was and the temporary
// file is removed.
support::Status replace_file(const std::filesystem::path& path, std::string_view text, FileMode mode);

// Creates the folder and its missing parents; an existing folder is no error.
support::Status create_dirs(const std::filesystem::path& dir);

}  // namespace kelvo_client::config
