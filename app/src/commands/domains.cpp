/*
 * Answers which subdomain and custom domain the account has, and claims new ones. The reads turn a
 * failed request into a warning plus null or a cached value, while the claims check the sign-in
 * and return failures to the caller through or_server. The names are passed to the client as
 * given.
 */
#include "commands/domains.h"

#include "support/log.h"

namespace app_lib::commands {

using core::kLogTarget;
using core::or_server;
using core::require_signed_in;

namespace log = kelvo_client::support::log;
using kelvo_client::api::client::CustomDomainInfo;
using kelvo_client::api::client::SubdomainClaimResponse;

CommandResult<std::optional<std::string>> get_subdomain(AppState& state) {
  const auto& client = state.api_client;
  // Comes before the sign-in check, so a stored name is returned without asking whether the
  // account is signed in.
  if (auto cached = client.stored_subdomain()) return cached;
  if (!client.is_authenticated()) return std::optional<std::string>();
  auto fetched = client.get_subdomain();
  if (!fetched) {
    log::warn(kLogTarget, "Failed to fetch subdomain from server: {}", fetched.error().message());
    return std::optional<std::string>();
  }
  // The fetched value may itself be empty; the caller then sees the same null as after a failure,
  // and only the warning tells them apart.
  return std::move(*fetched);
}

CommandResult<SubdomainClaimResponse> claim_subdomain(AppState& state, std::string subdomain) {
  KELVO_COMMAND_TRY(require_signed_in(state));
  log::info(kLogTarget, "Claiming subdomain: {}", subdomain);
  return or_server(state.api_client.claim_subdomain(subdomain));
}

CommandResult<std::optional<CustomDomainInfo>> get_custom_domain(AppState& state) {
  const auto& client = state.api_client;
  // Read before the request: only the fallback uses it.
  std::optional<std::string> cached = client.stored_custom_domain();
  // Unlike in get_subdomain, being signed out wins over a cached name.
  if (!client.is_authenticated()) return std::optional<CustomDomainInfo>();
  auto fetched = client.get_custom_domain();
  if (fetched) return std::optional<CustomDomainInfo>(std::move(*fetched));
  log::warn(kLogTarget, "Failed to fetch custom domain from server: {}", fetched.error().message());
  // Reached only when the request failed; a successful reply is returned above, even if it differs
  // from the cached domain.
  if (!cached) return std::optional<CustomDomainInfo>();
  return std::optional<CustomDomainInfo>(CustomDomainInfo{.domain = std::move(cached),
                                                          .status = std::nullopt,
                                                          .url = std::nullopt,
                                                          .cname_target = std::string(kFallbackCnameTarget)});
}

CommandResult<CustomDomainInfo> claim_custom_domain(AppState& state, std::string domain) {
  KELVO_COMMAND_TRY(require_signed_in(state));
  log::info(kLogTarget, "Claiming custom domain: {}", domain);
  return or_server(state.api_client.claim_custom_domain(domain));
}

}  // namespace app_lib::commands
