#include "commands/account.h"

#include "auth/credentials.h"
#include "auth/errors.h"
#include "runs/watch_stop.h"
#include "path_utils/path_utils.h"
#include "support/log.h"

namespace app_lib::commands {

using core::CommandError;
using core::kLogTarget;

namespace log = kelvo_client::support::log;
using kelvo_client::auth::masked_email;
using kelvo_client::path_utils::lowercase;
using kelvo_client::support::Error;

namespace {

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// The failure's own text without the library's "Server error: ", "Network error: " or
// "Weak password: " prefix, which the command error adds again. Only what is carried drops
// the prefix; the case is decided on the whole text, whose prefix may be the deciding word.
std::string bare_text(const Error& error) {
  using Kind = kelvo_client::auth::AuthErrorKind::Kind;
  const auto* kind = error.find<kelvo_client::auth::AuthErrorKind>();
  if (kind != nullptr && !kind->text().empty() &&
      (kind->kind() == Kind::Server || kind->kind() == Kind::Network || kind->kind() == Kind::WeakPassword) &&
      error.message() == kind->display()) {
    return kind->text();
  }
  return error.message();
}

// The interface contract sorts sign-in failures by words of their text, not by the
// client's payload: a transport failure or an odd service reply carries no kind, yet a
// "network" or "invalid" in it must still decide the case.
CommandError classify_login_failure(const Error& error) {
  const std::string text = bare_text(error);
  const std::string lower = lowercase(error.message());
  if (contains(lower, "invalid") || contains(lower, "credential")) return CommandError::invalid_credentials();
  if (contains(lower, "network")) return CommandError::network(text);
  return CommandError::server(text);
}

CommandError classify_signup_failure(const Error& error) {
  const std::string text = bare_text(error);
  const std::string lower = lowercase(error.message());
  if (contains(lower, "email") && contains(lower, "exist")) return CommandError::email_already_exists();
  if (contains(lower, "password") || contains(lower, "weak")) return CommandError::weak_password(text);
  if (contains(lower, "network")) return CommandError::network(text);
  return CommandError::server(text);
}

}  // namespace

CommandResult<AuthResponse> login(AppState& state, std::string email, std::string password) {
  log::info(kLogTarget, "Login attempt for: {}", masked_email(email));
  auto pair = state.api_client.login(email, password);
  if (!pair) {
    log::error(kLogTarget, "Login failed: {}", pair.error().full());
    return classify_login_failure(pair.error());
  }
  log::info(kLogTarget, "Login successful for: {}", masked_email(email));
  return AuthResponse{std::move(email), std::move(pair->user_id)};
}

CommandResult<AuthResponse> signup(AppState& state, std::string email, std::string password) {
  log::info(kLogTarget, "Signup attempt for: {}", masked_email(email));
  auto pair = state.api_client.signup(email, password);
  if (!pair) {
    log::error(kLogTarget, "Signup failed: {}", pair.error().full());
    return classify_signup_failure(pair.error());
  }
  log::info(kLogTarget, "Signup successful for: {}", masked_email(email));
  return AuthResponse{std::move(email), std::move(pair->user_id)};
}

CommandResult<void> logout(AppState& state) {
  log::info(kLogTarget, "Logging out");
  // Before the service is told: the run must not send a request with a sign-in that is
  // about to end.
  runs::stop_watch_internal(state);
  if (auto out = state.api_client.logout(); !out) return CommandError::internal(out.error().message());
  log::info(kLogTarget, "Logged out successfully");
  return {};
}

CommandResult<std::optional<AuthResponse>> check_auth(AppState& state) {
  const auto& client = state.api_client;
  if (!client.is_authenticated()) return std::optional<AuthResponse>();
  std::optional<std::string> email = client.current_user();
  // Asked even when the email is already gone; a failure only leaves the id null.
  auto user_id = client.current_user_id();
  if (!email) return std::optional<AuthResponse>();
  return std::optional<AuthResponse>(
      AuthResponse{std::move(*email), user_id ? std::optional<std::string>(std::move(*user_id)) : std::nullopt});
}

CommandResult<std::optional<std::string>> get_access_token(AppState& state) {
  auto token = state.api_client.get_access_token();
  if (!token) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*token));
}

}  // namespace app_lib::commands
