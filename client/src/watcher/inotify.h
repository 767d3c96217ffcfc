// watcher/inotify.h - owned inotify and eventfd descriptors and the table of watches
// of one tree (module-private).
//
// Threads: a WatchTree is built on the creating thread and then used only by the watcher
// thread; it has no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "support/error.h"
#include "support/files.h"

namespace kelvo_client::watcher::detail {

using support::UniqueFd;

// An eventfd that wakes the watcher thread's poll().
class WakeFd {
 public:
  static support::Result<WakeFd> create();
  int fd() const { return fd_.get(); }
  void wake() const;   // any thread
  void drain() const;  // watcher thread

 private:
  explicit WakeFd(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

using AddWatchFn = std::function<int(int fd, const char* path, std::uint32_t mask)>;

// The events every folder watch asks for.
std::uint32_t folder_watch_mask();

// The error for a full watch table: names the limit and how to raise it.
support::Error watch_limit_error(const std::filesystem::path& dir);

// The inotify instance of one project folder and its table of folder watches. Watches are
// released with the instance (closing the descriptor drops every watch).
class WatchTree {
 public:
  // Reports an entry found by a walk: its path and whether it is a folder (not a link).
  using Report = std::function<void(const std::filesystem::path&, bool is_dir)>;
  // Receives trouble that does not stop a walk.
  using Warn = std::function<void(const support::Error&)>;

  static support::Result<WatchTree> create(std::filesystem::path root, AddWatchFn add_watch);

  int fd() const { return fd_.get(); }
  const std::filesystem::path& root() const { return root_; }
  std::size_t size() const { return dirs_.size(); }

  // Watches the root and every folder below it, reporting nothing. Fails when the root
  // cannot be watched or listed, or on the watch limit; other trouble below goes to `warn`.
  support::Status watch_all(const Warn& warn);

  // Watches `dir` (a folder that just appeared) and every folder below it, and reports
  // every entry inside it. Trouble, the watch limit included, goes to `warn`. Gives up
  // between two folders once `stop` is requested.
  void add_subtree(const std::filesystem::path& dir, const Report& report, const Warn& warn,
                   const std::stop_token& stop);

  // After lost events: watches every folder of the tree again, drops watches of folders
  // that are gone and reports every entry below the root. Gives up like add_subtree().
  void rebuild(const Report& report, const Warn& warn, const std::stop_token& stop);

  // Watches the root again after it was lost, then as rebuild(). Fails, watching nothing
  // new and reporting nothing, when the root cannot be watched (for example it is absent).
  support::Status rewatch(const Report& report, const Warn& warn, const std::stop_token& stop);

  // Drops the watches of `dir` and everything below it. `kernel_dropped`: the folder was
  // deleted, so the kernel has removed its watches already.
  void drop_subtree(const std::filesystem::path& dir, bool kernel_dropped);

  // The folder a watch descriptor stands for.
  const std::filesystem::path* dir_of(int wd) const;
  // Forgets a watch the kernel has removed (IN_IGNORED).
  void forget(int wd) { dirs_.erase(wd); }

 private:
  WatchTree(std::filesystem::path root, UniqueFd fd, AddWatchFn add_watch)
      : root_(std::move(root)), fd_(std::move(fd)), add_watch_(std::move(add_watch)) {}

  struct WalkMode {
    bool strict;                    // creation: root trouble and the limit are failures
    const Report* report;           // null: report nothing
    std::unordered_set<int>* seen;  // collects the descriptors of watched folders
    const std::stop_token* stop;    // null: runs to the end
  };
  support::Status walk(const std::filesystem::path& top, const WalkMode& mode, const Warn& warn);
  // Watches one folder: a descriptor, none when the folder vanished, or the error.
  support::Result<std::optional<int>> watch_one(const std::filesystem::path& dir);

  std::filesystem::path root_;
  UniqueFd fd_;
  AddWatchFn add_watch_;
  std::unordered_map<int, std::filesystem::path> dirs_;  // watch descriptor -> folder
};

}  // namespace kelvo_client::watcher::detail
