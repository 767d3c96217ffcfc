// The account's subdomain and custom domain, cached in the stored credentials.
#include "api/client.h"
#include "api/client_state.h"
#include "support/debug.h"
#include "support/log.h"

namespace kelvo_client::api::client {

namespace log = support::log;
using support::Result;

// The request finishes before credentials_lock is taken, so threads reading the cached names never
// wait on the network. An error from the request returns at once and leaves the cache untouched.
Result<std::optional<std::string>> ApiClient::get_subdomain() const {
  std::string address = url("/api/sync/subdomain");
  log::debug(kLogTarget, "Fetching subdomain from server");
  KELVO_TRY_ASSIGN(SubdomainResponse reply, auth_request<SubdomainResponse>(Method::Get, address));
  // No value leaves a cached one in place.
  if (!reply.subdomain) return std::optional<std::string>{};
  // Exclusive, because the change in memory and its save must be one step: two writers could
  // otherwise leave the file older than memory.
  std::unique_lock lock(shared_->credentials_lock);
  // Without stored credentials there is nothing to cache into, and the caller still gets the
  // server's answer.
  if (auto& stored = shared_->credentials) {
    stored->subdomain = *reply.subdomain;
    // A cache that cannot be written is no failure of the lookup.
    if (auto saved = stored->save(credentials_path_); !saved) {
      log::warn(kLogTarget, "Failed to save subdomain to credentials: {}", saved.error().message());
    }
    log::info(kLogTarget, "Cached subdomain from server: {}", *reply.subdomain);
  }
  return reply.subdomain;
}

// Unlike the lookup, this reports a failed save as an error.
Result<SubdomainClaimResponse> ApiClient::claim_subdomain(const std::string& subdomain) const {
  std::string address = url("/api/sync/claim-subdomain");
  log::info(kLogTarget, "Claiming subdomain: {}", subdomain);
  KELVO_TRY_ASSIGN(SubdomainClaimResponse reply,
                   (auth_request<SubdomainClaimResponse>(Method::Post, address, SubdomainClaimRequest{subdomain})));
  {
    // The inner block releases the lock before the final log line; an early return from the save
    // releases it too.
    std::unique_lock lock(shared_->credentials_lock);
    if (auto& stored = shared_->credentials) {
      // The service's spelling, not the argument's.
      stored->subdomain = reply.subdomain;
      // By now the service has accepted the claim and memory holds the new name, so an error here
      // does not mean that the claim was refused.
      KELVO_TRY(stored->save(credentials_path_));
    }
  }
  log::info(kLogTarget, "Claimed subdomain: {} -> {}", reply.subdomain, reply.url);
  return reply;
}

Result<CustomDomainInfo> ApiClient::get_custom_domain() const {
  std::string address = url("/api/sync/custom-domain");
  log::debug(kLogTarget, "Fetching custom domain from server");
  KELVO_TRY_ASSIGN(CustomDomainResponse reply, auth_request<CustomDomainResponse>(Method::Get, address));
  CustomDomainInfo info{reply.domain, reply.status, reply.url, reply.cname_target};
  // Status and CNAME target still reach the caller when no domain is set; a domain cached earlier
  // stays as it was.
  if (!reply.domain) return info;
  std::unique_lock lock(shared_->credentials_lock);
  if (auto& stored = shared_->credentials) {
    stored->custom_domain = *reply.domain;
    if (auto saved = stored->save(credentials_path_); !saved) {
      log::warn(kLogTarget, "Failed to save custom domain to credentials: {}", saved.error().message());
    }
    log::info(kLogTarget, "Cached custom domain from server: {}", *reply.domain);
  }
  return info;
}

// Follows the same order as claim_subdomain: request, then cache and save under the exclusive
// lock.
Result<CustomDomainInfo> ApiClient::claim_custom_domain(const std::string& domain) const {
  std::string address = url("/api/sync/claim-custom-domain");
  log::info(kLogTarget, "Claiming custom domain: {}", domain);
  KELVO_TRY_ASSIGN(CustomDomainInfo reply,
                   (auth_request<CustomDomainInfo>(Method::Post, address, CustomDomainClaimRequest{domain})));
  {
    std::unique_lock lock(shared_->credentials_lock);
    if (auto& stored = shared_->credentials) {
      // A reply without a domain keeps the cached one, but the save below still runs and can still
      // fail the call.
      if (reply.domain) stored->custom_domain = *reply.domain;
      KELVO_TRY(stored->save(credentials_path_));
    }
  }
  if (reply.domain)
    log::info(kLogTarget, "Claimed custom domain: {} -> {}", *reply.domain, support::debug_opt(reply.url));
  return reply;
}

// Sends no request. The result is copied out while the shared lock is held, so a later change
// cannot affect it. Empty means either no credentials or no cached subdomain.
std::optional<std::string> ApiClient::stored_subdomain() const {
  std::shared_lock lock(shared_->credentials_lock);
  return shared_->credentials ? shared_->credentials->subdomain : std::nullopt;
}

// Empty has the same two meanings as in stored_subdomain.
std::optional<std::string> ApiClient::stored_custom_domain() const {
  std::shared_lock lock(shared_->credentials_lock);
  return shared_->credentials ? shared_->credentials->custom_domain : std::nullopt;
}

}  // namespace kelvo_client::api::client
