// syncer/steps.cpp - the steps of a pass around the upload: structure reconciliation, remote
// orphan cleanup and the upload of edited cached pages.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "auth/errors.h"
#include "path_utils/path_utils.h"
#include "structure/reconcile.h"
#include "support/debug.h"
#include "support/files.h"
#include "support/log.h"
#include "support/overloaded.h"
#include "syncer/local_files.h"
#include "syncer/syncer.h"

namespace kelvo_client::syncer {

namespace log = support::log;
using auth::FatalAuthError;
using indexer::HtmlCacheEntry;
using indexer::StoredStructure;
using support::Error;

// ---- project structure -----------------------------------------------------------------

Status Syncer::sync_structure() {
  KELVO_TRY_ASSIGN(std::optional<StoredStructure> local,
                   with_index([](indexer::Indexer& idx) { return idx.get_structure(); }));

  auto remote = api_.get_project_structure();
  if (!remote) {
    if (FatalAuthError::is_fatal(remote.error())) return std::move(remote.error());
    log::warn(kLogTarget, "Failed to fetch project structure from server: {}", remote.error().message());
    return support::ok();
  }

  const std::int64_t server = remote->version;
  std::optional<structure::LocalCopy> copy;
  if (local) copy = structure::LocalCopy{local->synced, local->server_version};

  return std::visit(support::Overloaded{
                        // The pass makes no document of its own: the interface's command creates the default.
                        [&](structure::CreateDefault) -> Status {
                          log::debug(kLogTarget, "No project structure on server or locally");
                          return support::ok();
                        },
                        [&](structure::Pull) -> Status {
                          KELVO_TRY_ASSIGN(bool stored, store_server_structure(local, remote->structure, server));
                          if (stored) log::info(kLogTarget, "Pulled structure from server (version {})", server);
                          return support::ok();
                        },
                        [&](structure::Push push) -> Status {
                          if (server == 0) return push_first_structure(*local);
                          return push_structure_changes(*local, push.base);
                        },
                        [&](structure::Keep) -> Status { return support::ok(); },
                    },
                    structure::plan_reconcile(copy, server));
}

Status Syncer::push_first_structure(const StoredStructure& local) {
  auto pushed = api_.update_project_structure(local.document, 0);
  if (!pushed) {
    // No conflict test: the service held nothing when the pass looked, and the next pass
    // decides again on what it holds then.
    if (FatalAuthError::is_fatal(pushed.error())) return std::move(pushed.error());
    log::warn(kLogTarget, "Failed to push structure to server: {}", pushed.error().message());
    return support::ok();
  }
  KELVO_TRY(store_pushed_structure(local, pushed->version));
  log::info(kLogTarget, "Pushed local structure to server (version {})", pushed->version);
  return support::ok();
}

Status Syncer::push_structure_changes(const StoredStructure& local, std::int64_t base) {
  auto pushed = api_.update_project_structure(local.document, base);
  if (pushed) {
    KELVO_TRY(store_pushed_structure(local, pushed->version));
    log::info(kLogTarget, "Pushed local structure changes to server (version {})", pushed->version);
    return support::ok();
  }
  if (FatalAuthError::is_fatal(pushed.error())) return std::move(pushed.error());
  // Only a refused base means the service's copy wins; any other failure keeps the edits
  // unsynced for the next pass.
  if (!pushed.error().is<api::client::StaleBase>()) {
    log::warn(kLogTarget, "Failed to push structure changes: {}", pushed.error().message());
    return support::ok();
  }

  log::warn(kLogTarget, "Structure conflict detected, pulling server version");
  KELVO_TRY_ASSIGN(api::client::ProjectStructureResponse fresh, api_.get_project_structure());
  KELVO_TRY(store_server_structure(local, fresh.structure, fresh.version));
  return support::ok();
}

Result<bool> Syncer::store_server_structure(const std::optional<StoredStructure>& read,
                                            const structure::ProjectStructure& document, std::int64_t version) {
  std::optional<std::int64_t> read_version = read ? std::optional(read->version) : std::nullopt;
  KELVO_TRY_ASSIGN(bool stored, with_index([&](indexer::Indexer& idx) {
                     return idx.set_structure_from_server_if(document, version, read_version);
                   }));
  if (!stored) {
    log::info(kLogTarget, "Project structure changed during the fetch; deciding again at the next pass");
  }
  return stored;
}

Status Syncer::store_pushed_structure(const StoredStructure& pushed, std::int64_t server_version) {
  return with_index([&](indexer::Indexer& idx) -> Status {
    // Every local edit takes a new version, so an unchanged version means an unchanged
    // document. Edited while the push was under way: the service now holds
    // `server_version` but not this edit, which stays unsynced on that base and goes out
    // with the next pass instead of being pulled over.
    KELVO_TRY_ASSIGN(bool marked, idx.record_pushed_structure(pushed.version, server_version));
    if (!marked) {
      log::info(kLogTarget, "Project structure changed during the push; keeping the local edit for the next pass");
    }
    return support::ok();
  });
}

// ---- remote orphan cleanup ------------------------------------------------------------

Result<std::uint64_t> Syncer::delete_orphaned_remote_files() {
  // Taken before the list is fetched: a deletion that fails from here on is either in the
  // list or counted again.
  const std::uint64_t owed = deletions_owed_.exchange(0, std::memory_order_acq_rel);
  std::uint64_t failed = 0;
  Result<std::uint64_t> deleted = delete_orphans(failed);
  // Until a cleanup got through, the deletions owed before it are still owed, and so is the
  // comparison itself: files deleted while nothing watched (the application closed) are
  // known only to it. Files kept below a link that is away are not compared either.
  deletions_owed_.fetch_add(failed + (deleted ? 0 : owed), std::memory_order_acq_rel);
  comparison_owed_.store(!deleted || !links_away_.empty(), std::memory_order_release);
  return deleted;
}

void Syncer::check_links_away() {
  std::vector<std::filesystem::path> still_away;
  for (const std::filesystem::path& link : links_away_) {
    const support::StatResult target = support::stat_path(link);
    if (!target.ok()) {
      still_away.push_back(link);
      continue;
    }
    if (!S_ISDIR(target.st.st_mode)) continue;  // no folder below it now: its files are absent
    // No watcher sees a target come back; its files may have changed meanwhile.
    log::info(kLogTarget, "{} leads to a folder again; checking its files", support::debug_path(link));
    std::vector<indexer::FileEntry> found;
    if (Status scanned = with_index([&](indexer::Indexer& idx) { return idx.scan_dir(link, found); }); !scanned) {
      log::warn(kLogTarget, "Failed to check the files of {}: {}", support::debug_path(link),
                scanned.error().message());
      still_away.push_back(link);
    }
  }
  links_away_ = std::move(still_away);
}

Status Syncer::unmark_files_not_held(const std::vector<api::client::ManifestEntry>& remote) {
  // Only the paths count: the list's other values are the service's to interpret.
  std::unordered_set<std::string> held;
  for (const api::client::ManifestEntry& entry : remote) held.insert(path_utils::normalize_relative_path(entry.path));
  return with_index([&](indexer::Indexer& idx) -> Status {
    KELVO_TRY_ASSIGN(std::vector<indexer::FileEntry> synced, idx.get_synced_files());
    std::vector<std::string> missing;
    for (const indexer::FileEntry& row : synced) {
      if (held.contains(row.relative_path)) continue;
      log::debug(kLogTarget, "{} is marked synced but the service does not hold it", row.relative_path);
      missing.push_back(row.relative_path);
    }
    if (missing.empty()) return support::ok();
    log::info(kLogTarget, "{} files marked synced are not on the service; sending them again", missing.size());
    return idx.mark_unsynced(missing);
  });
}

Result<std::uint64_t> Syncer::delete_orphans(std::uint64_t& failed) {
  log::info(kLogTarget, "Checking for orphaned remote files...");

  // An unplugged drive, a renamed folder or an empty mount point would make every listed
  // file look deleted; only a folder that can be read and holds something is compared.
  KELVO_TRY_ASSIGN(bool has_entries, detail::readable_folder_has_entries(root_));
  check_links_away();

  KELVO_TRY_ASSIGN(std::vector<api::client::ManifestEntry> remote, api_.get_full_manifest());
  // A synced flag says what was sent, not to which account or whether the service kept it:
  // what the list lacks is sent again by this pass.
  if (Status st = unmark_files_not_held(remote); !st) {
    log::warn(kLogTarget, "Failed to compare the index with the service's files: {}", st.error().message());
  }
  if (remote.empty()) {
    log::debug(kLogTarget, "No remote files to check");
    links_away_.clear();
    return std::uint64_t{0};
  }
  if (!has_entries) {
    return Error(fmt::format("Project folder {} is empty; not deleting {} remote file(s)", support::debug_path(root_),
                             remote.size()));
  }
  log::debug(kLogTarget, "Remote has {} files, checking against local folder", remote.size());

  std::uint64_t deleted = 0;
  std::vector<std::filesystem::path> away;  // links whose target cannot be reached, once each
  for (const api::client::ManifestEntry& entry : remote) {
    // A service reading the path as a C string would take its first part for the file.
    if (entry.path.find('\0') != std::string::npos) {
      log::warn(kLogTarget, "Skipping remote file {}: its path holds a NUL byte", support::debug_str(entry.path));
      continue;
    }
    const std::string key = path_utils::normalize_relative_path(entry.path);
    // The folder itself is always present.
    if (key.empty()) continue;
    if (detail::escapes_folder(key)) {
      log::warn(kLogTarget, "Skipping remote file {}: its path leads outside the project folder", entry.path);
      continue;
    }
    auto local = indexer::resolve_key(root_, key);
    if (!local) {
      // Below a link whose target is away (an unplugged drive, an unmounted share) the file
      // is unknown, not deleted, as in a missing project folder.
      if (const auto* link = local.error().find<indexer::LinkAway>();
          link != nullptr && std::find(away.begin(), away.end(), link->link) == away.end()) {
        away.push_back(link->link);
      }
      log::warn(kLogTarget, "Keeping remote file {}: cannot check the local copy: {}", entry.path,
                local.error().message());
      continue;
    }
    if (*local) continue;

    // The folder may have gone away while the list was fetched or entries were deleted.
    if (auto still = detail::readable_folder_has_entries(root_); !still || !*still) {
      if (!still) return std::move(still.error());
      return Error(fmt::format("Project folder {} is empty; not deleting remote files", support::debug_path(root_)));
    }

    log::info(kLogTarget, "Deleting orphaned remote file: {}", entry.path);
    if (Status st = api_.delete_file(path_utils::normalize_api_path(entry.path)); !st) {
      log::warn(kLogTarget, "Failed to delete {}: {}", entry.path, st.error().message());
      ++failed;
      continue;
    }
    // The file is gone: its row goes too. Should it come back it is indexed as new and
    // sent again; an unsynced row instead would send every pass after an absent file.
    KELVO_TRY(with_index([&](indexer::Indexer& idx) { return idx.mark_deleted(key); }));
    ++deleted;
    log::debug(kLogTarget, "Deleted: {}", entry.path);
  }

  links_away_ = std::move(away);
  if (deleted > 0) {
    log::info(kLogTarget, "Deleted {} orphaned remote file(s)", deleted);
  } else {
    log::debug(kLogTarget, "No orphaned remote files found");
  }
  return deleted;
}

// ---- cached pages ----------------------------------------------------------------------

Status Syncer::flush_html_cache() {
  std::vector<HtmlCacheEntry> pages;
  std::vector<HtmlCacheEntry> site;
  KELVO_TRY(with_index([&](indexer::Indexer& idx) -> Status {
    KELVO_TRY_ASSIGN(pages, idx.list_dirty_html_cache("pages"));
    KELVO_TRY_ASSIGN(site, idx.list_dirty_html_cache("site"));
    return support::ok();
  }));
  KELVO_TRY(flush_namespace("pages", pages));
  return flush_namespace("site", site);
}

Status Syncer::flush_namespace(std::string_view ns, const std::vector<HtmlCacheEntry>& pages) {
  const bool is_site = ns == "site";
  for (const HtmlCacheEntry& page : pages) {
    Status saved =
        is_site ? api_.save_site_page(page.path, page.content) : api_.save_html_page(page.path, page.content);
    if (saved) {
      KELVO_TRY(clear_page_if_unchanged(ns, page));
      continue;
    }
    if (FatalAuthError::is_fatal(saved.error())) return saved;
    if (is_site) {
      log::warn(kLogTarget, "Failed to sync site page {}: {}", page.path, saved.error().message());
    } else {
      log::warn(kLogTarget, "Failed to sync HTML page {}: {}", page.path, saved.error().message());
    }
  }
  return support::ok();
}

Status Syncer::clear_page_if_unchanged(std::string_view ns, const HtmlCacheEntry& page) {
  return with_index([&](indexer::Indexer& idx) -> Status {
    // An edit stored while the page was on its way stays dirty and goes out next pass.
    KELVO_TRY_ASSIGN(bool cleared, idx.clear_html_cache_dirty_if_content(ns, page.path, page.content));
    if (!cleared) log::info(kLogTarget, "Page {} changed while it was sent; it stays dirty", page.path);
    return support::ok();
  });
}

}  // namespace kelvo_client::syncer
