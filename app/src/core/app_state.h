// core/app_state.h - AppState, the one application state every command and background
// task shares, and the gates commands open with.
//
//   KELVO_TRY_ASSIGN(std::shared_ptr<AppState> state, AppState::create());
//   KELVO_COMMAND_TRY(require_signed_in(*state));
//   KELVO_COMMAND_TRY_ASSIGN(std::filesystem::path folder, require_folder(*state));
//   state->is_syncing.set(true);
//
// Built once at start-up and never replaced; it lives as long as its last shared_ptr. A
// background task that outlives its command (a watch run) keeps a shared_ptr, taken with
// shared_from_this(), and reaches every cell through it.
//
// Cells. The first five members never change after creation and need no lock (the client
// shares its own locked credentials store among its copies; copy it into a background task
// freely). The other six are cells, each with its own lock:
//
//   watch_stop       mutex   the stop source of the running watch run, none when no run
//   current_folder   rw      the chosen folder (memory only; never written to the settings)
//   is_watching      rw      a watch run is active
//   is_syncing       rw      a sync pass started by a command or the auto-start is running
//   last_sync        rw      Unix seconds of the last successful sync, none before the first
//   show_debug_logs  rw      the interface's debug-log switch (never changes the log filter)
//
// Lock rules (every command and background task keeps them):
//   1. A cell is held for one read or one write (get()/set()), and never across a network
//      request, with the exceptions below.
//   2. Stopping a watch run (stop_watch, logout, the start of a new run) locks watch_stop and,
//      still holding it, clears is_watching: watch_stop first, then is_watching, never the
//      other way round.
//   3. get_manifest, get_project_structure, the seven structure edit commands,
//      sync_project_structure (across its service requests too), read_local_source_file,
//      write_local_source_file and apply_local_reverse_map hold current_folder's shared lock
//      (read()) for their whole run, so select_folder's write waits for them to finish.
//      While holding it they may take any other cell, the index and the client; nothing
//      that holds another cell may take current_folder.
//   4. A thread never takes current_folder's shared lock twice (a waiting writer may block
//      the second one): a long holder passes the folder down instead.
//   5. is_watching, is_syncing, last_sync and show_debug_logs are leaves: while holding one,
//      take no other lock.
//
// Threads: any thread; the cells are the only mutable state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <utility>

#include "api/client.h"
#include "core/command_error.h"
#include "config/config.h"
#include "support/clock.h"
#include "support/error.h"

namespace app_lib::core {

// Commands and background runs log under the one target the log filter names for them.
inline constexpr std::string_view kLogTarget = "app_lib::commands";

// A cell's lock held for as long as the guard lives, with access to the cell's value. Unlike
// support::Guarded, which runs one function under a lock it does not own, this guard owns the
// lock so a command can hold it across many steps (lock rule 3).
template <class T, class Lock>
class [[nodiscard]] CellGuard {
 public:
  CellGuard(Lock lock, T& value) : lock_(std::move(lock)), value_(&value) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  Lock lock_;
  T* value_;
};

// A value behind its own reader-writer lock.
template <class T>
class SharedCell {
 public:
  using ReadGuard = CellGuard<const T, std::shared_lock<std::shared_mutex>>;
  using WriteGuard = CellGuard<T, std::unique_lock<std::shared_mutex>>;

  explicit SharedCell(T value = T{}) : value_(std::move(value)) {}
  SharedCell(const SharedCell&) = delete;
  SharedCell& operator=(const SharedCell&) = delete;

  // One read under the shared lock: a copy.
  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  // One write under the exclusive lock.
  void set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }
  // The shared lock for a longer hold (rule 3 above).
  ReadGuard read() const { return ReadGuard(std::shared_lock(mutex_), value_); }
  // The exclusive lock for a read-modify-write.
  WriteGuard write() { return WriteGuard(std::unique_lock(mutex_), value_); }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

// A value behind its own mutex.
template <class T>
class LockedCell {
 public:
  using Guard = CellGuard<T, std::unique_lock<std::mutex>>;

  explicit LockedCell(T value = T{}) : value_(std::move(value)) {}
  LockedCell(const LockedCell&) = delete;
  LockedCell& operator=(const LockedCell&) = delete;

  Guard lock() { return Guard(std::unique_lock(mutex_), value_); }

 private:
  std::mutex mutex_;
  T value_;
};

// The pauses and the clock of the background sync work (watch runs, manual syncs). Start-up
// uses the defaults; tests shorten the build poll and drive the build debounce, the retry
// of unsent files and last_sync with a FakeClock.
struct SyncTiming {
  std::chrono::milliseconds watch_pause{100};  // between two looks for a watcher batch
  std::chrono::milliseconds build_poll{5000};  // between two build trigger attempts
  // First pause before a watch run sends again what a pass left unsent; doubles per retry.
  // Measured on `clock`.
  std::chrono::milliseconds retry_pause{5000};
  // Sync engines' build debounce, the index's stored times and last_sync.
  std::shared_ptr<const kelvo_client::support::Clock> clock = kelvo_client::support::system_clock();
};

class AppState : public std::enable_shared_from_this<AppState> {
  struct Key {};

 public:
  // AppState::create() - the start-up state, in this order: the settings file (the
  // defaults when it is missing, unreadable or not settings; that failure is dropped), the
  // credentials path, the index path, then the client, which loads the stored credentials.
  // Errors, unchanged: "Failed to determine data directory"; "Failed to create HTTP
  // client"; "Failed to read credentials from {:?}" and "Failed to parse credentials" over
  // their causes.
  static kelvo_client::support::Result<std::shared_ptr<AppState>> create(SyncTiming timing = {});

  // AppState::assemble() - the state from its parts: folder and debug-log switch from the
  // settings, no watch run, flags false, no last sync.
  static std::shared_ptr<AppState> assemble(kelvo_client::config::Config config, std::filesystem::path credentials_path,
                                            std::filesystem::path db_path,
                                            kelvo_client::api::client::ApiClient api_client, SyncTiming timing = {});

  AppState(Key, kelvo_client::config::Config config, std::filesystem::path credentials_path,
           std::filesystem::path db_path, kelvo_client::api::client::ApiClient api_client, SyncTiming timing);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The settings as loaded at start; a later save of the settings file does not change it.
  const kelvo_client::config::Config config;
  const std::filesystem::path credentials_path;
  // The index database; every command that opens the index opens this file.
  const std::filesystem::path db_path;
  const kelvo_client::api::client::ApiClient api_client;
  const SyncTiming sync_timing;

  LockedCell<std::optional<std::stop_source>> watch_stop;
  SharedCell<std::optional<std::filesystem::path>> current_folder;
  SharedCell<bool> is_watching{false};
  SharedCell<bool> is_syncing{false};
  SharedCell<std::optional<std::int64_t>> last_sync;
  SharedCell<bool> show_debug_logs{false};
};

// The sign-in gate, always the first: CommandError::NotAuthenticated when nobody is signed
// in. No request, no expiry test.
CommandResult<void> require_signed_in(const AppState& state);

// The folder gate, after the sign-in gate: one read of current_folder, a copy of the folder
// or CommandError::NoFolderSelected.
CommandResult<std::filesystem::path> require_folder(const AppState& state);

// The root with which commands that need no folder open the index: the chosen folder, or
// "." when none is chosen. One read of current_folder.
std::filesystem::path index_root(const AppState& state);

// pause_for() - waits `period`, ending at once when `stop` is requested. True when the whole
// period passed, false when a stop was requested (before or during the wait).
bool pause_for(std::stop_token stop, std::chrono::milliseconds period);

}  // namespace app_lib::core
