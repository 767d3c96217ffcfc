// syncer/local_files.h - private: how the engine looks at the project folder before it
// acts on the service (orphan test, deletion events, the upload read).
#pragma once

#include <filesystem>
#include <string_view>

#include "support/error.h"

namespace kelvo_client::syncer::detail {

// True when the key has a ".." component, i.e. it could name something outside the folder.
bool escapes_folder(std::string_view key);

// Success when `folder` is a folder; otherwise "Project folder {:?} is missing or
// unreadable: <system error>".
support::Status folder_present(const std::filesystem::path& folder);

// Whether `folder` has any entry, once it proved to be a folder this process can list.
// Otherwise "Project folder {:?} is missing or unreadable: <system error>".
support::Result<bool> readable_folder_has_entries(const std::filesystem::path& folder);

}  // namespace kelvo_client::syncer::detail
