#include "commands/status.h"

#include <algorithm>
#include <limits>

#include "config/config.h"
#include "indexer/indexer.h"
#include "support/log.h"
#include "support/utf8.h"

namespace app_lib::commands {

using core::kLogTarget;
using core::or_internal;

namespace log = kelvo_client::support::log;
using kelvo_client::config::Config;
using kelvo_client::indexer::Indexer;

namespace {

struct IndexCounts {
  std::uint32_t pending = 0;
  std::uint32_t synced = 0;
  std::uint32_t refused = 0;
};

std::uint32_t clamp_count(std::int64_t n) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, std::numeric_limits<std::uint32_t>::max()));
}

// The counts of the status report; a part that cannot be read counts as 0. A refused file is
// neither pending (no pass sends it until it changes) nor synced.
IndexCounts count_files(const AppState& state, const std::filesystem::path& folder) {
  auto index = Indexer::open(state.db_path, folder);
  if (!index) return {};
  auto sendable = index->get_sendable();
  auto refused = index->get_refused();
  const std::int64_t pending = sendable ? static_cast<std::int64_t>(sendable->size()) : 0;
  const std::int64_t held = refused ? static_cast<std::int64_t>(refused->size()) : 0;
  const std::int64_t total = index->file_count().value_or(0);
  return {clamp_count(pending), clamp_count(std::max<std::int64_t>(total - pending - held, 0)), clamp_count(held)};
}

}  // namespace

CommandResult<SyncStatusInfo> get_sync_status(AppState& state) {
  // Each cell is read and released in turn: no two locks are ever held here.
  std::optional<std::filesystem::path> folder = state.current_folder.get();
  SyncStatusInfo info;
  info.is_watching = state.is_watching.get();
  info.is_syncing = state.is_syncing.get();
  info.last_sync = state.last_sync.get();
  if (folder) {
    IndexCounts counts = count_files(state, *folder);
    info.pending_files = counts.pending;
    info.synced_files = counts.synced;
    info.refused_files = counts.refused;
  }
  // Shown as text: bytes that are not UTF-8 become U+FFFD rather than failing the report.
  if (folder) info.folder_path = std::filesystem::path(kelvo_client::support::utf8::to_lossy(folder->native()));
  return info;
}

CommandResult<std::vector<FileInfo>> get_manifest(AppState& state) {
  // Held to the end, so select_folder waits until the list is built.
  auto folder = state.current_folder.read();
  if (!*folder) return std::vector<FileInfo>();
  KELVO_COMMAND_TRY_ASSIGN(Indexer index, or_internal(Indexer::open(state.db_path, **folder), "Failed to open index"));
  KELVO_COMMAND_TRY_ASSIGN(auto entries, or_internal(index.get_synced_files(), "Failed to read index"));
  std::vector<FileInfo> files = FileInfo::from_entries(std::move(entries));
  log::info(kLogTarget, "Loaded {} synced files from local index", files.size());
  return files;
}

CommandResult<bool> get_show_debug_logs(AppState& state) { return state.show_debug_logs.get(); }

CommandResult<void> set_show_debug_logs(AppState& state, bool show) {
  state.show_debug_logs.set(show);
  KELVO_COMMAND_TRY_ASSIGN(Config settings, or_internal(Config::load(), "Failed to load config"));
  settings.show_debug_logs = show;
  KELVO_COMMAND_TRY(or_internal(settings.save(), "Failed to save config"));
  log::info(kLogTarget, "Debug logs setting updated to: {}", show);
  return {};
}

}  // namespace app_lib::commands
