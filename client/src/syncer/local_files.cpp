// syncer/local_files.cpp - looking at the project folder.
#include "syncer/local_files.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "indexer/indexer.h"
#include "support/debug.h"

namespace kelvo_client::syncer::detail {

namespace {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

bool escapes_folder(std::string_view key) {
  std::size_t pos = 0;
  while (pos <= key.size()) {
    const std::size_t slash = key.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? key.size() : slash;
    if (key.substr(pos, end - pos) == "..") return true;
    pos = end + 1;
  }
  return false;
}

support::Result<std::optional<std::filesystem::path>> find_local(const std::filesystem::path& root,
                                                                std::string_view key) {
  return indexer::resolve_key(root, key);
}

support::Result<bool> readable_folder_has_entries(const std::filesystem::path& folder) {
  const auto fail = [&](int err) {
    return support::Error(fmt::format("Project folder {} is missing or unreadable: {}", support::debug_path(folder),
                                      os_error_text(err)));
  };
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return fail(errno);
  if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return fail(errno);
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") return true;
  }
  if (errno != 0) return fail(errno);
  return false;
}

}  // namespace kelvo_client::syncer::detail
