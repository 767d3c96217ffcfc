// The four bulk deletions used by a forced rebuild: no body, one count back.
#include "api/client.h"
#include "support/log.h"

namespace kelvo_client::api::client {

// The request names no component, so the deletion cannot be narrowed. A count of 0 is still a
// success; a failed request comes back as the error instead.
support::Result<std::uint64_t> ApiClient::delete_all_components() const {
  std::string address = url("/api/sync/delete-components");
  support::log::debug(kLogTarget, "Deleting all components");
  KELVO_TRY_ASSIGN(BulkDeleteResponse reply, auth_request<BulkDeleteResponse>(Method::Post, address));
  support::log::info(kLogTarget, "Deleted {} components", reply.deleted);
  return reply.deleted;
}

// Shares no state with the other deletions: if one of them fails after this one succeeded, nothing
// here restores the pages.
support::Result<std::uint64_t> ApiClient::delete_all_site_pages() const {
  std::string address = url("/api/sync/delete-site-pages");
  support::log::debug(kLogTarget, "Deleting all site pages");
  KELVO_TRY_ASSIGN(BulkDeleteResponse reply, auth_request<BulkDeleteResponse>(Method::Post, address));
  support::log::info(kLogTarget, "Deleted {} site pages", reply.deleted);
  return reply.deleted;
}

// Plimb pages have their own endpoint, so this is a separate request from delete_all_site_pages
// and returns its own count.
support::Result<std::uint64_t> ApiClient::delete_all_plimb_pages() const {
  std::string address = url("/api/sync/delete-plimb-pages");
  support::log::debug(kLogTarget, "Deleting all plimb pages");
  KELVO_TRY_ASSIGN(BulkDeleteResponse reply, auth_request<BulkDeleteResponse>(Method::Post, address));
  support::log::info(kLogTarget, "Deleted {} plimb pages", reply.deleted);
  return reply.deleted;
}

support::Result<std::uint64_t> ApiClient::delete_baseline() const {
  std::string address = url("/api/sync/delete-baseline");
  support::log::debug(kLogTarget, "Deleting baseline");
  // An error leaves the method here, before the count is logged or returned, so a failure cannot
  // be mistaken for zero deletions.
  KELVO_TRY_ASSIGN(BulkDeleteResponse reply, auth_request<BulkDeleteResponse>(Method::Post, address));
  support::log::info(kLogTarget, "Deleted {} baseline files", reply.deleted);
  // Counts files, not baselines, so it can be above 1.
  return reply.deleted;
}

}  // namespace kelvo_client::api::client
