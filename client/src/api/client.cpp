// The core of the API client: construction, tokens, refresh and the authenticated request path.
#include "api/client.h"

#include <fmt/format.h>

#include "api/client_state.h"
#include "support/log.h"

namespace kelvo_client::api::client {

namespace fs = std::filesystem;
namespace log = support::log;
using auth::FatalAuthError;
using support::Error;
using support::Result;
using support::Status;

namespace detail {

Error decode_error(Error cause) { return std::move(cause).context("error decoding response body"); }

namespace {
std::string request_failed_text(const HttpReply& reply) {
  return fmt::format("Request failed: {} - {}", support::status_text(reply.status), reply.text());
}
}  // namespace

Error request_failed(const HttpReply& reply) {
  return Error::with_payload(request_failed_text(reply), RequestFailed{reply.status});
}

Error stale_base(const HttpReply& reply, std::int64_t base_version) {
  return Error::with_payload(request_failed_text(reply), StaleBase{base_version});
}

Error api_error(const std::optional<std::string>& error) {
  return Error(fmt::format("API error: {}", error.value_or("Unknown error")));
}

}  // namespace detail

namespace {

Error not_authenticated() { return Error("Not authenticated"); }

}  // namespace

ApiClient::ApiClient(std::shared_ptr<Shared> shared, std::string base_url, fs::path credentials_path)
    : shared_(std::move(shared)), base_url_(std::move(base_url)), credentials_path_(std::move(credentials_path)) {}

Result<ApiClient> ApiClient::create(std::string_view base_url, fs::path credentials_path, ApiClientOptions options) {
  auto shared = std::make_shared<Shared>();
  KELVO_TRY_ASSIGN(shared->http,
                   HttpClient::create(HttpOptions{options.timeout}).context("Failed to create HTTP client"));
  shared->clock = options.clock ? options.clock : support::system_clock();
  KELVO_TRY_ASSIGN(shared->credentials, auth::StoredCredentials::load(credentials_path));
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return ApiClient(std::move(shared), std::move(base), std::move(credentials_path));
}

const HttpClient& ApiClient::http() const { return *shared_->http; }
const support::Clock& ApiClient::clock() const { return *shared_->clock; }

bool ApiClient::is_authenticated() const {
  std::shared_lock lock(shared_->credentials_lock);
  return shared_->credentials.has_value();
}

Result<std::string> ApiClient::get_access_token() const {
  std::string seen;
  {
    std::shared_lock lock(shared_->credentials_lock);
    if (!shared_->credentials) return not_authenticated();
    if (!shared_->credentials->tokens.is_access_expired(clock())) return shared_->credentials->tokens.access_token;
    seen = shared_->credentials->tokens.access_token;
  }
  KELVO_TRY(refresh_unless_replaced(seen));
  std::shared_lock lock(shared_->credentials_lock);
  if (!shared_->credentials) return not_authenticated();
  return shared_->credentials->tokens.access_token;
}

Status ApiClient::refresh_token() const { return refresh_unless_replaced(std::nullopt); }

Status ApiClient::refresh_unless_replaced(const std::optional<std::string>& seen_access_token) const {
  {
    std::shared_lock lock(shared_->credentials_lock);
    if (!shared_->credentials) return not_authenticated();
    // Someone refreshed (or signed in) since the caller looked: use what is stored now.
    if (seen_access_token && shared_->credentials->tokens.access_token != *seen_access_token) return {};
  }

  std::shared_ptr<RefreshFlight> flight;
  {
    std::unique_lock flight_lock(shared_->refresh_mutex);
    std::string current;
    {
      // Read under refresh_mutex: a finished refresh installs before it leaves the flight,
      // so what is read here is never a refresh token that was just spent.
      std::shared_lock lock(shared_->credentials_lock);
      if (!shared_->credentials) return not_authenticated();
      if (seen_access_token && shared_->credentials->tokens.access_token != *seen_access_token) return {};
      current = shared_->credentials->tokens.refresh_token;
    }
    if (shared_->flight && shared_->flight->refresh_token == current) {
      std::shared_ptr<RefreshFlight> joined = shared_->flight;
      shared_->refresh_done.wait(flight_lock, [&] { return joined->done; });
      return joined->result;
    }
    flight = std::make_shared<RefreshFlight>();
    flight->refresh_token = std::move(current);
    shared_->flight = flight;
  }

  Status result = perform_refresh(flight->refresh_token);
  {
    std::lock_guard flight_lock(shared_->refresh_mutex);
    flight->done = true;
    flight->result = result;
    if (shared_->flight == flight) shared_->flight.reset();
  }
  shared_->refresh_done.notify_all();
  return result;
}

Status ApiClient::perform_refresh(const std::string& sent_refresh_token) const {
  log::debug(kLogTarget, "Refreshing access token");
  KELVO_TRY_ASSIGN(std::string body, support::json::to_string(RefreshRequest{sent_refresh_token}));
  HttpRequest request{Method::Post, url("/api/auth/refresh"), {{"Content-Type", "application/json"}}, std::move(body)};
  KELVO_TRY_ASSIGN(HttpReply reply, http().send(request));

  switch (reply.status) {
    case 200: {
      if (reply.body_error) return detail::decode_error(*reply.body_error);
      auto envelope = support::json::from_str<auth::ApiResponse<auth::AuthResponse>>(reply.body);
      if (!envelope) return detail::decode_error(std::move(envelope.error()));
      if (!envelope->success) return auth::AuthErrorKind::server(envelope->error.value_or("Unknown error")).to_error();
      // The stored pair stays; the spent refresh token then fails the next refresh, which
      // asks the user to sign in again rather than sending a header the service chose.
      KELVO_TRY(auth::check_token_text(envelope->data.access_token, envelope->data.refresh_token));
      auth::TokenPair pair = std::move(envelope->data).into_token_pair(clock());
      std::unique_lock lock(shared_->credentials_lock);
      // Only the account whose refresh token was sent takes the new pair: after a sign-out
      // (none) or a sign-in (another token) the pair belongs to nobody and is dropped.
      auto& stored = shared_->credentials;
      if (stored && stored->tokens.refresh_token == sent_refresh_token) {
        stored->tokens = std::move(pair);
        // The service has spent the old refresh token: failing here would leave only the
        // file's spent token, and the next start signed out. The pair stays in memory.
        Status saved = stored->save(credentials_path_);
        shared_->save_pending = !saved;
        if (!saved) {
          log::warn(kLogTarget,
                    "Failed to save the refreshed credentials: {}; keeping them in memory and saving again after "
                    "the next request",
                    saved.error().message());
        }
      }
      log::info(kLogTarget, "Token refreshed successfully");
      return {};
    }
    case 401:
    case 403:
      return clear_rejected(sent_refresh_token, fmt::format("Refresh token rejected ({}), clearing credentials",
                                                            support::status_text(reply.status)));
    case 410: return clear_rejected(sent_refresh_token, "Refresh token expired, clearing credentials");
    default:
      return auth::AuthErrorKind::server(fmt::format("{}: {}", support::status_text(reply.status), reply.text()))
          .to_error();
  }
}

Status ApiClient::clear_rejected(const std::string& sent_refresh_token, const std::string& warning) const {
  // The file is deleted under the exclusive lock, so a sign-in that saves and installs
  // meanwhile (also under it) can never lose its fresh file to this old refresh.
  std::unique_lock lock(shared_->credentials_lock);
  auto& stored = shared_->credentials;
  // A sign-in (or another refresh) replaced the spent token meanwhile: nothing to clear,
  // and the caller goes on with what is stored now.
  if (stored && stored->tokens.refresh_token != sent_refresh_token) return {};
  log::warn(kLogTarget, "{}", warning);
  if (stored) {
    KELVO_TRY(auth::StoredCredentials::remove(credentials_path_));
    stored.reset();
  }
  return FatalAuthError::to_error();
}

void ApiClient::save_pending_credentials() const {
  if (!shared_->save_pending) return;
  std::unique_lock lock(shared_->credentials_lock);
  if (!shared_->save_pending || !shared_->credentials) return;
  if (Status saved = shared_->credentials->save(credentials_path_); !saved) {
    log::warn(kLogTarget, "Failed to save the refreshed credentials: {}", saved.error().message());
    return;
  }
  shared_->save_pending = false;
}

Result<HttpReply> ApiClient::send_with_token(Method method, const std::string& url,
                                             const std::optional<std::string>& json_body,
                                             const std::string& token) const {
  HttpRequest request{method, url, {{"Authorization", "Bearer " + token}}, json_body};
  if (json_body) request.headers.emplace_back("Content-Type", "application/json");
  return http().send(request);
}

Result<HttpReply> ApiClient::send_authenticated(Method method, const std::string& url,
                                                const std::optional<std::string>& json_body) const {
  KELVO_TRY_ASSIGN(std::string token, get_access_token());
  KELVO_TRY_ASSIGN(HttpReply first, send_with_token(method, url, json_body, token));
  if (first.is_success()) save_pending_credentials();
  if (first.status != 401) return first;

  log::warn(kLogTarget, "Got 401, attempting token refresh");
  KELVO_TRY(refresh_unless_replaced(token));
  KELVO_TRY_ASSIGN(std::string fresh, get_access_token());
  KELVO_TRY_ASSIGN(HttpReply second, send_with_token(method, url, json_body, fresh));
  if (second.status == 401 || second.status == 403) {
    log::warn(kLogTarget, "Still got {} after token refresh, authentication is broken",
              support::status_text(second.status));
    return FatalAuthError::to_error();
  }
  if (second.is_success()) save_pending_credentials();
  return second;
}

}  // namespace kelvo_client::api::client
