/*
 * Keeps a table from inotify watch descriptors to folder paths, so that an event carrying just a
 * descriptor and a name can be turned into a full path. One walk serves the first setup, folders
 * that appear later and the rescan after lost events; its mode decides whether trouble is returned
 * or passed to the warning callback, and whether entries are reported. Kernel watches and table
 * entries are meant to change together, which is why dropping a folder handles both. A separate
 * eventfd lets another thread end the watcher's poll.
 */
#include "watcher/inotify.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "support/debug.h"

namespace kelvo_client::watcher::detail {

using support::Error;
using support::Result;
using support::Status;

namespace {

// The errno behind a failed call, carried so callers can tell "gone" from real trouble.
struct OsErrno {
  int value;
};

using support::os_error_text;

Error os_error(const std::filesystem::path& dir, int err) {
  return Error::with_payload(fmt::format("Cannot watch {}: {}", support::debug_path(dir), os_error_text(err)),
                             OsErrno{err});
}

// ENOTDIR counts as gone too: the path, or a part of it, has been replaced by something that is
// not a folder.
bool is_gone(const Error& e) {
  const OsErrno* os = e.find<OsErrno>();
  return os != nullptr && (os->value == ENOENT || os->value == ENOTDIR);
}

bool is_limit(const Error& e) {
  const OsErrno* os = e.find<OsErrno>();
  return os != nullptr && os->value == ENOSPC;
}

std::optional<long long> read_sysctl(const char* proc_path) {
  std::ifstream in(proc_path);
  long long v = 0;
  if (!(in >> v)) return std::nullopt;
  return v;
}

using support::DirHandle;

// The separator check keeps siblings apart: below "/site", "/site/a" matches but "/site2/a" does
// not, nor does "/site" itself.
bool under(const std::filesystem::path& p, const std::filesystem::path& dir) {
  const std::string& s = p.native();
  const std::string& d = dir.native();
  return s.size() > d.size() && s.compare(0, d.size(), d) == 0 && s[d.size()] == '/';
}

}  // namespace

Result<WakeFd> WakeFd::create() {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return Error(fmt::format("Cannot create the watcher's wake-up descriptor: {}", os_error_text(errno)));
  return WakeFd(UniqueFd(fd));
}

void WakeFd::wake() const {
  const std::uint64_t one = 1;
  // A full counter already means "wake up", so a failed write loses nothing.
  [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

// One read resets the counter to zero, so several wake-ups collapse into one. The descriptor is
// non-blocking, so draining with nothing pending returns at once.
void WakeFd::drain() const {
  std::uint64_t value = 0;
  [[maybe_unused]] ssize_t n = ::read(fd_.get(), &value, sizeof value);
}

// IN_ONLYDIR makes the kernel refuse anything but a folder with ENOTDIR, so an entry swapped for a
// file between listing and watching is not watched by mistake.
std::uint32_t folder_watch_mask() {
  return IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVED_TO |
         IN_MOVE_SELF | IN_ONLYDIR;
}

Error watch_limit_error(const std::filesystem::path& dir) {
  const auto current = read_sysctl("/proc/sys/fs/inotify/max_user_watches");
  // Suggests double the current limit but at least 524288: 8192 gives 524288, 1048576 gives
  // 2097152. An unreadable limit counts as 0.
  const long long suggested = std::max<long long>(524288, current.value_or(0) * 2);
  const std::string now = current ? fmt::format(" (now {})", *current) : std::string();
  return Error::with_payload(
      fmt::format("Cannot watch {}: the limit of inotify watches per user is reached: fs.inotify.max_user_watches{}. "
                  "Raise it with \"sudo sysctl fs.inotify.max_user_watches={}\" and keep it with a line "
                  "\"fs.inotify.max_user_watches={}\" in a file under /etc/sysctl.d/",
                  support::debug_path(dir), now, suggested, suggested),
      OsErrno{ENOSPC});
}

Result<WatchTree> WatchTree::create(std::filesystem::path root, AddWatchFn add_watch) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because reading the sysctl file and formatting may overwrite errno.
    const int err = errno;
    if (err == EMFILE) {
      const auto current = read_sysctl("/proc/sys/fs/inotify/max_user_instances");
      const std::string now = current ? fmt::format(" (now {})", *current) : std::string();
      return Error(fmt::format(
          "Cannot watch {}: the limit of inotify instances per user is reached: fs.inotify.max_user_instances{}. "
          "Raise it with \"sudo sysctl fs.inotify.max_user_instances=1024\"",
          support::debug_path(root), now));
    }
    return Error(fmt::format("Cannot watch {}: {}", support::debug_path(root), os_error_text(err)));
  }
  if (!add_watch) add_watch = [](int f, const char* p, std::uint32_t m) { return ::inotify_add_watch(f, p, m); };
  return WatchTree(std::move(root), UniqueFd(fd), std::move(add_watch));
}

Result<std::optional<int>> WatchTree::watch_one(const std::filesystem::path& dir) {
  std::uint32_t mask = folder_watch_mask();
  // The root may be reached through a link; below it links are never followed, which is
  // what keeps a link back up the tree from becoming an endless walk.
  if (dir != root_) mask |= IN_DONT_FOLLOW;
  const int wd = add_watch_(fd_.get(), dir.c_str(), mask);
  if (wd >= 0) return std::optional<int>(wd);
  const int err = errno;
  if (err == ENOSPC) return watch_limit_error(dir);
  return os_error(dir, err);
}

// Visits folders from an explicit stack, so depth costs no call stack. In strict mode the watch
// limit anywhere, or trouble with `top` itself, ends the walk with an error; otherwise trouble is
// warned about and the walk goes on. `top` is never reported, just what lies below it.
Status WatchTree::walk(const std::filesystem::path& top, const WalkMode& mode, const Warn& warn) {
  std::vector<std::filesystem::path> todo{top};
  bool limit_reached = false;
  while (!todo.empty()) {
    // A big tree moved in must not hold up the watcher's shutdown.
    if (mode.stop != nullptr && mode.stop->stop_requested()) return support::ok();
    const std::filesystem::path dir = std::move(todo.back());
    todo.pop_back();
    const bool is_top = dir == top;

    // Once the table is full, go on listing so that every entry is still reported.
    if (!limit_reached) {
      auto wd = watch_one(dir);
      if (wd.has_value()) {
        // The kernel returns the existing descriptor for a folder this instance already watches,
        // so walking it again refreshes its path instead of adding a second entry.
        dirs_[**wd] = dir;
        if (mode.seen != nullptr) mode.seen->insert(**wd);
      } else if (is_limit(wd.error())) {
        if (mode.strict) return std::move(wd.error());
        warn(wd.error());
        limit_reached = true;
      } else if (mode.strict && is_top) {
        return std::move(wd.error());
      } else {
        // A folder that vanished meanwhile is reported by its parent's events.
        if (!is_gone(wd.error())) warn(wd.error());
        continue;
      }
    }

    // Listing must follow watching: an entry created in between then shows up in the listing, as
    // an event, or both. The other order could miss it.
    DirHandle handle(::opendir(dir.c_str()));
    if (!handle) {
      const int err = errno;
      if (mode.strict && is_top) return os_error(dir, err);
      if (err != ENOENT && err != ENOTDIR) warn(os_error(dir, err));
      continue;
    }
    while (true) {
      errno = 0;
      const dirent* ent = ::readdir(handle.get());
      if (ent == nullptr) break;
      const std::string_view name(ent->d_name);
      // Hidden entries (and "." / "..") are never reported, so they need no watch either.
      if (name.empty() || name.front() == '.') continue;
      std::filesystem::path child = dir / name;
      bool is_dir = ent->d_type == DT_DIR;
      // Some filesystems do not fill in the type. lstat() does not follow links, so a link to a
      // folder counts as no folder here as well.
      if (ent->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (mode.report != nullptr) (*mode.report)(child, is_dir);
      if (is_dir) todo.push_back(std::move(child));
    }
  }
  return support::ok();
}

Status WatchTree::watch_all(const Warn& warn) { return walk(root_, WalkMode{true, nullptr, nullptr, nullptr}, warn); }

void WatchTree::add_subtree(const std::filesystem::path& dir, const Report& report, const Warn& warn,
                            const std::stop_token& stop) {
  [[maybe_unused]] Status s = walk(dir, WalkMode{false, &report, nullptr, &stop}, warn);
}

// Walks first and prunes afterwards, so folders that still exist stay watched throughout. `seen`
// collects the descriptors the walk confirmed; the others are removed.
void WatchTree::rebuild(const Report& report, const Warn& warn, const std::stop_token& stop) {
  std::unordered_set<int> seen;
  [[maybe_unused]] Status s = walk(root_, WalkMode{false, &report, &seen, &stop}, warn);
  // An unfinished walk has not seen every folder; dropping the rest would lose watches.
  if (stop.stop_requested()) return;
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    ::inotify_rm_watch(fd_.get(), it->first);
    it = dirs_.erase(it);
  }
}

// Tries the root by itself first, since the non-strict walk in rebuild() would turn a missing root
// into a warning or silence. The walk then gets the same descriptor for it again.
Status WatchTree::rewatch(const Report& report, const Warn& warn, const std::stop_token& stop) {
  KELVO_TRY_ASSIGN(std::optional<int> wd, watch_one(root_));
  if (wd) dirs_[*wd] = root_;
  rebuild(report, warn, stop);
  return support::ok();
}

void WatchTree::drop_subtree(const std::filesystem::path& dir, bool kernel_dropped) {
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    if (it->second != dir && !under(it->second, dir)) {
      ++it;
      continue;
    }
    // Removing a watch makes the kernel queue IN_IGNORED for it. The entry is erased by the time
    // that is read, so dir_of() finds nothing.
    if (!kernel_dropped) ::inotify_rm_watch(fd_.get(), it->first);
    it = dirs_.erase(it);
  }
}

// Null for an unknown descriptor. The pointer refers into the table and stays valid until that
// entry is erased, so copy the path before dropping or forgetting watches.
const std::filesystem::path* WatchTree::dir_of(int wd) const {
  auto it = dirs_.find(wd);
  return it == dirs_.end() ? nullptr : &it->second;
}

}  // namespace kelvo_client::watcher::detail
