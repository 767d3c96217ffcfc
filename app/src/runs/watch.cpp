#include "runs/watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "api/http.h"
#include "runs/sync_engine.h"
#include "support/debug.h"
#include "support/log.h"
#include "support/utf8.h"
#include "syncer/syncer.h"
#include "watcher/watcher.h"

namespace app_lib::runs {

using core::CommandError;
using core::internal_error;
using core::kLogTarget;
using core::pause_for;
using core::require_folder;
using core::require_signed_in;

namespace fs = std::filesystem;
namespace log = kelvo_client::support::log;
using kelvo_client::support::debug_path;
using kelvo_client::support::Error;
using kelvo_client::support::Result;
using kelvo_client::support::Status;
using kelvo_client::syncer::Syncer;
using kelvo_client::watcher::FileWatcher;
using kelvo_client::watcher::WatchBatch;
using kelvo_client::watcher::WatchEvent;

namespace {

// The lines of a run's loops: a start_watch run and the auto-start's run differ only here.
struct LoopTexts {
  std::string_view started;               // INFO
  std::string_view shutdown;              // INFO
  std::string_view file_changed;          // DEBUG {:?} path
  std::string_view index_error;           // ERROR {:?} path, {} failure
  std::string_view cache_error;           // WARN {} relative path, {} failure
  std::string_view file_deleted;          // DEBUG {:?} path
  std::string_view remove_error;          // ERROR {:?} path, {} failure
  std::string_view uncache_error;         // WARN {} relative path, {} failure
  std::string_view structural;            // DEBUG {:?} path
  std::string_view forward_error;         // ERROR {} failure
  std::string_view synced;                // INFO {} count, only when above 0
  std::string_view sync_error;            // ERROR {} failure
  std::optional<std::string_view> ended;  // INFO
  std::string_view trigger_error;         // ERROR {} failure
  std::string_view retry;                 // INFO {} count
};

// The lines of a run's preparation.
struct StartTexts {
  std::string_view scan;        // INFO
  std::string_view scan_error;  // WARN {} failure
  std::string_view sync;        // INFO
  std::string_view synced;      // INFO {} count
  std::string_view sync_error;  // WARN {} failure
};

struct Flavour {
  StartTexts start;
  LoopTexts loop;
};

constexpr Flavour kCommandRun{
    .start = {.scan = "Running initial full scan...",
              .scan_error = "Initial scan error: {}",
              .sync = "Running initial sync...",
              .synced = "Initial sync completed: {} files",
              .sync_error = "Initial sync error: {}"},
    .loop = {.started = "Watch loop started",
             .shutdown = "Watch loop received shutdown signal",
             .file_changed = "File changed: {}",
             .index_error = "Error indexing file {}: {}",
             .cache_error = "Failed to cache source file {}: {}",
             .file_deleted = "File deleted: {}",
             .remove_error = "Error removing file {}: {}",
             .uncache_error = "Failed to remove source cache for {}: {}",
             .structural = "Structural change: {}",
             .forward_error = "Forward sync error: {}",
             .synced = "Auto-synced {} files",
             .sync_error = "Sync error: {}",
             .ended = "Watch loop ended",
             .trigger_error = "Vornel trigger error: {}",
             .retry = "Retrying sync of {} unsent files"},
};

constexpr Flavour kAutoStartRun{
    .start = {.scan = "Auto-start: Running full scan to detect changes...",
              .scan_error = "Auto-start scan error: {}",
              .sync = "Auto-start: Running initial sync...",
              .synced = "Auto-start sync completed: {} files",
              .sync_error = "Auto-start sync error: {}"},
    .loop = {.started = "Auto-start: Watch loop started",
             .shutdown = "Auto-start watch loop received shutdown signal",
             .file_changed = "Auto-start: File changed: {}",
             .index_error = "Auto-start: Error indexing file {}: {}",
             .cache_error = "Auto-start: Failed to cache source file {}: {}",
             .file_deleted = "Auto-start: File deleted: {}",
             .remove_error = "Auto-start: Error removing file {}: {}",
             .uncache_error = "Auto-start: Failed to remove source cache for {}: {}",
             .structural = "Auto-start: Structural change: {}",
             .forward_error = "Auto-start: Forward sync error: {}",
             .synced = "Auto-start: Synced {} files",
             .sync_error = "Auto-start: Sync error: {}",
             .ended = std::nullopt,
             .trigger_error = "Auto-start: Vornel trigger error: {}",
             .retry = "Auto-start: Retrying sync of {} unsent files"},
};

// One line of a flavour's texts ("{}" placeholders, arguments already in their printed form).
template <class... A>
void say(log::Level level, std::string_view text, const A&... args) {
  if (!log::enabled(level, kLogTarget)) return;
  log::emit(level, kLogTarget, fmt::vformat(text, fmt::make_format_args(args...)));
}

// `path` relative to `folder`, component by component, as text (U+FFFD for bytes that are
// not UTF-8, "/" separators, case kept); none when it does not lie under the folder.
std::optional<std::string> relative_text(const fs::path& folder, const fs::path& path) {
  auto p = path.begin();
  for (const fs::path& component : folder) {
    if (component.empty()) continue;  // a trailing "/" of the folder
    if (p == path.end() || *p != component) return std::nullopt;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  std::string text = kelvo_client::support::utf8::to_lossy(rest.generic_string());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// ---- run identity ----------------------------------------------------------------------

// Stores the new run's source. The source it replaces is stopped, as a stop would, so that
// run's loops end and is_watching no longer reports it.
void install_stop_source(AppState& state, const std::stop_source& source) {
  auto sender = state.watch_stop.lock();
  if (sender->has_value()) (*sender)->request_stop();
  *sender = source;
  state.is_watching.set(false);
}

// Reports the run watching, only if it is still the current run and was not stopped while
// it prepared. False: it was stopped or replaced, and its loops end at their first pause.
bool mark_watching(AppState& state, const std::stop_source& source) {
  auto sender = state.watch_stop.lock();
  if (!sender->has_value() || **sender != source || source.stop_requested()) return false;
  state.is_watching.set(true);
  return true;
}

// The end of a run's watch loop: is_watching is cleared unless a newer run is current,
// whose flag is not this run's to clear.
void clear_watching_unless_replaced(AppState& state, const std::stop_source& source) {
  auto sender = state.watch_stop.lock();
  if (sender->has_value() && **sender != source) return;
  state.is_watching.set(false);
}

// ---- the loops -------------------------------------------------------------------------

// What a run's loops hold. The state pointer keeps the cells alive for as long as a loop
// runs, whatever happens to the commands.
struct Run {
  std::shared_ptr<AppState> state;
  std::stop_source stop;
  fs::path folder;
  std::shared_ptr<Syncer> engine;
  const LoopTexts* texts;
};

void handle_changed(const Run& run, const fs::path& path, std::vector<fs::path>& forward, bool& structural) {
  const LoopTexts& t = *run.texts;
  say(log::Level::Debug, t.file_changed, debug_path(path));
  Result<kelvo_client::syncer::IndexOutcome> outcome = run.engine->index_file(path);
  if (!outcome) {
    say(log::Level::Error, t.index_error, debug_path(path), outcome.error().message());
    return;
  }
  if (!outcome->changed) return;
  if (!outcome->is_new) {
    forward.push_back(path);
    return;
  }
  structural = true;
  // Indexed, so under the folder. The engine keys the cache by the index key and finds the
  // file whatever the case of the name.
  const std::string relative = relative_text(run.folder, path).value_or(std::string());
  if (Status cached = run.engine->cache_source_file(relative); !cached) {
    say(log::Level::Warn, t.cache_error, relative, cached.error().message());
  }
}

void handle_deleted(const Run& run, const fs::path& path) {
  const LoopTexts& t = *run.texts;
  say(log::Level::Debug, t.file_deleted, debug_path(path));
  std::optional<std::string> relative = relative_text(run.folder, path);
  if (!relative) return;
  if (Status removed = run.engine->remove_file(*relative); !removed) {
    say(log::Level::Error, t.remove_error, debug_path(path), removed.error().message());
  }
  if (Status uncached = run.engine->remove_source_cache(*relative); !uncached) {
    say(log::Level::Warn, t.uncache_error, *relative, uncached.error().message());
  }
}

void handle_structural(const Run& run, const fs::path& path) {
  const LoopTexts& t = *run.texts;
  say(log::Level::Debug, t.structural, debug_path(path));
  if (auto outcome = run.engine->index_file(path); !outcome) {
    say(log::Level::Error, t.index_error, debug_path(path), outcome.error().message());
  }
}

// One sync pass of the run: is_syncing raised around it, last_sync after a successful one.
// Returns how many files it left unsent.
std::size_t run_pass(const Run& run) {
  AppState& state = *run.state;
  state.is_syncing.set(true);
  Result<std::uint64_t> synced = run.engine->sync_all();
  std::size_t unsent = 0;
  if (synced) {
    if (*synced > 0) say(log::Level::Info, run.texts->synced, *synced);
    unsent = record_last_sync(state, *run.engine);
  } else {
    say(log::Level::Error, run.texts->sync_error, synced.error().message());
    unsent = unsent_files(*run.engine);
  }
  state.is_syncing.set(false);
  return unsent;
}

// One batch: every event, the forwarded edits, one sync pass, then the build armed when the
// batch changed the folder's make-up. The pass runs whatever the batch held. Returns how many
// files the pass left unsent.
std::size_t handle_batch(const Run& run, const WatchBatch& batch) {
  const LoopTexts& t = *run.texts;
  std::vector<fs::path> forward;  // edited files that were already indexed, in event order
  bool structural = false;
  for (const WatchEvent& event : batch) {
    switch (event.kind) {
      case WatchEvent::Kind::FileChanged: handle_changed(run, event.path, forward, structural); break;
      case WatchEvent::Kind::FileDeleted:
        structural = true;
        handle_deleted(run, event.path);
        break;
      case WatchEvent::Kind::StructuralChange:
        structural = true;
        handle_structural(run, event.path);
        break;
    }
  }

  if (!forward.empty()) {
    if (Status forwarded = run.engine->forward_sync_content_changes(forward); !forwarded) {
      say(log::Level::Error, t.forward_error, forwarded.error().message());
    }
  }
  const std::size_t unsent = run_pass(run);
  if (structural) run.engine->notify_structural_change();
  return unsent;
}

// What a pass left unsent (the service down, a passing fault) would otherwise wait for
// the next change in the folder: a pass of its own follows while the folder is quiet,
// after a pause that doubles, up to kMaxRetryPause, while files stay unsent.
// Timed on the run's clock (SyncTiming::clock), so tests move it instead of waiting.
class Retry {
 public:
  static constexpr std::chrono::milliseconds kMaxRetryPause{std::chrono::minutes(5)};

  Retry(std::chrono::milliseconds first, std::shared_ptr<const kelvo_client::support::Clock> clock)
      : first_(first), pause_(first), clock_(std::move(clock)) {}

  void after_pass(std::size_t unsent) {
    unsent_ = unsent;
    if (unsent == 0) {
      due_.reset();
      pause_ = first_;
      return;
    }
    due_ = clock_->steady_now() + pause_;
    pause_ = std::min(pause_ * 2, std::max(first_, kMaxRetryPause));
  }
  bool due() const { return due_ && clock_->steady_now() >= *due_; }
  std::size_t unsent() const { return unsent_; }
  // While nothing is armed, once a pause: time to look at what is unsent again. Another
  // pass (a manual sync, the editor's save) may have left something this run never saw.
  bool look_due() {
    if (due_) return false;
    const auto now = clock_->steady_now();
    if (next_look_ && now < *next_look_) return false;
    next_look_ = now + first_;
    return true;
  }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds pause_;
  std::shared_ptr<const kelvo_client::support::Clock> clock_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  std::optional<std::chrono::steady_clock::time_point> next_look_;
  std::size_t unsent_ = 0;
};

// Takes a waiting batch after each pause, never waiting for one; ends at the stop. The
// watcher goes with the loop.
void watch_loop(const Run& run, FileWatcher watcher) {
  const std::stop_token stop = run.stop.get_token();
  say(log::Level::Info, run.texts->started);
  Retry retry(run.state->sync_timing.retry_pause, run.state->sync_timing.clock);
  retry.after_pass(unsent_files(*run.engine));  // what the run's first pass left
  while (pause_for(stop, run.state->sync_timing.watch_pause)) {
    if (std::optional<WatchBatch> batch = watcher.try_recv()) {
      retry.after_pass(handle_batch(run, *batch));
    } else if (retry.due()) {
      say(log::Level::Info, run.texts->retry, retry.unsent());
      retry.after_pass(run_pass(run));
    } else if (retry.look_due()) {
      retry.after_pass(unsent_files(*run.engine));
    }
  }
  say(log::Level::Info, run.texts->shutdown);
}

// Asks for the debounced build once per poll period until `stop`. A stop also ends the
// build request in flight, so the run's end never waits for a slow service.
void build_poll_loop(std::stop_token stop, std::shared_ptr<AppState> state, std::shared_ptr<Syncer> engine,
                     const LoopTexts* texts) {
  const kelvo_client::api::client::StopScope requests(stop);
  while (pause_for(stop, state->sync_timing.build_poll)) {
    // A job id or none: the engine logs what it did.
    if (auto job = engine->maybe_trigger_vornel(); !job) {
      say(log::Level::Error, texts->trigger_error, job.error().message());
    }
  }
}

// The run's thread: the watch loop, with the build poll loop told to stop as soon as the run
// is (a stop callback relays it) and joined before the run reports its end.
void run_loops(Run run, FileWatcher watcher, std::jthread poll) {
  {
    std::stop_callback relay(run.stop.get_token(), [&poll] { poll.request_stop(); });
    watch_loop(run, std::move(watcher));
  }
  poll.request_stop();
  poll.join();
  run.engine.reset();
  clear_watching_unless_replaced(*run.state, run.stop);
  if (run.texts->ended) say(log::Level::Info, *run.texts->ended);
}

// Starts the build poll loop, then the watch loop, on threads of their own.
Status start_loops(Run run, FileWatcher watcher) {
  try {
    std::jthread poll(build_poll_loop, run.state, run.engine, run.texts);
    // Should this thread not start, the poll loop is stopped and joined with it.
    std::thread(run_loops, std::move(run), std::move(watcher), std::move(poll)).detach();
  } catch (const std::system_error& e) {
    return Error(fmt::format("Failed to start watch loop: {}", e.what()));
  }
  return {};
}

// ---- the start -------------------------------------------------------------------------

enum class StartStep { Indexer, Watcher, Loops };

struct StartFailure {
  StartStep step;
  Error error;
};

// The start after the run's source is stored: engine, watcher, initial scan and pass,
// loops, and the watching flag. True when the run reports watching, false when it was
// stopped or replaced meanwhile (its loops then end at once).
std::expected<bool, StartFailure> start_run(AppState& state, const fs::path& folder, const std::stop_source& source,
                                            const Flavour& flavour) {
  auto engine = open_engine(state, folder);
  if (!engine) return std::unexpected(StartFailure{StartStep::Indexer, std::move(engine.error())});
  // Watching from before the scan: what the user changes while the first pass sends (minutes
  // for a big folder) waits in the watcher for the loop; watching only after the pass would
  // leave those changes unseen and their files stale on the service.
  Result<FileWatcher> watcher = FileWatcher::create(folder);
  if (!watcher) return std::unexpected(StartFailure{StartStep::Watcher, std::move(watcher.error())});

  const StartTexts& t = flavour.start;
  say(log::Level::Info, t.scan);
  if (auto scanned = (*engine)->full_scan(); !scanned) {
    say(log::Level::Warn, t.scan_error, scanned.error().message());
  }
  say(log::Level::Info, t.sync);
  // The first pass is a sync like any other: the status shows it running, and a pass that
  // sent everything is the last sync.
  state.is_syncing.set(true);
  Result<std::uint64_t> synced = (*engine)->sync_all();
  if (synced) {
    say(log::Level::Info, t.synced, *synced);
    record_last_sync(state, **engine);
  } else {
    say(log::Level::Warn, t.sync_error, synced.error().message());
  }
  state.is_syncing.set(false);
  // A folder that went away meanwhile (moved, unmounted) leaves the watcher watching nothing:
  // the start fails as it does for a folder gone before, with the watcher's own words.
  if (!folder_exists(folder)) {
    if (Result<FileWatcher> again = FileWatcher::create(folder); !again) {
      return std::unexpected(StartFailure{StartStep::Watcher, std::move(again.error())});
    }
  }

  Run run{state.shared_from_this(), source, folder, std::move(*engine), &flavour.loop};
  if (Status started = start_loops(std::move(run), std::move(*watcher)); !started) {
    return std::unexpected(StartFailure{StartStep::Loops, std::move(started.error())});
  }
  // Another folder chosen since the gate: its stop may have come before this run's source
  // was stored, and the run must not report the new folder watched.
  if (state.current_folder.get() != folder) {
    std::stop_source(source).request_stop();
    return false;
  }
  return mark_watching(state, source);
}

}  // namespace

void stop_watch_internal(AppState& state) {
  auto sender = state.watch_stop.lock();
  if (std::optional<std::stop_source> source = std::exchange(*sender, std::nullopt)) {
    log::info(kLogTarget, "Sending shutdown signal to watch loop");
    source->request_stop();
  }
  state.is_watching.set(false);
}

CommandResult<void> stop_watch(AppState& state) {
  log::info(kLogTarget, "Stopping watcher");
  stop_watch_internal(state);
  log::info(kLogTarget, "Watcher stopped");
  return {};
}

CommandResult<void> start_watch(AppState& state) {
  log::info(kLogTarget, "start_watch called");
  KELVO_COMMAND_TRY(require_signed_in(state));
  KELVO_COMMAND_TRY_ASSIGN(const fs::path folder, require_folder(state));
  if (!folder_exists(folder)) return CommandError::internal(std::string(kFolderMissing));

  stop_watch_internal(state);
  log::info(kLogTarget, "Starting watch on: {}", debug_path(folder));
  const std::stop_source source;
  install_stop_source(state, source);

  auto started = start_run(state, folder, source, kCommandRun);
  if (!started) {
    switch (started.error().step) {
      case StartStep::Indexer: return internal_error("Failed to create indexer", started.error().error);
      case StartStep::Watcher: return internal_error("Failed to create watcher", started.error().error);
      case StartStep::Loops: return CommandError::internal(started.error().error.message());
    }
  }
  // Stopped while it prepared: the stop stands, nothing to report.
  if (!*started) return {};
  log::info(kLogTarget, "Watcher started successfully with vornel polling");
  return {};
}

void auto_start_watch_with_fields(std::shared_ptr<AppState> state) {
  log::info(kLogTarget, "Checking if watch should auto-start...");
  if (!state->api_client.is_authenticated()) {
    log::info(kLogTarget, "Not authenticated, skipping auto-start");
    return;
  }
  const std::optional<fs::path> folder = state->current_folder.get();
  if (!folder) {
    log::info(kLogTarget, "No folder configured, skipping auto-start");
    return;
  }
  if (!folder_exists(*folder)) {
    log::error(kLogTarget, "Folder does not exist, skipping auto-start: {}", debug_path(*folder));
    return;
  }
  if (state->is_watching.get()) {
    log::info(kLogTarget, "Already watching, skipping auto-start");
    return;
  }

  log::info(kLogTarget, "Auto-starting watch...");
  const std::stop_source source;
  install_stop_source(*state, source);

  auto started = start_run(*state, *folder, source, kAutoStartRun);
  if (!started) {
    const std::string& text = started.error().error.message();
    switch (started.error().step) {
      case StartStep::Indexer: log::error(kLogTarget, "Failed to create indexer for auto-start: {}", text); return;
      case StartStep::Watcher: log::error(kLogTarget, "Failed to create watcher for auto-start: {}", text); return;
      case StartStep::Loops: log::error(kLogTarget, "{}", text); return;
    }
  }
  if (!*started) return;
  log::info(kLogTarget, "Auto-start: Watch started successfully");
}

}  // namespace app_lib::runs
