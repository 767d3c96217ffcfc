// watcher/watcher.h - the recursive, debounced folder watcher of a project folder.
//
//   KELVO_TRY_ASSIGN(auto watcher, FileWatcher::create(folder));
//   while (auto batch = watcher.recv()) {
//     for (const WatchEvent& e : *batch) handle(e.kind, e.path);
//   }
//
// The watcher puts an inotify watch on every folder below the project folder, collects the
// changed paths on a thread of its own, and once the tree has been quiet for WATCH_DEBOUNCE
// turns each path into one classified WatchEvent. Non-empty batches queue in an unbounded
// channel until the owner takes them with recv() (blocking) or try_recv() (never waits).
//
// Log target: "kelvo_client::watcher".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace kelvo_client::watcher {

inline constexpr std::string_view kLogTarget = "kelvo_client::watcher";

// The quiet period after which collected changes are delivered.
inline constexpr std::chrono::milliseconds WATCH_DEBOUNCE{500};

// While the tree never goes quiet (a long copy, a log file written every 100 ms), paths
// that have waited this long are delivered anyway, so a busy folder cannot hold back a
// change forever.
inline constexpr std::chrono::milliseconds WATCH_MAX_DELAY{2000};

// WatchEvent: one classified change with the absolute path of the changed entry, as the
// watcher saw it below the project folder.
struct WatchEvent {
  enum class Kind : std::uint8_t {
    FileChanged,       // exists and is not a folder (created or modified)
    FileDeleted,       // no longer exists
    StructuralChange,  // a folder, or a file named exactly "_page.txt" (existing or not)
  };

  Kind kind;
  std::filesystem::path path;

  static WatchEvent file_changed(std::filesystem::path p) { return {Kind::FileChanged, std::move(p)}; }
  static WatchEvent file_deleted(std::filesystem::path p) { return {Kind::FileDeleted, std::move(p)}; }
  static WatchEvent structural_change(std::filesystem::path p) { return {Kind::StructuralChange, std::move(p)}; }

  friend bool operator==(const WatchEvent&, const WatchEvent&) = default;
};

// "FileChanged", "FileDeleted" or "StructuralChange".
std::string_view kind_name(WatchEvent::Kind kind);
void PrintTo(const WatchEvent& event, std::ostream* os);

// A batch holds at least one event, in the order the debouncer listed the paths; one path
// gives at most one event.
using WatchBatch = std::vector<WatchEvent>;

// classify_event(): the event for one debounced path, or none for a hidden entry.
//
// Hidden: any component that begins with "." among the components of `path` below
// `project_root` (all components when `path` is not below it, or `project_root` is empty),
// so a project folder that itself sits inside a hidden folder (~/.sites/blog) still works.
// Then: last component exactly "_page.txt" -> StructuralChange; a folder (links followed)
// -> StructuralChange; "no such file or folder" (also a component that is no longer a
// folder) -> FileDeleted; anything else -> FileChanged. A path that exists but cannot be
// examined (permission) is never a deletion: it is FileChanged.
//
// Logs "Structural change detected: {:?}" at debug for the first two structural rules.
// Reads file-system metadata; any thread.
std::optional<WatchEvent> classify_event(std::filesystem::path path, const std::filesystem::path& project_root = {});

// Test seams and tuning of a FileWatcher. Production code uses the defaults.
struct FileWatcherOptions {
  std::chrono::milliseconds debounce = WATCH_DEBOUNCE;
  std::chrono::milliseconds max_delay = WATCH_MAX_DELAY;
  // Stands in for inotify_add_watch(2) (same contract: a watch descriptor, or -1 with
  // errno set), so tests can reach the kernel's watch limit. Empty: the real call.
  std::function<int(int fd, const char* path, std::uint32_t mask)> add_watch;
  // Called on the watcher thread before each read of the kernel's event queue; a test
  // that blocks here lets the queue overflow.
  std::function<void()> before_read;
  // While the project folder is gone, how often the watcher looks whether it is back.
  std::chrono::milliseconds root_recheck{1000};
};

// FileWatcher: the watch of one project folder, owned by the watch run that created it.
//
// Threads: create(), the destructor and moves run on the owner's thread. recv(),
// try_recv() and recv_for() may be called from any thread (the channel has its own mutex),
// but never concurrently with destruction. The inotify descriptor, the table of watches
// and the debouncer belong to the watcher's own thread alone and need no lock.
//
// Destroying the watcher wakes its thread at once (through an eventfd), joins it, closes
// the inotify descriptor (which releases every watch) and discards queued batches.
//
// Folders:
//  - every folder below the root is watched, except hidden ones (their events are dropped
//    anyway); symbolic links are reported but never followed, so link cycles are harmless;
//  - a folder created or moved in is watched at once and every entry already inside it is
//    reported, so nothing written before its watch existed is missed;
//  - a folder deleted or moved out is reported (as FileDeleted once it is gone) and its
//    watches are dropped; a folder renamed inside the tree is both of the above;
//  - when the kernel's event queue overflows, "Watch error: {:?}" is logged at warn, the
//    watches are rebuilt from the tree, and every entry under the root is reported;
//  - when the project folder itself is removed or moved away, "Watch error: {:?}" is logged
//    at warn and every watch is dropped (a moved folder's events would name paths that no
//    longer lead to its entries). The watcher then looks every root_recheck whether a folder
//    is at the root's path again; once one is, it is watched, "Watching {:?} again" is
//    logged at info, and every entry in it is reported.
class FileWatcher {
 public:
  // Watches `root` (made absolute) recursively and starts the thread. Logs "File watcher
  // started on {:?}" at info.
  // Fails, with everything released, when inotify or the thread cannot be started, when
  // the root cannot be watched ("Cannot watch {:?}: No such file or directory (os error
  // 2)"), or when the per-user watch limit is reached (the message names
  // fs.inotify.max_user_watches and how to raise it).
  static support::Result<FileWatcher> create(std::filesystem::path root, FileWatcherOptions options = {});

  FileWatcher(FileWatcher&&) noexcept;
  FileWatcher& operator=(FileWatcher&&) noexcept;
  ~FileWatcher();

  // Waits without a time limit for the next batch; none once the watcher thread has ended.
  std::optional<WatchBatch> recv() const;
  // The next batch if one is already waiting; never waits.
  std::optional<WatchBatch> try_recv() const;
  // Waits at most `timeout` for the next batch.
  std::optional<WatchBatch> recv_for(std::chrono::milliseconds timeout) const;

  const std::filesystem::path& root() const;

 private:
  struct Impl;
  explicit FileWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo_client::watcher
