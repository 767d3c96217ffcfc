/*
 * Renders sign-in failures as text and wraps them in support::Error. The message comes from
 * display(), while the payload keeps the kind and its text for callers that branch on them. Fatal
 * errors are recognised by payload type, so rewording a message does not affect that test.
 */
#include "auth/errors.h"

#include "support/debug.h"

namespace kelvo_client::auth {

std::string AuthErrorKind::display() const {
  switch (kind_) {
    case Kind::EmailExists: return "Email already exists";
    case Kind::WeakPassword: return "Weak password: " + text_;
    case Kind::InvalidCredentials: return "Invalid credentials";
    case Kind::InvalidRefreshToken: return "Invalid refresh token";
    case Kind::RefreshTokenExpired: return "Refresh token expired";
    case Kind::Network: return "Network error: " + text_;
    case Kind::Server: return "Server error: " + text_;
  }
  // Reached only if kind_ holds no listed value; without a default label, compilers can warn when
  // a new Kind lacks a case.
  return {};
}

std::string AuthErrorKind::debug() const {
  switch (kind_) {
    case Kind::EmailExists: return "EmailExists";
    case Kind::WeakPassword: return "WeakPassword(" + support::debug_str(text_) + ")";
    case Kind::InvalidCredentials: return "InvalidCredentials";
    case Kind::InvalidRefreshToken: return "InvalidRefreshToken";
    case Kind::RefreshTokenExpired: return "RefreshTokenExpired";
    case Kind::Network: return "Network(" + support::debug_str(text_) + ")";
    case Kind::Server: return "Server(" + support::debug_str(text_) + ")";
  }
  return {};
}

support::Error AuthErrorKind::to_error() const { return support::Error::with_payload(display(), *this); }

support::Error FatalAuthError::to_error() {
  return support::Error::with_payload(std::string(kDisplay), FatalAuthError{});
}

// An AuthErrorKind payload, even RefreshTokenExpired, does not match by itself.
bool FatalAuthError::is_fatal(const support::Error& error) { return error.is<FatalAuthError>(); }

}  // namespace kelvo_client::auth
