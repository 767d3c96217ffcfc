// auth/credentials.h - the signed-in account as kept in memory and in "credentials.json".
//
//   KELVO_TRY_ASSIGN(auto stored, StoredCredentials::load(path));   // none: signed out
//   if (stored && stored->tokens.is_access_expired(clock)) ...
//   KELVO_TRY(record.save(path));
//
// The file is the only persistent trace of a sign-in. It holds tokens, so it is written
// owner-only (0600) from its first byte: a temporary file with those bits in the same
// folder, renamed over the old one. Token texts are opaque and never logged.
//
// Synchronous, no lock: the API client serialises changes of its in-memory record.
// Log target `kelvo_client::auth`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "support/clock.h"
#include "support/error.h"
#include "support/json.h"

namespace kelvo_client::auth {

inline constexpr std::string_view kLogTarget = "kelvo_client::auth";

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  // Unix seconds; none when no expiry was recorded (then never refreshed ahead of time).
  std::optional<std::uint64_t> access_token_expires_at;
  std::optional<std::string> user_id;

  static constexpr std::string_view kJsonName = "TokenPair";
  static constexpr auto json_fields() {
    namespace j = support::json;
    // "expiresIn" here is an absolute time like the main key; no conversion happens.
    return std::tuple{
        j::required("access_token", &TokenPair::access_token).with_alias("accessToken"),
        j::required("refresh_token", &TokenPair::refresh_token).with_alias("refreshToken"),
        j::optional("access_token_expires_at", &TokenPair::access_token_expires_at).with_alias("expiresIn"),
        j::optional("user_id", &TokenPair::user_id).with_alias("userId")};
  }

  // TokenPair::is_access_expired() - true from 60 seconds before the expiry time on; false
  // without an expiry. A clock before the epoch counts as the epoch.
  bool is_access_expired(const support::Clock& clock) const;

  friend bool operator==(const TokenPair&, const TokenPair&) = default;
};

struct StoredCredentials {
  std::string email;
  TokenPair tokens;
  std::optional<std::string> subdomain;
  std::optional<std::string> custom_domain;
  std::optional<std::string> user_id;

  static constexpr std::string_view kJsonName = "StoredCredentials";
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::tuple{j::required("email", &StoredCredentials::email),
                      j::required("tokens", &StoredCredentials::tokens),
                      j::optional("subdomain", &StoredCredentials::subdomain),
                      j::optional("custom_domain", &StoredCredentials::custom_domain),
                      j::optional("user_id", &StoredCredentials::user_id)};
  }

  // StoredCredentials::load() - none when the file is absent (nothing logged or created).
  // Errors: "Failed to read credentials from {:?}" (also for invalid UTF-8) and "Failed to
  // parse credentials", each over its cause; the file is never touched.
  static support::Result<std::optional<StoredCredentials>> load(const std::filesystem::path& path);

  // StoredCredentials::save() - writes the pretty form with mode 0600, creating the folder.
  // On failure the previous file stays whole.
  support::Status save(const std::filesystem::path& path) const;

  // StoredCredentials::remove() - deletes the file; a missing file is no error. Through a
  // link, the file it leads to (which holds the tokens) goes and the link stays.
  static support::Status remove(const std::filesystem::path& path);

  friend bool operator==(const StoredCredentials&, const StoredCredentials&) = default;
};

// An e-mail address as log lines show it: the first character of the local part and the
// domain ("j***@example.com"), so a log never carries the address itself.
std::string masked_email(std::string_view email);

}  // namespace kelvo_client::auth
