/*
 * Carries out one sync from start to finish on the calling thread. Checks that can refuse the call
 * come first and return early; after them a guard object marks the sync as running while an engine
 * opened for this call scans the folder and then sends. The scan has to precede the pass, which
 * works from the index the scan brings up to date.
 */
#include "runs/manual_sync.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "runs/sync_engine.h"
#include "support/debug.h"
#include "support/log.h"
#include "syncer/syncer.h"

namespace app_lib::runs {

using core::CommandError;
using core::kLogTarget;
using core::require_folder;
using core::require_signed_in;

namespace fs = std::filesystem;
namespace log = kelvo_client::support::log;
using kelvo_client::support::debug_path;
using kelvo_client::syncer::Syncer;

namespace {

// Lowers is_syncing when the command leaves, whichever way.
class SyncingFlag {
 public:
  explicit SyncingFlag(AppState& state) : state_(state) { state_.is_syncing.set(true); }
  ~SyncingFlag() { state_.is_syncing.set(false); }
  // A copy's destructor would lower the flag while the sync is still running.
  SyncingFlag(const SyncingFlag&) = delete;
  SyncingFlag& operator=(const SyncingFlag&) = delete;

 private:
  AppState& state_;
};

}  // namespace

CommandResult<void> trigger_sync(AppState& state) {
  log::info(kLogTarget, "trigger_sync called");
  if (!require_signed_in(state)) {
    log::warn(kLogTarget, "trigger_sync: Not authenticated");
    return CommandError::not_authenticated();
  }
  CommandResult<fs::path> folder = require_folder(state);
  if (!folder) {
    log::warn(kLogTarget, "trigger_sync: No folder selected");
    return folder.error();
  }
  if (!folder_exists(*folder)) {
    log::warn(kLogTarget, "trigger_sync: Folder does not exist: {}", debug_path(*folder));
    return CommandError::sync_failed(std::string(kFolderMissing));
  }
  log::info(kLogTarget, "Triggering sync for: {}", debug_path(*folder));

  // Declared before the engine, so it is destroyed after it: is_syncing stays raised until this
  // call's engine reference is released.
  SyncingFlag syncing(state);
  auto engine = open_engine(state, *folder);
  if (!engine) {
    log::error(kLogTarget, "Failed to create indexer: {}", engine.error().message());
    return CommandError::sync_failed("Failed to create indexer: " + engine.error().message());
  }

  log::info(kLogTarget, "Scanning folder...");
  // Not a reason to return: the pass still runs on what the index holds.
  if (auto scanned = (*engine)->full_scan(); !scanned) {
    log::warn(kLogTarget, "Scan error: {}", scanned.error().message());
  }

  log::info(kLogTarget, "Syncing files...");
  // The user asking for a sync is asking to try again: files the service refused go too.
  kelvo_client::support::Result<std::uint64_t> synced = (*engine)->sync_all(kelvo_client::syncer::Refusals::TryAgain);
  if (!synced) {
    log::error(kLogTarget, "Sync failed: {}", synced.error().message());
    return CommandError::sync_failed(synced.error().message());
  }
  log::info(kLogTarget, "Sync completed: {} files synced", *synced);
  // The returned count is dropped, as nothing here retries. With 5 files sent and 1 left unsent,
  // the command succeeds but last_sync keeps its old value.
  record_last_sync(state, **engine);
  return {};
}

}  // namespace app_lib::runs
