// runs/sync_engine.h - what the watch run, the auto-start and the manual sync share:
// the sync engine of a folder, the test that the folder is still there, and the record of a
// successful pass. Internal to app_lib::runs.
//
//   if (!folder_exists(folder)) return CommandError::sync_failed(kFolderMissing);
//   KELVO_TRY_ASSIGN(std::shared_ptr<Syncer> engine, open_engine(state, folder));
//   if (engine->sync_all()) record_last_sync(state, *engine);
//
// Threads: any; each engine is used as kelvo_client::syncer::Syncer allows.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/app_state.h"
#include "support/error.h"
#include "syncer/syncer.h"

namespace app_lib::runs {

using core::AppState;

// The failure text of a start or sync whose folder has gone.
inline constexpr std::string_view kFolderMissing = "Folder does not exist";

// folder_exists() - true when `folder` is a directory now (links followed). A folder that
// has gone (moved, renamed, an unmounted volume) must never be scanned or synced: the scan
// would empty the index and the pass would delete every file on the service.
bool folder_exists(const std::filesystem::path& folder);

// open_engine() - the index on state.db_path rooted at `folder`, and a sync engine over it
// with a copy of the shared client, both on state.sync_timing's clock. Fails with the
// index's error.
kelvo_client::support::Result<std::shared_ptr<kelvo_client::syncer::Syncer>> open_engine(
    const AppState& state, const std::filesystem::path& folder);

// unsent_files() - how many files the engine's index still holds unsynced, leaving out those
// the service refused with their current content (no pass sends them until they change),
// plus the edited pages (page and site caches) still waiting to be saved on the service and
// the deletions the service has not taken yet (Syncer::pending_deletions); at least 1 while
// the folder's comparison with the service is owed (Syncer::comparison_owed), whose
// deletions cannot be counted yet. An index error counts as none (the next pass reports it).
std::size_t unsent_files(kelvo_client::syncer::Syncer& engine);

// record_last_sync() - after a pass that succeeded: last_sync becomes the clock's current
// Unix seconds when the pass left no file unsent (unsent_files). A pass goes on past failed
// requests, so one that could not reach the service still succeeds; the user must not read
// it as synced. A refused file does not hold it back: the status counts it on its own.
// Returns how many files the pass left unsent.
std::size_t record_last_sync(AppState& state, kelvo_client::syncer::Syncer& engine);

}  // namespace app_lib::runs
