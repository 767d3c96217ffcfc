// common/watch_run.h - the watch run of the desktop app, reduced to what drives the library
// (for the end-to-end tests and the end-to-end benchmark, so both measure one loop): a loop
// that takes one watcher batch per 100 ms cycle, indexes, caches or removes each changed
// entry, forwards source edits, runs a sync pass and arms the build after a structural
// change; and a second loop that asks the engine for the debounced build every poll period.
//
//   WatchRun run(engine, root, {.poll_period = 20ms});
//   ASSERT_TRUE(run.started()) << run.start_error()->full();
//   ... change files under root ...
//   ASSERT_TRUE(wait_until([&] { return run.passes() > before; }));
//
// Threads: the two loops run on threads of their own and share the engine, as the app's run
// does; every accessor may be called from the test thread. Destruction stops both loops
// (a batch already taken is finished, its pass included) and then the watcher.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/error.h"
#include "support/log.h"
#include "syncer/syncer.h"
#include "watcher/watcher.h"

namespace kelvo_client::test_support {

namespace fs = std::filesystem;

// The log target of the loop, as the app's commands would log.
inline constexpr std::string_view kRunLogTarget = "kelvo_client::e2e::watch_run";

struct WatchRunOptions {
  std::chrono::milliseconds cycle{100};         // pause between two takes of a batch
  std::chrono::milliseconds poll_period{5000};  // pause between two build evaluations
};

class WatchRun {
 public:
  // Starts the watcher on `root` and both loops; a watcher that cannot start leaves the run
  // stopped with start_error() set. `on_batch` (may be empty) runs on the loop's thread as
  // each batch is taken.
  WatchRun(std::shared_ptr<syncer::Syncer> engine, fs::path root, WatchRunOptions options = {},
           std::function<void()> on_batch = {})
      : engine_(std::move(engine)), root_(std::move(root)), options_(options), on_batch_(std::move(on_batch)) {
    auto watcher = watcher::FileWatcher::create(root_);
    if (!watcher) {
      start_error_ = std::move(watcher.error()).context("watcher");
      return;
    }
    watcher_ = std::make_unique<watcher::FileWatcher>(std::move(*watcher));
    watch_thread_ = std::jthread([this](std::stop_token stop) { watch_loop(stop); });
    poll_thread_ = std::jthread([this](std::stop_token stop) { poll_loop(stop); });
  }

  ~WatchRun() {
    watch_thread_.request_stop();
    poll_thread_.request_stop();
    if (watch_thread_.joinable()) watch_thread_.join();
    if (poll_thread_.joinable()) poll_thread_.join();
  }
  WatchRun(const WatchRun&) = delete;
  WatchRun& operator=(const WatchRun&) = delete;

  std::uint64_t batches() const { return batches_.load(); }
  std::uint64_t passes() const { return passes_.load(); }
  std::uint64_t failed_passes() const { return failed_passes_.load(); }
  std::uint64_t build_jobs() const { return build_jobs_.load(); }
  bool busy() const { return busy_.load(); }
  bool started() const { return !start_error_; }
  const std::optional<support::Error>& start_error() const { return start_error_; }

 private:
  // Waits one pause or until the stop; true when stopped.
  bool pause(std::stop_token& stop, std::chrono::milliseconds length) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    (void)cv.wait_for(lock, stop, length, [] { return false; });
    return stop.stop_requested();
  }

  void watch_loop(std::stop_token stop) {
    while (!pause(stop, options_.cycle)) {
      std::optional<watcher::WatchBatch> batch = watcher_->try_recv();
      if (!batch) continue;
      if (on_batch_) on_batch_();
      busy_ = true;
      handle(*batch);
      batches_.fetch_add(1);
      busy_ = false;
    }
  }

  void poll_loop(std::stop_token stop) {
    while (!pause(stop, options_.poll_period)) {
      auto job = engine_->maybe_trigger_vornel();
      if (!job) {
        support::log::error(kRunLogTarget, "Vornel trigger error: {}", job.error().message());
        continue;
      }
      if (*job) build_jobs_.fetch_add(1);
    }
  }

  // The key of a path under the folder as the app passes it on: the folder taken off the
  // front, case kept.
  std::optional<std::string> relative(const fs::path& path) const {
    fs::path rel = path.lexically_relative(root_);
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    return rel.generic_string();
  }

  void handle(const watcher::WatchBatch& batch) {
    namespace log = support::log;
    std::vector<fs::path> forward;
    bool structural = false;
    for (const watcher::WatchEvent& event : batch) {
      switch (event.kind) {
        case watcher::WatchEvent::Kind::FileChanged: {
          auto outcome = engine_->index_file(event.path);
          if (!outcome) {
            log::error(kRunLogTarget, "Error indexing file {}: {}", event.path.string(), outcome.error().message());
            break;
          }
          if (!outcome->changed) break;
          if (!outcome->is_new) {
            forward.push_back(event.path);
            break;
          }
          structural = true;
          if (auto rel = relative(event.path)) {
            if (auto st = engine_->cache_source_file(*rel); !st) {
              log::warn(kRunLogTarget, "Failed to cache source file {}: {}", *rel, st.error().message());
            }
          }
          break;
        }
        case watcher::WatchEvent::Kind::FileDeleted: {
          structural = true;
          auto rel = relative(event.path);
          if (!rel) break;
          if (auto st = engine_->remove_file(*rel); !st) {
            log::error(kRunLogTarget, "Error removing file {}: {}", event.path.string(), st.error().message());
          }
          if (auto st = engine_->remove_source_cache(*rel); !st) {
            log::warn(kRunLogTarget, "Failed to remove source cache for {}: {}", *rel, st.error().message());
          }
          break;
        }
        case watcher::WatchEvent::Kind::StructuralChange: {
          structural = true;
          if (auto outcome = engine_->index_file(event.path); !outcome) {
            log::error(kRunLogTarget, "Error indexing file {}: {}", event.path.string(), outcome.error().message());
          }
          break;
        }
      }
    }
    if (!forward.empty()) {
      if (auto st = engine_->forward_sync_content_changes(forward); !st) {
        log::error(kRunLogTarget, "Forward sync error: {}", st.error().message());
      }
    }
    if (auto synced = engine_->sync_all(); !synced) {
      failed_passes_.fetch_add(1);
      log::error(kRunLogTarget, "Sync error: {}", synced.error().message());
    }
    passes_.fetch_add(1);
    if (structural) engine_->notify_structural_change();
  }

  std::shared_ptr<syncer::Syncer> engine_;
  fs::path root_;
  WatchRunOptions options_;
  std::function<void()> on_batch_;
  std::optional<support::Error> start_error_;
  std::unique_ptr<watcher::FileWatcher> watcher_;
  std::atomic<std::uint64_t> batches_{0};
  std::atomic<std::uint64_t> passes_{0};
  std::atomic<std::uint64_t> failed_passes_{0};
  std::atomic<std::uint64_t> build_jobs_{0};
  std::atomic<bool> busy_{false};
  // Declared last: joined first, before the members the loops use go away.
  std::jthread watch_thread_;
  std::jthread poll_thread_;
};

}  // namespace kelvo_client::test_support
