// Sign-in, sign-up, sign-out and the account's identity.
#include <fmt/format.h>

#include "api/client.h"
#include "api/client_state.h"
#include "support/log.h"

namespace kelvo_client::api::client {

namespace log = support::log;
using auth::AuthErrorKind;
using auth::masked_email;
using support::Error;
using support::Result;
using support::Status;

Status ApiClient::install_credentials(const auth::StoredCredentials& record) const {
  // Saved under the exclusive lock, so a refresh or sign-out that deletes the file under
  // it can never interleave between this save and the install.
  std::unique_lock lock(shared_->credentials_lock);
  KELVO_TRY(record.save(credentials_path_));
  shared_->credentials = record;
  return {};
}

namespace {

// Why the service did not accept a sign-in (`login`) or sign-up, as the kind the caller acts on.
Error refusal(bool login, const HttpReply& reply) {
  if (login && reply.status == 401) return AuthErrorKind::invalid_credentials().to_error();
  if (!login && reply.status == 409) return AuthErrorKind::email_exists().to_error();
  if (!login && reply.status == 400) {
    auth::AuthError problem{"bad_request", std::nullopt};
    if (!reply.body_error) {
      if (auto parsed = support::json::from_str<auth::AuthError>(reply.body)) problem = std::move(*parsed);
    }
    // The service names the rule in its error code; only the exact lower-case word counts.
    if (problem.error.find("password") != std::string::npos) {
      return AuthErrorKind::weak_password(problem.message.value_or("Password too weak")).to_error();
    }
    return AuthErrorKind::server(problem.message.value_or(problem.error)).to_error();
  }
  return AuthErrorKind::server(fmt::format("{}: {}", support::status_text(reply.status), reply.text())).to_error();
}

}  // namespace

Result<auth::TokenPair> ApiClient::authenticate(AuthFlow flow, const std::string& email,
                                                const std::string& password) const {
  const bool login = flow == AuthFlow::Login;
  std::string address = url(login ? "/api/auth/login" : "/api/auth/signup");
  if (login) {
    log::debug(kLogTarget, "Logging in user: {}", masked_email(email));
  } else {
    log::debug(kLogTarget, "Signing up user: {}", masked_email(email));
  }
  KELVO_TRY_ASSIGN(std::string body, support::json::to_string(LoginRequest{email, password}));
  KELVO_TRY_ASSIGN(HttpReply reply,
                   http().send({Method::Post, address, {{"Content-Type", "application/json"}}, std::move(body)}));

  const bool accepted = reply.status == 200 || (!login && reply.status == 201);
  if (!accepted) return refusal(login, reply);

  if (reply.body_error) return detail::decode_error(*reply.body_error);
  auto envelope = support::json::from_str<auth::ApiResponse<auth::AuthResponseData>>(reply.body);
  if (!envelope) return detail::decode_error(std::move(envelope.error()));
  if (!envelope->success) return AuthErrorKind::server(envelope->error.value_or("Unknown error")).to_error();

  auth::AuthResponseData& data = envelope->data;
  KELVO_TRY(auth::check_token_text(data.access_token, data.refresh_token));
  std::optional<std::string> user_id = data.user_id;
  auth::TokenPair pair = auth::AuthResponse{std::move(data.access_token), std::move(data.refresh_token),
                                            data.expires_in, std::move(data.user_id)}
                             .into_token_pair(clock());
  auth::StoredCredentials record{email, pair, std::nullopt, std::nullopt, std::move(user_id)};
  KELVO_TRY(install_credentials(record));

  if (!login) {
    log::info(kLogTarget, "Signed up successfully as {}", masked_email(email));
    return pair;
  }

  auto subdomain = get_subdomain();
  if (!subdomain) {
    log::warn(kLogTarget, "Failed to fetch subdomain: {}", subdomain.error().message());
  } else if (!*subdomain) {
    log::debug(kLogTarget, "No subdomain claimed for this user");
  } else {
    // The lookup may have refreshed the sign-in's tokens (a short-lived access token);
    // the refresh token received above is then spent. So the subdomain is added to the
    // record as it is stored now, never by reinstalling the record formed above.
    std::unique_lock lock(shared_->credentials_lock);
    auto& stored = shared_->credentials;
    if (stored && stored->email == email) {
      stored->subdomain = **subdomain;
      KELVO_TRY(stored->save(credentials_path_));
      log::info(kLogTarget, "Restored subdomain from server: {}", **subdomain);
    }
  }
  log::info(kLogTarget, "Logged in successfully as {}", masked_email(email));
  return pair;
}

Result<auth::TokenPair> ApiClient::login(const std::string& email, const std::string& password) const {
  return authenticate(AuthFlow::Login, email, password);
}

Result<auth::TokenPair> ApiClient::signup(const std::string& email, const std::string& password) const {
  return authenticate(AuthFlow::Signup, email, password);
}

Status ApiClient::logout() const {
  {
    // Held shared for the one request, so no refresh installs tokens the service is
    // about to revoke.
    std::shared_lock lock(shared_->credentials_lock);
    if (shared_->credentials) {
      // Sent as stored, even expired: the service still ends that session. Any outcome
      // is ignored; the local sign-out happens regardless.
      (void)http().send({Method::Post,
                         url("/api/auth/logout"),
                         {{"Authorization", "Bearer " + shared_->credentials->tokens.access_token}},
                         std::nullopt});
    }
  }
  {
    std::unique_lock lock(shared_->credentials_lock);
    KELVO_TRY(auth::StoredCredentials::remove(credentials_path_));
    shared_->credentials.reset();
  }
  log::info(kLogTarget, "Logged out");
  return {};
}

std::optional<std::string> ApiClient::current_user() const {
  std::shared_lock lock(shared_->credentials_lock);
  if (!shared_->credentials) return std::nullopt;
  return shared_->credentials->email;
}

Result<std::string> ApiClient::current_user_id() const {
  {
    std::shared_lock lock(shared_->credentials_lock);
    if (!shared_->credentials) return Error("Not authenticated");
    if (shared_->credentials->user_id) return *shared_->credentials->user_id;
  }
  log::debug(kLogTarget, "user_id not in stored credentials, fetching from status endpoint");
  KELVO_TRY_ASSIGN(StatusResponse status, check_status());
  if (!status.user_id) {
    return Error("Server did not return user_id. Your session may be invalid. Please run `kelvo login` again.");
  }
  std::unique_lock lock(shared_->credentials_lock);
  if (auto& stored = shared_->credentials) {
    stored->user_id = *status.user_id;
    KELVO_TRY(stored->save(credentials_path_));
    log::info(kLogTarget, "Persisted user_id from status endpoint: {}", *status.user_id);
  }
  return *status.user_id;
}

Result<StatusResponse> ApiClient::check_status() const {
  std::string address = url("/api/status");
  log::debug(kLogTarget, "Checking API status");
  if (is_authenticated()) return auth_request<StatusResponse>(Method::Get, address);
  // Signed out: a bare record without envelope, whatever the status.
  KELVO_TRY_ASSIGN(HttpReply reply, http().send({Method::Get, address, {}, std::nullopt}));
  if (reply.body_error) return detail::decode_error(*reply.body_error);
  auto status = support::json::from_str<StatusResponse>(reply.body);
  if (!status) return detail::decode_error(std::move(status.error()));
  return std::move(*status);
}

}  // namespace kelvo_client::api::client
