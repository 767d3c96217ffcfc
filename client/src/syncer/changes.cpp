// syncer/changes.cpp - single local changes and the debounced build trigger.
#include <string>

#include "path_utils/path_utils.h"
#include "schema/project_context.h"
#include "support/debug.h"
#include "support/log.h"
#include "syncer/local_files.h"
#include "syncer/syncer.h"

#include <sys/stat.h>

namespace kelvo_client::syncer {

namespace log = support::log;
namespace fs = std::filesystem;
using support::Error;

// ---- single changes --------------------------------------------------------------------

Result<IndexOutcome> Syncer::index_file(const fs::path& path) {
  std::optional<fs::path> relative = path_utils::relative_to_root(path, root_);
  if (!relative) {
    return Error(fmt::format("Path {} is not under root {}", support::debug_path(path), support::debug_path(root_)));
  }
  const std::string key = path_utils::normalize_relative_pathbuf(*relative);
  KELVO_TRY_ASSIGN(IndexOutcome outcome, with_index([&](indexer::Indexer& idx) -> Result<IndexOutcome> {
                     KELVO_TRY_ASSIGN(std::optional<indexer::FileEntry> before, idx.get_file(key));
                     KELVO_TRY_ASSIGN(std::optional<indexer::FileEntry> after, idx.index_file(path));
                     return IndexOutcome{.changed = after && !after->synced, .is_new = !before && after};
                   }));
  // The watcher names one path; the same file reached through folder links has a row (and
  // a copy on the service) under each of them.
  for (const fs::path& alias : aliases_of(path, key)) {
    Result<std::optional<indexer::FileEntry>> indexed =
        with_index([&](indexer::Indexer& idx) { return idx.index_file(alias); });
    if (!indexed)
      log::warn(kLogTarget, "Failed to index {}: {}", support::debug_path(alias), indexed.error().message());
  }
  return outcome;
}

std::vector<fs::path> Syncer::aliases_of(const fs::path& path, const std::string& key) {
  std::vector<fs::path> aliases;
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return aliases;
  const std::string name = key.substr(key.rfind('/') == std::string::npos ? 0 : key.rfind('/') + 1);
  Result<std::vector<indexer::FileEntry>> rows =
      with_index([&](indexer::Indexer& idx) { return idx.get_files_named(name); });
  if (!rows) {
    log::warn(kLogTarget, "Failed to look up other paths of {}: {}", key, rows.error().message());
    return aliases;
  }
  for (const indexer::FileEntry& row : *rows) {
    if (row.relative_path == key) continue;
    Result<std::optional<fs::path>> local = indexer::resolve_key(root_, row.relative_path);
    if (!local || !*local) continue;
    struct stat other {};
    if (::stat((*local)->c_str(), &other) != 0) continue;
    if (other.st_dev == file.st_dev && other.st_ino == file.st_ino) aliases.push_back(std::move(**local));
  }
  return aliases;
}

Status Syncer::delete_file(std::string_view relative_path) {
  const std::string key = path_utils::normalize_relative_path(relative_path);
  // "/" on the service would name the whole site.
  if (key.empty()) return Error("Refusing to delete the project folder itself on the service");
  return api_.delete_file(path_utils::normalize_api_path(relative_path));
}

Status Syncer::remove_file(std::string_view relative_path) {
  const std::string key = path_utils::normalize_relative_path(relative_path);
  if (key.empty() || detail::escapes_folder(key)) {
    log::warn(kLogTarget, "Ignoring deletion of {}: it does not name an entry inside the project folder",
              support::debug_str(relative_path));
    return support::ok();
  }

  // With the folder itself gone (renamed, removed, unmounted) every name in it looks
  // deleted; as in the orphan cleanup, that deletes nothing on the service.
  if (Status folder = detail::folder_present(root_); !folder) {
    log::warn(kLogTarget, "Ignoring deletion of {}: {}", key, folder.error().message());
    return support::ok();
  }

  // Two names differing only in case share one key: when one of them goes, the other is
  // still there and the service's copy must stay.
  auto local = indexer::resolve_key(root_, key);
  if (!local) {
    log::warn(kLogTarget, "Ignoring deletion of {}: cannot check the folder: {}", key, local.error().message());
    return support::ok();
  }
  if (*local) {
    log::info(kLogTarget, "{} still exists locally as {}; re-indexing instead of deleting", key,
              support::debug_path(**local));
    std::error_code ec;
    if (!fs::is_regular_file(**local, ec)) return support::ok();
    KELVO_TRY(index_file(**local));
    return support::ok();
  }

  const std::string prefix = key + "/";
  KELVO_TRY_ASSIGN(std::vector<indexer::FileEntry> rows,
                   with_index([](indexer::Indexer& idx) { return idx.get_all_files(); }));
  std::vector<std::string> below;
  for (const indexer::FileEntry& row : rows) {
    if (path_utils::normalize_relative_path(row.relative_path).starts_with(prefix)) below.push_back(row.relative_path);
  }

  // A deletion the service did not take is owed: the next pass's orphan cleanup makes it,
  // and the caller knows a pass is needed (pending_deletions) though no row is left.
  if (below.empty()) {
    if (Status st = delete_file(key); !st) {
      log::warn(kLogTarget, "Failed to delete from server: {}", st.error().message());
      deletions_owed_.fetch_add(1, std::memory_order_acq_rel);
    }
    return with_index([&](indexer::Indexer& idx) { return idx.mark_deleted(key); });
  }

  log::info(kLogTarget, "Folder deleted: {} - removing {} files", key, below.size());
  for (const std::string& file : below) {
    if (Status st = delete_file(file); !st) {
      log::warn(kLogTarget, "Failed to delete {} from server: {}", file, st.error().message());
      deletions_owed_.fetch_add(1, std::memory_order_acq_rel);
    }
  }
  return with_index([&](indexer::Indexer& idx) -> Status {
    for (const std::string& file : below) KELVO_TRY(idx.mark_deleted(file));
    return support::ok();
  });
}

// ---- the debounced build ----------------------------------------------------------------

void Syncer::notify_structural_change() {
  trigger_.arm(steady_now());
  log::debug(kLogTarget, "Change recorded, vornel trigger pending");
}

Result<std::optional<std::string>> Syncer::maybe_trigger_vornel() {
  if (!trigger_.due(steady_now())) return std::nullopt;

  if (upload_state_.has_active_uploads()) {
    const std::uint64_t queued = upload_state_.pending.load();
    const std::uint64_t in_flight = upload_state_.in_flight.load();
    log::info(kLogTarget, "Deferring vornel trigger: {} pending uploads, {} in-flight", queued, in_flight);
    trigger_.postpone(steady_now());
    return std::nullopt;
  }

  // Of evaluations that race (the poll loop and the end of a pass) exactly one takes it.
  if (!trigger_.take(steady_now())) return std::nullopt;
  log::info(kLogTarget, "Triggering vornel (debounce period elapsed, no active uploads)");

  KELVO_TRY_ASSIGN(std::string user_id, api_.current_user_id());
  KELVO_TRY_ASSIGN(std::optional<structure::ProjectStructure> stored, get_structure());
  KELVO_TRY_ASSIGN(schema::ProjectContext context,
                   schema::build_project_context_with_structure(root_, user_id, stored ? &*stored : nullptr));
  Result<std::string> job_id = api_.trigger_vornel(context);
  if (!job_id && job_id.error().is<api::client::RequestUnanswered>()) {
    // The service may have the request and still be building: a second build now would
    // run beside it for the same change.
    trigger_.hold(steady_now());
    log::warn(kLogTarget, "Build request got no answer; the next build waits {} minutes",
              VORNEL_UNANSWERED_HOLD.count());
  }
  if (!job_id) return std::move(job_id.error());
  return std::optional<std::string>(std::move(*job_id));
}

void Syncer::check_deferred_vornel() {
  if (upload_state_.has_active_uploads()) return;
  if (!trigger_.fire_postponed_now()) return;
  log::info(kLogTarget, "Uploads complete - triggering deferred vornel build");

  Result<std::optional<std::string>> outcome = maybe_trigger_vornel();
  if (!outcome) {
    log::error(kLogTarget, "Failed to trigger deferred vornel: {}", outcome.error().message());
    return;
  }
  if (!*outcome) {
    log::warn(kLogTarget, "Deferred vornel trigger returned None unexpectedly");
    return;
  }
  log::info(kLogTarget, "Deferred vornel job triggered: {}", **outcome);
}

Result<std::optional<structure::ProjectStructure>> Syncer::get_structure() {
  KELVO_TRY_ASSIGN(std::optional<indexer::StoredStructure> stored,
                   with_index([](indexer::Indexer& idx) { return idx.get_structure(); }));
  if (!stored) return std::optional<structure::ProjectStructure>();
  return std::optional<structure::ProjectStructure>(std::move(stored->document));
}

// ---- source edits ------------------------------------------------------------------------

ContentSync Syncer::content() {
  return ContentSync(
      root_, support::Guarded<indexer::Indexer>(index_mutex_, indexer_), [this] { return api_.get_chunk_manifest(); },
      [this] { notify_structural_change(); });
}

Status Syncer::forward_sync_content_changes(std::span<const fs::path> paths) {
  // Every path of a file reached through folder links has its own chunks and pages.
  std::vector<fs::path> all(paths.begin(), paths.end());
  for (const fs::path& p : paths) {
    std::optional<fs::path> relative = path_utils::relative_to_root(p, root_);
    if (!relative) continue;  // refused with its error by the forward sync
    for (fs::path& alias : aliases_of(p, path_utils::normalize_relative_pathbuf(*relative))) {
      all.push_back(std::move(alias));
    }
  }
  return content().forward_sync_content_changes(all);
}

Result<std::vector<indexer::FileEntry>> Syncer::full_scan() { return content().full_scan(); }

Status Syncer::cache_source_file(std::string_view relative_path) { return content().cache_source_file(relative_path); }

Status Syncer::remove_source_cache(std::string_view relative_path) {
  return content().remove_source_cache(relative_path);
}

}  // namespace kelvo_client::syncer
