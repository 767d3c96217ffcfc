/*
 * Lists folders and turns entry names into the form used in index keys. list_dir gives the names
 * as stored on disk, name_key gives their key form, and pick_case_variant settles which of several
 * competing names counts.
 */
#include "indexer/fs_util.h"

#include <algorithm>
#include <cerrno>

#include "path_utils/path_utils.h"
#include "support/files.h"

namespace kelvo_client::indexer::detail {

support::Result<std::vector<std::string>> list_dir(const std::filesystem::path& dir, int* err_out) {
  support::DirHandle d(::opendir(dir.c_str()));
  if (!d) {
    if (err_out != nullptr) *err_out = errno;
    return support::os_error(errno);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) {
        if (err_out != nullptr) *err_out = errno;
        return support::os_error(errno);
      }
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

std::string name_key(std::string_view name) {
  std::string slashed(name);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return path_utils::lowercase(slashed);
}

const std::string& pick_case_variant(const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    if (path_utils::lowercase(n) == n) return n;
  }
  // "README" wins over "Readme", as "E" sorts before "e".
  return *std::min_element(names.begin(), names.end());
}

}  // namespace kelvo_client::indexer::detail
