#include "runs/sync_engine.h"

#include <string_view>
#include <system_error>
#include <utility>

#include "indexer/indexer.h"

namespace app_lib::runs {

namespace fs = std::filesystem;
using kelvo_client::indexer::Indexer;
using kelvo_client::syncer::Syncer;

bool folder_exists(const fs::path& folder) {
  std::error_code ec;
  return fs::is_directory(folder, ec);
}

kelvo_client::support::Result<std::shared_ptr<Syncer>> open_engine(const AppState& state, const fs::path& folder) {
  const auto& clock = state.sync_timing.clock;
  KELVO_TRY_ASSIGN(Indexer index, Indexer::open(state.db_path, folder, clock));
  return std::make_shared<Syncer>(state.api_client, std::move(index), folder, clock);
}

std::size_t unsent_files(Syncer& engine) {
  // A deletion the service did not take leaves no row behind; only a pass makes it.
  const std::size_t deletions = engine.pending_deletions();
  const std::size_t unsent = deletions + engine.with_index([](Indexer& index) {
    auto unsynced = index.get_sendable();
    std::size_t unsent = unsynced ? unsynced->size() : 0;
    // An edited page stays marked until the service took it, like an unsent file.
    for (std::string_view ns : {"pages", "site"}) {
      if (auto dirty = index.list_dirty_html_cache(ns)) unsent += dirty->size();
    }
    return unsent;
  });
  // A comparison that did not get through owes deletions nobody can count yet: at least one.
  return unsent == 0 && engine.comparison_owed() ? 1 : unsent;
}

std::size_t record_last_sync(AppState& state, Syncer& engine) {
  const std::size_t unsent = unsent_files(engine);
  if (unsent == 0) state.last_sync.set(state.sync_timing.clock->unix_seconds());
  return unsent;
}

}  // namespace app_lib::runs
