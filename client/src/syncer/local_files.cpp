// syncer/local_files.cpp - looking at the project folder.
#include "syncer/local_files.h"

#include <fmt/format.h>

#include <cerrno>

#include "support/debug.h"
#include "support/files.h"

namespace kelvo_client::syncer::detail {

// Compares whole components: "a/../b" and "a/.." are caught, "a..b" is not. An empty key is one
// empty component and gives false.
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

namespace {

support::Error folder_trouble(const std::filesystem::path& folder, int err) {
  return support::Error(fmt::format("Project folder {} is missing or unreadable: {}", support::debug_path(folder),
                                    support::os_error_text(err)));
}

}  // namespace

support::Status folder_present(const std::filesystem::path& folder) {
  const support::StatResult meta = support::stat_path(folder);
  if (!meta.ok()) return folder_trouble(folder, meta.err);
  // stat succeeded and left no error code here, so ENOTDIR supplies the reason for the message.
  if (!S_ISDIR(meta.st.st_mode)) return folder_trouble(folder, ENOTDIR);
  return {};
}

support::Result<bool> readable_folder_has_entries(const std::filesystem::path& folder) {
  const auto fail = [&](int err) { return folder_trouble(folder, err); };
  KELVO_TRY(folder_present(folder));
  // Opening also proves read permission on the folder, which a successful stat does not.
  support::DirHandle dir(::opendir(folder.c_str()));
  if (!dir) return fail(errno);
  // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells an
  // empty folder from an unreadable one.
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    // These two entries are listed even in an empty folder, so they do not count.
    if (name != "." && name != "..") return true;
  }
  if (errno != 0) return fail(errno);
  return false;
}

}  // namespace kelvo_client::syncer::detail
