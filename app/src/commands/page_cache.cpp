#include "commands/page_cache.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "indexer/indexer.h"
#include "support/log.h"

namespace app_lib::commands {

using core::CommandError;
using core::index_root;
using core::kLogTarget;
using core::or_internal;
using core::or_server;
using core::require_signed_in;
using core::server_error;

namespace log = kelvo_client::support::log;
using kelvo_client::api::client::ApiClient;
using kelvo_client::indexer::HtmlCacheInfo;
using kelvo_client::indexer::Indexer;

namespace {

constexpr std::string_view kSite = "site";
constexpr std::string_view kPages = "pages";

// The constants of one page read.
struct PageRead {
  std::string_view ns;
  kelvo_client::support::Result<std::string> (ApiClient::*fetch)(const std::string&) const;
  std::string_view page;   // "site page" / "HTML page"
  std::string_view cache;  // "site cache" / "HTML cache"
};

constexpr PageRead kSitePage{kSite, &ApiClient::get_site_page, "site page", "site cache"};
constexpr PageRead kHtmlPage{kPages, &ApiClient::get_html_page, "HTML page", "HTML cache"};

CommandResult<Indexer> open_index(const AppState& state) {
  return or_internal(Indexer::open(state.db_path, index_root(state)), "Failed to open indexer");
}

// The cached copy's text; none when the row is gone or cannot be read (a failed read logs
// WARN "Failed to read {} for {}: {}" and counts as no row).
std::optional<std::string> cached_text(Indexer& index, const PageRead& kind, const std::string& path) {
  auto row = index.get_html_cache(kind.ns, path);
  if (!row) {
    log::warn(kLogTarget, "Failed to read {} for {}: {}", kind.cache, path, row.error().message());
    return std::nullopt;
  }
  if (!*row) return std::nullopt;
  return std::move((*row)->content);
}

CommandResult<std::string> read_page(AppState& state, const PageRead& kind, const std::string& path) {
  KELVO_COMMAND_TRY(require_signed_in(state));
  log::info(kLogTarget, "Fetching {}: {}", kind.page, path);
  KELVO_COMMAND_TRY_ASSIGN(Indexer index, open_index(state));

  // The row's flag first, its text only when it is the answer: a page may be large, and a
  // cached copy held while the service's copy arrives would add a third.
  std::optional<bool> row_dirty;  // none: no row
  if (auto row = index.html_cache_dirty(kind.ns, path); row) {
    row_dirty = *row;
  } else {
    log::warn(kLogTarget, "Failed to read {} for {}: {}", kind.cache, path, row.error().message());
  }
  if (row_dirty == true) {
    if (std::optional<std::string> text = cached_text(index, kind, path)) return std::move(*text);
    row_dirty.reset();
  }

  auto fetched = (state.api_client.*kind.fetch)(path);
  if (!fetched) {
    std::optional<std::string> text = row_dirty.has_value() ? cached_text(index, kind, path) : std::nullopt;
    if (!text) return server_error(fetched.error());
    log::warn(kLogTarget, "Falling back to cached {} {}: {}", kind.page, path, fetched.error().message());
    return std::move(*text);
  }
  // An edit cached while the request was out keeps its row (the store gives way to it).
  if (auto stored = index.set_html_cache_clean_unless_dirty(kind.ns, path, *fetched); !stored) {
    log::warn(kLogTarget, "Failed to cache {} {}: {}", kind.page, path, stored.error().message());
  }
  log::info(kLogTarget, "Fetched {}: {} ({} bytes)", kind.page, path, fetched->size());
  return std::move(*fetched);
}

HtmlPageInfo from_row(const HtmlCacheInfo& row) {
  return HtmlPageInfo{.path = row.path, .size = row.size, .modified_at = row.updated_at};
}

}  // namespace

CommandResult<std::string> get_site_page(AppState& state, std::string path) {
  return read_page(state, kSitePage, path);
}

CommandResult<std::string> get_html_page(AppState& state, std::string path) {
  return read_page(state, kHtmlPage, path);
}

CommandResult<void> cache_site_page(AppState& state, std::string path, std::string html) {
  KELVO_COMMAND_TRY(require_signed_in(state));
  log::info(kLogTarget, "Caching site page: {} ({} bytes)", path, html.size());
  KELVO_COMMAND_TRY_ASSIGN(Indexer index, open_index(state));
  if (auto stored = index.set_html_cache(kSite, path, html, true); !stored) {
    std::string text = fmt::format("Failed to cache site page {}: {}", path, stored.error().message());
    log::warn(kLogTarget, "{}", text);
    return CommandError::internal(std::move(text));
  }
  return {};
}

CommandResult<std::vector<HtmlPageInfo>> get_html_pages(AppState& state) {
  KELVO_COMMAND_TRY(require_signed_in(state));
  log::info(kLogTarget, "Fetching HTML pages list");
  KELVO_COMMAND_TRY_ASSIGN(Indexer index, open_index(state));
  KELVO_COMMAND_TRY_ASSIGN(std::vector<HtmlCacheInfo> rows,
                           or_internal(index.list_html_cache_info(kPages), "Failed to read HTML cache"));

  auto listed = state.api_client.get_html_pages();
  std::vector<HtmlPageInfo> result;
  if (!listed) {
    log::warn(kLogTarget, "Failed to fetch HTML pages list from server: {}", listed.error().message());
    if (rows.empty()) return server_error(listed.error());
    result.reserve(rows.size());
    for (const HtmlCacheInfo& row : rows) result.push_back(from_row(row));
    return result;
  }

  result.reserve(listed->size());
  for (const auto& entry : *listed) {
    result.push_back(HtmlPageInfo{.path = entry.path, .size = entry.size, .modified_at = entry.modified_at});
  }
  if (!rows.empty()) {
    // A dirty row whose service copy is newer is a stale mark: the local edit is not sent.
    std::unordered_map<std::string_view, const HtmlCacheInfo*> by_path;
    for (const HtmlCacheInfo& row : rows) by_path.emplace(row.path, &row);
    for (const auto& entry : *listed) {
      if (!entry.modified_at) continue;
      auto found = by_path.find(entry.path);
      if (found == by_path.end()) continue;
      const HtmlCacheInfo& row = *found->second;
      if (!row.dirty || *entry.modified_at <= row.updated_at) continue;
      // Only while the row is still the one listed: an edit stored since keeps its mark.
      if (auto cleared = index.clear_html_cache_dirty_if_updated_at(kPages, row.path, row.updated_at); !cleared) {
        log::warn(kLogTarget, "Failed to clear stale HTML cache flag for {}: {}", row.path, cleared.error().message());
      }
    }

    // Local edits the service does not list yet follow its entries.
    std::unordered_set<std::string_view> seen;
    for (const auto& entry : *listed) seen.insert(entry.path);
    for (const HtmlCacheInfo& row : rows) {
      if (!row.dirty || !seen.insert(row.path).second) continue;
      result.push_back(from_row(row));
    }
  }
  log::info(kLogTarget, "Fetched {} HTML page files", result.size());
  return result;
}

CommandResult<void> save_html_page(AppState& state, std::string path, std::string html) {
  KELVO_COMMAND_TRY(require_signed_in(state));
  log::info(kLogTarget, "Saving HTML page: {} ({} bytes)", path, html.size());
  KELVO_COMMAND_TRY(or_server(state.api_client.save_html_page(path, html)));
  // The service holds the page now: the local copy is only a cache, so neither an index
  // that cannot be opened nor a failed store fails the save.
  auto stored = [&]() -> kelvo_client::support::Status {
    KELVO_TRY_ASSIGN(Indexer index, Indexer::open(state.db_path, index_root(state)));
    return index.set_html_cache(kPages, path, html, false);
  }();
  if (!stored) log::warn(kLogTarget, "Failed to cache HTML page {}: {}", path, stored.error().message());
  log::info(kLogTarget, "Saved HTML page: {}", path);
  return {};
}

}  // namespace app_lib::commands
