// indexer/fs_util.h - private: how the index lists folders and names their entries.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace kelvo_client::indexer::detail {

// The names of a folder's entries ("." and ".." left out) in the order the system lists
// them. Fails with the operating system's error (opening or reading the folder).
support::Result<std::vector<std::string>> list_dir(const std::filesystem::path& dir, int* err_out = nullptr);

// The part of an index key that a directory entry's name gives: lower-cased, with each
// backslash turned into "/".
std::string name_key(std::string_view name);

// Of several names that share a lower-cased form: the one already in lower case, else the
// first in byte order. `names` must not be empty.
const std::string& pick_case_variant(const std::vector<std::string>& names);

}  // namespace kelvo_client::indexer::detail
