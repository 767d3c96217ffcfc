// commands/domains.h - the account's subdomain and custom domain: read them, claim them.
//
//   CommandResult<std::optional<std::string>> name = get_subdomain(state);   // "mysite" or null
//   CommandResult<SubdomainClaimResponse> claimed = claim_subdomain(state, "mysite");
//
// The client caches both names in the stored credentials. get_subdomain answers a cached
// subdomain without a request; get_custom_domain always asks and falls back on the cached
// domain when the service fails. The two reads never fail; the claims fail with
// NotAuthenticated or Server. Log lines: target app_lib::commands.
//
// Threads: any worker; no AppState cell is taken, and the client holds its credentials
// lock only between its own steps, never across a request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "core/app_state.h"
#include "core/command_error.h"

namespace app_lib::commands {

using core::AppState;
using core::CommandResult;

// The host a custom domain's CNAME record points at, shown when the service cannot be asked.
inline constexpr std::string_view kFallbackCnameTarget = "sites.kelvo.example";

// get_subdomain() - the cached subdomain; else null when signed out; else the service's
// (null when it has none, or on failure after WARN "Failed to fetch subdomain from server: {}").
CommandResult<std::optional<std::string>> get_subdomain(AppState& state);

// claim_subdomain() - the service's grant, as it came; the granted name is cached.
CommandResult<kelvo_client::api::client::SubdomainClaimResponse> claim_subdomain(AppState& state,
                                                                                 std::string subdomain);

// get_custom_domain() - null when signed out; the service's record; on failure (WARN
// "Failed to fetch custom domain from server: {}") the cached domain with status and url
// null and kFallbackCnameTarget, or null when none is cached.
CommandResult<std::optional<kelvo_client::api::client::CustomDomainInfo>> get_custom_domain(AppState& state);

// claim_custom_domain() - the service's record, as it came; its domain is cached.
CommandResult<kelvo_client::api::client::CustomDomainInfo> claim_custom_domain(AppState& state, std::string domain);

}  // namespace app_lib::commands
