// auth/records.h - the reply envelope of the service and the token payloads.
//
//   KELVO_TRY_ASSIGN(auto envelope, json::from_str<ApiResponse<AuthResponse>>(body));
//   TokenPair pair = std::move(envelope.data).into_token_pair(clock);
//
// Every reply body of the service API is an ApiResponse around the operation's payload:
// "success" and "data" are required (also when "success" is false), "error" is optional.
// Token payloads are read under snake-case keys and their camel-case aliases alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "auth/credentials.h"
#include "support/clock.h"
#include "support/json.h"

namespace kelvo_client::auth {

template <class T>
struct ApiResponse {
  bool success = false;
  T data{};
  std::optional<std::string> error;

  static constexpr std::string_view kJsonName = "ApiResponse";
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::tuple{j::required("success", &ApiResponse::success), j::required("data", &ApiResponse::data),
                      j::optional("error", &ApiResponse::error)};
  }
};

// Payload of the token refresh.
struct AuthResponse {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::uint64_t> expires_in;  // seconds from the moment the reply is processed
  std::optional<std::string> user_id;

  static constexpr std::string_view kJsonName = "AuthResponse";
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::tuple{j::required("access_token", &AuthResponse::access_token).with_alias("accessToken"),
                      j::required("refresh_token", &AuthResponse::refresh_token).with_alias("refreshToken"),
                      j::optional("expires_in", &AuthResponse::expires_in).with_alias("expiresIn"),
                      j::optional("user_id", &AuthResponse::user_id).with_alias("userId")};
  }

  // Lifetime of an access token whose reply names none.
  static constexpr std::uint64_t kDefaultExpiresIn = 900;

  // AuthResponse::into_token_pair() - expiry = now + expires_in (900 when none), held at the
  // largest time rather than wrapping; always set.
  TokenPair into_token_pair(const support::Clock& clock) &&;
};

// Payload of sign-in and sign-up: the same four values under its own record name.
struct AuthResponseData {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> user_id;

  static constexpr std::string_view kJsonName = "AuthResponseData";
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::tuple{j::required("access_token", &AuthResponseData::access_token).with_alias("accessToken"),
                      j::required("refresh_token", &AuthResponseData::refresh_token).with_alias("refreshToken"),
                      j::optional("expires_in", &AuthResponseData::expires_in).with_alias("expiresIn"),
                      j::optional("user_id", &AuthResponseData::user_id).with_alias("userId")};
  }
};

// check_token_text() - a token goes into the "Authorization" header of later requests, so a
// reply's token that is not visible ASCII (0x21-0x7E; CR LF would start a header of the
// service's choosing) is refused before anything is stored: AuthErrorKind::Server with
// "The service sent an access token that is not visible ASCII" (or "a refresh token").
support::Status check_token_text(std::string_view access_token, std::string_view refresh_token);

// Body of a sign-up refused with 400 (read without envelope).
struct AuthError {
  std::string error;
  std::optional<std::string> message;

  static constexpr std::string_view kJsonName = "AuthError";
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::tuple{j::required("error", &AuthError::error), j::optional("message", &AuthError::message)};
  }
};

}  // namespace kelvo_client::auth
