// Remote deletion of one file and the service's file manifest, page by page.
#include <set>
#include <utility>

#include <fmt/format.h>

#include "api/client.h"
#include "support/log.h"

namespace kelvo_client::api::client {

support::Status ApiClient::delete_file(const std::string& path) const {
  std::string address = url("/api/sync/delete");
  support::log::debug(kLogTarget, "Deleting file {}", path);
  KELVO_TRY(auth_request<FileDeleteResponse>(Method::Post, address, DeleteRequest{path}));
  support::log::info(kLogTarget, "Deleted: {}", path);
  return {};
}

support::Result<ManifestResponse> ApiClient::get_manifest(const std::optional<std::string>& cursor) const {
  // The cursor is opaque and handed back exactly as the service sent it.
  std::string address = url("/api/sync/manifest");
  if (cursor) address += "?cursor=" + *cursor;
  support::log::debug(kLogTarget, "Fetching manifest");
  return detail::name_list_limit(auth_request<ManifestResponse>(Method::Get, address), "Manifest");
}

support::Result<std::vector<ManifestEntry>> ApiClient::get_full_manifest() const {
  std::vector<ManifestEntry> all;
  std::optional<std::string> cursor;
  std::set<std::string> seen;
  for (std::size_t page_number = 1;; ++page_number) {
    KELVO_TRY_ASSIGN(ManifestResponse page, get_manifest(cursor));
    // A service that keeps saying "more follows" with fresh cursors would grow the list
    // without end; the limits end the fetch long before memory runs out.
    if (page.files.size() > kMaxManifestEntries - all.size()) {
      return support::Error(fmt::format("Manifest has more than {} entries", kMaxManifestEntries));
    }
    all.insert(all.end(), std::make_move_iterator(page.files.begin()), std::make_move_iterator(page.files.end()));
    if (!page.truncated) break;
    if (page_number == kMaxManifestPages) {
      return support::Error(fmt::format("Manifest has more than {} pages", kMaxManifestPages));
    }
    // A page that says more follow but names no new place to continue from would make this
    // loop forever; the caller needs the whole list or an error, never a silent part.
    if (!page.cursor) {
      return support::Error(fmt::format("Manifest page {} is truncated but has no cursor", page_number));
    }
    if (!seen.insert(*page.cursor).second) {
      return support::Error(fmt::format("Manifest page {} repeats a cursor of an earlier page", page_number));
    }
    cursor = std::move(page.cursor);
  }
  support::log::info(kLogTarget, "Fetched manifest with {} files", all.size());
  return all;
}

}  // namespace kelvo_client::api::client
