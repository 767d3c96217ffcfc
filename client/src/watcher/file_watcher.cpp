#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "support/debug.h"
#include "support/log.h"
#include "watcher/classify.h"
#include "watcher/debouncer.h"
#include "watcher/inotify.h"
#include "watcher/watcher.h"

namespace kelvo_client::watcher {

namespace log = support::log;
using support::Error;
using support::Result;

namespace {

void log_watch_error(const Error& e) { log::warn(kLogTarget, "Watch error: {}", support::debug_str(e.full())); }

// The unbounded channel of batches. Any thread; every field is guarded by mutex_.
class BatchChannel {
 public:
  void send(WatchBatch batch) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(batch));
    }
    ready_.notify_one();
  }

  // The sending side is gone: receivers get what is queued, then none.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  std::optional<WatchBatch> recv() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
    return pop_locked();
  }

  std::optional<WatchBatch> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline, [&] { return !queue_.empty() || closed_; });
    return pop_locked();
  }

  std::optional<WatchBatch> try_recv() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }

 private:
  std::optional<WatchBatch> pop_locked() {
    if (queue_.empty()) return std::nullopt;
    WatchBatch b = std::move(queue_.front());
    queue_.pop_front();
    return b;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<WatchBatch> queue_;
  bool closed_ = false;
};

}  // namespace

struct FileWatcher::Impl {
  Impl(FileWatcherOptions opts, detail::WatchTree t, detail::WakeFd w)
      : options(std::move(opts)),
        tree(std::move(t)),
        wake(std::move(w)),
        debouncer(options.debounce, options.max_delay) {}

  void run(std::stop_token stop);
  // Reads what the kernel has queued; false when the descriptor failed for good.
  bool read_events(const std::stop_token& stop);
  void handle(const inotify_event& ev, std::chrono::steady_clock::time_point now, bool& overflowed,
              const std::stop_token& stop);
  void deliver(std::chrono::steady_clock::time_point now);
  // While the root is lost: watches it again once a folder is there.
  void recheck_root(const std::stop_token& stop);

  const FileWatcherOptions options;
  detail::WatchTree tree;  // watcher thread only (after create)
  detail::WakeFd wake;
  Debouncer debouncer;  // watcher thread only
  // The root was removed or moved away and nothing is watched; watcher thread only.
  bool root_lost = false;
  std::chrono::steady_clock::time_point next_root_check{};  // watcher thread only
  BatchChannel channel;
  alignas(inotify_event) std::array<char, 64 * 1024> buffer{};  // watcher thread only
  // Declared last: destroyed (stopped and joined) before anything the thread uses.
  std::jthread thread;
};

void FileWatcher::Impl::run(std::stop_token stop) {
  // Named so that a thread list of the application shows what it is.
  ::pthread_setname_np(::pthread_self(), "kelvo-watcher");
  std::stop_callback on_stop(stop, [this] { wake.wake(); });
  std::array<pollfd, 2> fds{pollfd{tree.fd(), POLLIN, 0}, pollfd{wake.fd(), POLLIN, 0}};
  while (!stop.stop_requested()) {
    int timeout_ms = -1;
    std::optional<std::chrono::steady_clock::time_point> deadline = debouncer.next_deadline();
    if (root_lost && (!deadline || next_root_check < *deadline)) deadline = next_root_check;
    if (deadline) {
      const auto now = std::chrono::steady_clock::now();
      timeout_ms = *deadline <= now
                       ? 0
                       : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count());
    }
    const int n = ::poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      log_watch_error(Error(fmt::format("poll failed: {}", std::generic_category().message(errno))));
      break;
    }
    if (stop.stop_requested()) break;
    if (fds[1].revents != 0) wake.drain();
    if ((fds[0].revents & POLLIN) != 0 && !read_events(stop)) break;
    if (root_lost) recheck_root(stop);
    deliver(std::chrono::steady_clock::now());
  }
  // Receivers see the end of the channel once the thread is gone.
  channel.close();
}

bool FileWatcher::Impl::read_events(const std::stop_token& stop) {
  if (options.before_read) options.before_read();
  bool overflowed = false;
  // A bounded number of reads per wake, so a flood cannot hold back delivery forever.
  for (int round = 0; round < 64 && !stop.stop_requested(); ++round) {
    const ssize_t n = ::read(tree.fd(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      log_watch_error(Error(fmt::format("reading inotify events failed: {}", std::generic_category().message(errno))));
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer.data() + off);
      handle(*ev, now, overflowed, stop);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  if (overflowed) {
    log_watch_error(Error("the kernel's event queue overflowed; rescanning the whole folder"));
    const auto now = std::chrono::steady_clock::now();
    tree.rebuild([&](const std::filesystem::path& p, bool is_dir) { debouncer.add(p, is_dir, now); }, log_watch_error,
                 stop);
  }
  return true;
}

void FileWatcher::Impl::handle(const inotify_event& ev, std::chrono::steady_clock::time_point now, bool& overflowed,
                               const std::stop_token& stop) {
  if ((ev.mask & IN_Q_OVERFLOW) != 0) {
    overflowed = true;
    return;
  }
  const std::filesystem::path* dir = tree.dir_of(ev.wd);
  // A watch dropped on our side may still have events queued.
  if (dir == nullptr) return;
  if ((ev.mask & IN_IGNORED) != 0) {
    tree.forget(ev.wd);
    return;
  }
  if (ev.len == 0 || ev.name[0] == '\0') {
    // Events of a watched folder about itself; its parent reports the same change by name,
    // but the root has no watched parent.
    if (*dir == tree.root() && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
      log_watch_error(Error("the watched folder was removed or moved away"));
      // A moved folder's watches would go on naming its entries by their old paths, where
      // nothing is (they would read as deletions): watch nothing until the root is back.
      tree.drop_subtree(tree.root(), false);
      root_lost = true;
      next_root_check = now + options.root_recheck;
    }
    return;
  }
  const std::string_view name(ev.name);
  // Hidden entries are dropped by classification anyway; not walking them saves watches.
  if (name.front() == '.') return;

  std::filesystem::path path = *dir / name;
  const bool is_dir = (ev.mask & IN_ISDIR) != 0;
  if (is_dir && (ev.mask & (IN_MOVED_FROM | IN_DELETE)) != 0) {
    tree.drop_subtree(path, (ev.mask & IN_DELETE) != 0);
  }
  debouncer.add(path, is_dir, now);
  if (is_dir && (ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
    // Entries made before the watch existed have no events of their own: report them all.
    tree.add_subtree(
        path, [&](const std::filesystem::path& p, bool d) { debouncer.add(p, d, now); }, log_watch_error, stop);
  }
}

void FileWatcher::Impl::recheck_root(const std::stop_token& stop) {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_root_check) return;
  next_root_check = now + options.root_recheck;
  std::error_code ec;
  if (!std::filesystem::is_directory(tree.root(), ec)) return;
  const support::Status watched = tree.rewatch(
      [&](const std::filesystem::path& p, bool is_dir) { debouncer.add(p, is_dir, now); }, log_watch_error, stop);
  // Not watchable yet (made and gone again, no permission): looked at again later.
  if (!watched) return;
  root_lost = false;
  log::info(kLogTarget, "Watching {} again", support::debug_path(tree.root()));
}

void FileWatcher::Impl::deliver(std::chrono::steady_clock::time_point now) {
  std::vector<Debouncer::Due> due = debouncer.take_due(now);
  if (due.empty()) return;
  WatchBatch batch;
  batch.reserve(due.size());
  for (Debouncer::Due& d : due) {
    auto event = detail::classify_with(std::move(d.path), tree.root(), detail::stat_follow, d.seen_as_dir);
    if (event) batch.push_back(std::move(*event));
  }
  if (batch.empty()) return;
  log::debug(kLogTarget, "Sending {} watch events", batch.size());
  channel.send(std::move(batch));
}

Result<FileWatcher> FileWatcher::create(std::filesystem::path root, FileWatcherOptions options) {
  std::error_code ec;
  std::filesystem::path abs = root.empty() ? root : std::filesystem::absolute(root, ec);
  if (ec) return Error(fmt::format("Cannot watch {}: {}", support::debug_path(root), ec.message()));
  abs = abs.lexically_normal();
  if (!abs.has_filename() && abs != abs.root_path()) abs = abs.parent_path();

  KELVO_TRY_ASSIGN(auto wake, detail::WakeFd::create());
  KELVO_TRY_ASSIGN(auto tree, detail::WatchTree::create(abs, options.add_watch));
  KELVO_TRY(tree.watch_all(log_watch_error));

  auto impl = std::make_unique<Impl>(std::move(options), std::move(tree), std::move(wake));
  try {
    impl->thread = std::jthread([p = impl.get()](std::stop_token stop) { p->run(std::move(stop)); });
  } catch (const std::system_error& e) {
    return Error(fmt::format("Cannot start the watcher thread: {}", e.what()));
  }
  log::info(kLogTarget, "File watcher started on {}", support::debug_path(abs));
  return FileWatcher(std::move(impl));
}

FileWatcher::FileWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileWatcher::FileWatcher(FileWatcher&&) noexcept = default;
FileWatcher& FileWatcher::operator=(FileWatcher&&) noexcept = default;
FileWatcher::~FileWatcher() = default;

std::optional<WatchBatch> FileWatcher::recv() const {
  if (!impl_) return std::nullopt;
  return impl_->channel.recv();
}

std::optional<WatchBatch> FileWatcher::try_recv() const {
  if (!impl_) return std::nullopt;
  return impl_->channel.try_recv();
}

std::optional<WatchBatch> FileWatcher::recv_for(std::chrono::milliseconds timeout) const {
  if (!impl_) return std::nullopt;
  return impl_->channel.recv_until(std::chrono::steady_clock::now() + timeout);
}

const std::filesystem::path& FileWatcher::root() const { return impl_->tree.root(); }

}  // namespace kelvo_client::watcher
