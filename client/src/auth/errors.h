// auth/errors.h - the typed failures of sign-in, sign-up and token refresh.
//
//   return AuthErrorKind::server("Unknown error").to_error();   // "Server error: Unknown error"
//   if (FatalAuthError::is_fatal(err)) stop_and_ask_for_sign_in();
//
// Both travel as payloads of support::Error, so they survive any context added on top and
// are found by type, never by text. The display texts reach the interface, which reads
// words in them, so they are exact.
#pragma once

#include <cstdint>
#include <string>

#include "support/error.h"

namespace kelvo_client::auth {

class AuthErrorKind {
 public:
  enum class Kind : std::uint8_t {
    EmailExists,
    WeakPassword,
    InvalidCredentials,
    InvalidRefreshToken,
    RefreshTokenExpired,
    Network,
    Server,
  };

  static AuthErrorKind email_exists() { return AuthErrorKind(Kind::EmailExists, {}); }
  static AuthErrorKind weak_password(std::string text) { return AuthErrorKind(Kind::WeakPassword, std::move(text)); }
  static AuthErrorKind invalid_credentials() { return AuthErrorKind(Kind::InvalidCredentials, {}); }
  static AuthErrorKind invalid_refresh_token() { return AuthErrorKind(Kind::InvalidRefreshToken, {}); }
  static AuthErrorKind refresh_token_expired() { return AuthErrorKind(Kind::RefreshTokenExpired, {}); }
  static AuthErrorKind network(std::string text) { return AuthErrorKind(Kind::Network, std::move(text)); }
  static AuthErrorKind server(std::string text) { return AuthErrorKind(Kind::Server, std::move(text)); }

  Kind kind() const { return kind_; }
  // The text of WeakPassword, Network and Server; empty for the others.
  const std::string& text() const { return text_; }

  // "Email already exists", "Weak password: {}", "Invalid credentials", "Invalid refresh
  // token", "Refresh token expired", "Network error: {}", "Server error: {}".
  std::string display() const;
  // The variant's name; with its text quoted in parentheses for the three that carry one.
  std::string debug() const;

  // An error whose message is display() and whose payload is this kind.
  support::Error to_error() const;

  friend bool operator==(const AuthErrorKind&, const AuthErrorKind&) = default;

 private:
  AuthErrorKind(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// A sign-in that a token refresh cannot repair; the user has to sign in again.
struct FatalAuthError {
  static constexpr std::string_view kDisplay = "Session expired. Please run `kelvo login` again.";
  static constexpr std::string_view kDebug = "FatalAuthError";

  static support::Error to_error();
  // FatalAuthError::is_fatal() - true when any frame of the error carries a FatalAuthError.
  static bool is_fatal(const support::Error& error);
};

}  // namespace kelvo_client::auth
