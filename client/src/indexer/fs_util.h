// indexer/fs_util.h - private: POSIX file-system helpers of the index (RAII for DIR*, the
// operating system's error text).
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace kelvo_client::indexer::detail {

// "No such file or directory (os error 2)".
using support::os_error;

// stat() following links; the errno on failure.
struct StatResult {
  struct stat st {};
  int err = 0;
  bool ok() const { return err == 0; }
};
StatResult stat_path(const std::filesystem::path& path);

// True for the errors that mean "nothing there", as opposed to "cannot look".
inline bool is_absent_error(int err) { return err == ENOENT || err == ENOTDIR; }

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
