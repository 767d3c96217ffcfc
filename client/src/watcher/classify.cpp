#include "watcher/classify.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "support/debug.h"
#include "support/log.h"

namespace kelvo_client::watcher {

namespace log = support::log;

std::string_view kind_name(WatchEvent::Kind kind) {
  switch (kind) {
    case WatchEvent::Kind::FileChanged: return "FileChanged";
    case WatchEvent::Kind::FileDeleted: return "FileDeleted";
    case WatchEvent::Kind::StructuralChange: return "StructuralChange";
  }
  return "?";
}

void PrintTo(const WatchEvent& event, std::ostream* os) {
  *os << kind_name(event.kind) << "(" << support::debug_path(event.path) << ")";
}

std::optional<WatchEvent> classify_event(std::filesystem::path path, const std::filesystem::path& project_root) {
  return detail::classify_with(std::move(path), project_root, detail::stat_follow, false);
}

namespace detail {

StatResult stat_follow(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return S_ISDIR(st.st_mode);
}

namespace {

bool starts_with_dot(const std::filesystem::path& component) {
  const std::string& s = component.native();
  return !s.empty() && s.front() == '.';
}

// Only these say the entry is gone: ENOTDIR means a component on the way is no longer a
// folder, so nothing can exist at the path either.
bool means_absent(int err) { return err == ENOENT || err == ENOTDIR; }

}  // namespace

bool is_hidden_below(const std::filesystem::path& path, const std::filesystem::path& project_root) {
  auto it = path.begin();
  // Skip the project folder's own components: a hidden folder above it must not hide it.
  if (!project_root.empty()) {
    auto r = project_root.begin();
    auto p = path.begin();
    for (; r != project_root.end() && p != path.end(); ++r, ++p) {
      if (r->empty()) break;  // trailing separator of the root
      if (*r != *p) break;
    }
    const bool below = r == project_root.end() || r->empty();
    if (below) it = p;
  }
  for (; it != path.end(); ++it) {
    if (starts_with_dot(*it)) return true;
  }
  return false;
}

std::optional<WatchEvent> classify_with(std::filesystem::path path, const std::filesystem::path& project_root,
                                        const StatFn& stat, bool seen_as_dir) {
  if (is_hidden_below(path, project_root)) return std::nullopt;

  if (path.filename().native() == "_page.txt") {
    log::debug(kLogTarget, "Structural change detected: {}", support::debug_path(path));
    return WatchEvent::structural_change(std::move(path));
  }

  const StatResult st = stat(path);
  if (st.has_value() && *st) {
    log::debug(kLogTarget, "Structural change detected: {}", support::debug_path(path));
    return WatchEvent::structural_change(std::move(path));
  }
  if (st.has_value()) return WatchEvent::file_changed(std::move(path));
  if (means_absent(st.error())) return WatchEvent::file_deleted(std::move(path));
  // It exists but cannot be examined (permission, a link loop): reporting a deletion would
  // remove the file from the service, so report it by the kind last seen instead.
  if (seen_as_dir) return WatchEvent::structural_change(std::move(path));
  return WatchEvent::file_changed(std::move(path));
}

}  // namespace detail
}  // namespace kelvo_client::watcher
