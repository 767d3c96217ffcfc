// api/client.h - ApiClient, the one client of the service API.
//
//   KELVO_TRY_ASSIGN(ApiClient api, ApiClient::create(config.api_base_url, credentials_path));
//   if (!api.is_authenticated()) return Error("Not authenticated");
//   KELVO_TRY_ASSIGN(auto info, api.get_custom_domain());
//
// A copy duplicates the base address and the credentials path and shares the connection
// pool and the signed-in account with the others: a sign-in, token refresh or sign-out made
// through one copy is seen by all at once. The state lives as long as the last copy.
//
// Every authenticated endpoint operation goes through auth_request(): it adds the bearer
// token (refreshing it first when it expires within 60 seconds), sends the request, on a
// first 401 refreshes once and resends, and unwraps the reply envelope into the payload.
//
// Adding an endpoint operation (one .cpp file per group of operations):
//   1. declare the request/reply records (json_fields, kJsonName) in a header of this folder;
//   2. declare the method in the marked section of the class below;
//   3. define it in its group's .cpp:
//        Result<Reply> ApiClient::do_thing(const Request& req) const {
//          std::string address = url("/api/sync/thing");
//          support::log::debug(kLogTarget, "Doing thing");
//          KELVO_TRY_ASSIGN(Reply reply, (auth_request<Reply>(Method::Post, address, req)));
//          support::log::info(kLogTarget, "Did thing");
//          return reply;
//        }
//   4. add the .cpp to SOURCES in api/CMakeLists.txt.
//
// Threads: every method may be called from any thread at any time; the client has no
// thread of its own. Locks (in the shared state, see client_state.h):
//   - `credentials_lock` (reader-writer) guards the signed-in account. It is never held
//     while a request is on the network, except by logout() (shared, for its one request).
//     File saves of the account happen under it, exclusively.
//   - `refresh_mutex` guards the one refresh in flight. Order: refresh_mutex, then
//     credentials_lock; never the other way round.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "api/chunk_manifest.h"
#include "api/http.h"
#include "api/limits.h"
#include "api/sync_records.h"
#include "api/upload.h"
#include "auth/credentials.h"
#include "auth/errors.h"
#include "auth/records.h"
#include "schema/project_context.h"
#include "structure/project_structure.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/http_status.h"
#include "support/json.h"

namespace kelvo_client::api::client {

inline constexpr std::string_view kLogTarget = "kelvo_client::api::client";

// Payload of a "Request failed: {status} - {text}" error: callers that must tell one refusal
// from another (a stale base version is refused with 409) read the status from here, never
// from the text.
struct RequestFailed {
  int status = 0;
};

// Payload of a refused project structure push (409): `base_version` is no longer the
// service's current version, so the push can only succeed after the service's copy is taken.
// Its text is the one of any refused request ("Request failed: 409 Conflict - ...").
struct StaleBase {
  std::int64_t base_version = 0;
};

struct ApiClientOptions {
  std::shared_ptr<support::Clock> clock;      // the system clock when null
  std::chrono::milliseconds timeout{30'000};  // per exchange
};

// Body of POST /api/auth/refresh.
struct RefreshRequest {
  std::string refresh_token;
  static constexpr std::string_view kJsonName = "RefreshRequest";
  static constexpr auto json_fields() {
    return std::tuple{support::json::required("refreshToken", &RefreshRequest::refresh_token)};
  }
};

// Body of sign-in and sign-up.
struct LoginRequest {
  std::string email;
  std::string password;
  static constexpr std::string_view kJsonName = "LoginRequest";
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::tuple{j::required("email", &LoginRequest::email), j::required("password", &LoginRequest::password)};
  }
};

// Reply of GET /api/status (the envelope's data when signed in, the bare body otherwise).
struct StatusResponse {
  std::optional<std::string> user_id;
  bool connected = false;
  std::optional<std::string> subdomain;
  static constexpr std::string_view kJsonName = "StatusResponse";
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::tuple{j::optional("user_id", &StatusResponse::user_id),
                      j::required("connected", &StatusResponse::connected),
                      j::optional("subdomain", &StatusResponse::subdomain)};
  }
  friend bool operator==(const StatusResponse&, const StatusResponse&) = default;
};

struct SubdomainClaimRequest {
  std::string subdomain;
  static constexpr std::string_view kJsonName = "SubdomainClaimRequest";
  static constexpr auto json_fields() {
    return std::tuple{support::json::required("subdomain", &SubdomainClaimRequest::subdomain)};
  }
};

struct SubdomainClaimResponse {
  std::string subdomain;
  std::string url;
  static constexpr std::string_view kJsonName = "SubdomainClaimResponse";
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::tuple{j::required("subdomain", &SubdomainClaimResponse::subdomain),
                      j::required("url", &SubdomainClaimResponse::url)};
  }
  friend bool operator==(const SubdomainClaimResponse&, const SubdomainClaimResponse&) = default;
};

struct CustomDomainClaimRequest {
  std::string domain;
  static constexpr std::string_view kJsonName = "CustomDomainClaimRequest";
  static constexpr auto json_fields() {
    return std::tuple{support::json::required("domain", &CustomDomainClaimRequest::domain)};
  }
};

// Payload of POST /api/sync/claim-custom-domain and the result of both custom-domain
// operations; written for the interface with every key present (null for none).
struct CustomDomainInfo {
  std::optional<std::string> domain;
  std::optional<std::string> status;
  std::optional<std::string> url;
  std::string cname_target;
  static constexpr std::string_view kJsonName = "CustomDomainInfo";
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::tuple{j::optional("domain", &CustomDomainInfo::domain),
                      j::optional("status", &CustomDomainInfo::status), j::optional("url", &CustomDomainInfo::url),
                      j::required("cname_target", &CustomDomainInfo::cname_target)};
  }
  friend bool operator==(const CustomDomainInfo&, const CustomDomainInfo&) = default;
};

class ApiClient {
 public:
  // ApiClient::create() - builds the HTTP client ("Failed to create HTTP client" over its
  // error) and loads the credentials file (a missing file: signed out; a file that cannot
  // be read or parsed: its load error, no fallback). Every trailing "/" of the base
  // address is removed; it is not validated otherwise.
  static support::Result<ApiClient> create(std::string_view base_url, std::filesystem::path credentials_path,
                                           ApiClientOptions options = {});

  const std::string& base_url() const { return base_url_; }
  const std::filesystem::path& credentials_path() const { return credentials_path_; }
  // The request address of an endpoint path ("/api/...").
  std::string url(std::string_view path) const { return base_url_ + std::string(path); }

  // ---- Sign-in state and tokens (client.cpp) ---------------------------------------------

  bool is_authenticated() const;

  // ApiClient::get_access_token() - the stored access token, refreshed first when it
  // expires within 60 seconds. "Not authenticated" when signed out (also when a sign-out
  // happened during the refresh); the refresh's error otherwise.
  support::Result<std::string> get_access_token() const;

  // ApiClient::refresh_token() - exchanges the stored refresh token for a new pair.
  //   - "Not authenticated" when signed out, without a request;
  //   - the HTTP client's error, or "error decoding response body", tokens unchanged;
  //   - AuthErrorKind::Server ("Server error: …") for "success" false or another status;
  //   - 401/403/410: the credentials file is deleted, the account cleared, FatalAuthError.
  // A new pair that cannot be saved is kept in memory with a warning (the refresh succeeds)
  // and saved again after the next successful authenticated request.
  // NOTE: concurrent refreshes of one refresh token share one request and its outcome, and
  // a reply only installs (or clears) when the stored refresh token is still the one sent,
  // so a rotating service never sees a refresh token twice and a sign-in made meanwhile is
  // never overwritten.
  support::Status refresh_token() const;

  // ApiClient::auth_request() - the authenticated request path. `url` is a full address
  // (see url()); `body` is written as compact JSON with "Content-Type: application/json".
  // Errors: those of get_access_token() and refresh_token() unchanged; the HTTP client's
  // send error; FatalAuthError when a request is still refused (401/403) after a refresh
  // (credentials stay); "error decoding response body" over the reader's error for a 2xx
  // body that is not an envelope of Payload; "API error: {}" for "success" false;
  // "Request failed: {status} - {body text}" for any other status.
  template <class Payload>
  support::Result<Payload> auth_request(Method method, const std::string& url) const;
  template <class Payload, class Body>
  support::Result<Payload> auth_request(Method method, const std::string& url, const Body& body) const;

  // ---- Account and identity (account.cpp) ------------------------------------------------

  // ApiClient::login() - signs in; saves and installs the new account, then restores its
  // claimed subdomain (a failure of that lookup is only logged). Errors carry
  // AuthErrorKind: InvalidCredentials (401), Server ("success" false, other statuses).
  support::Result<auth::TokenPair> login(const std::string& email, const std::string& password) const;
  // ApiClient::signup() - creates the account and signs in with it. AuthErrorKind:
  // EmailExists (409), WeakPassword (400 whose "error" contains "password"), Server.
  support::Result<auth::TokenPair> signup(const std::string& email, const std::string& password) const;
  // ApiClient::logout() - tells the service (any outcome ignored), deletes the credentials
  // file and forgets the account. Fails only when the file cannot be deleted.
  support::Status logout() const;

  // The signed-in email, or none. No request.
  std::optional<std::string> current_user() const;
  // ApiClient::current_user_id() - the stored user id; when none, asked once from the
  // status endpoint and saved. "Not authenticated"; "Server did not return user_id. …".
  support::Result<std::string> current_user_id() const;
  // ApiClient::check_status() - GET /api/status: through auth_request when signed in, a
  // bare StatusResponse without token when signed out.
  support::Result<StatusResponse> check_status() const;

  // ---- Subdomain and custom domain (domains.cpp) -----------------------------------------

  struct SubdomainResponse {
    std::optional<std::string> subdomain;
    std::optional<std::string> url;
    static constexpr std::string_view kJsonName = "SubdomainResponse";
    static constexpr auto json_fields() {
      namespace j = support::json;
      return std::tuple{j::optional("subdomain", &SubdomainResponse::subdomain),
                        j::optional("url", &SubdomainResponse::url)};
    }
  };
  struct CustomDomainResponse {
    std::optional<std::string> domain;
    std::optional<std::string> status;
    std::optional<std::string> url;
    std::string cname_target;
    static constexpr std::string_view kJsonName = "CustomDomainResponse";
    static constexpr auto json_fields() {
      namespace j = support::json;
      return std::tuple{j::optional("domain", &CustomDomainResponse::domain),
                        j::optional("status", &CustomDomainResponse::status),
                        j::optional("url", &CustomDomainResponse::url),
                        j::required("cname_target", &CustomDomainResponse::cname_target)};
    }
  };

  // The account's subdomain as the service reports it; a reported one is cached in the
  // credentials (a failure to save that is only logged).
  support::Result<std::optional<std::string>> get_subdomain() const;
  // Claims a subdomain; the service's value is cached (a save failure is the error).
  support::Result<SubdomainClaimResponse> claim_subdomain(const std::string& subdomain) const;
  support::Result<CustomDomainInfo> get_custom_domain() const;
  support::Result<CustomDomainInfo> claim_custom_domain(const std::string& domain) const;
  // Cached values of the signed-in account; none when signed out. No request.
  std::optional<std::string> stored_subdomain() const;
  std::optional<std::string> stored_custom_domain() const;

  // ======== Sync endpoint operations ========================================================
  // Batch upload and presigned upload, remote deletion and file manifest, project
  // structure, build and publish, chunk manifest, page saves, page/component/plimb reads,
  // reverse map and source writing, bulk deletions: declared here, one .cpp per group
  // (sync_batch.cpp, sync_files.cpp, structure_ops.cpp, build_ops.cpp, pages.cpp,
  // sources.cpp, bulk_delete.cpp), each going through auth_request(); the presigned upload
  // has a streamed transfer of its own (api/upload.h).
  // ===========================================================================================

  // ---- Batch upload (sync_batch.cpp) -------------------------------------------------------

  // ApiClient::batch() - POST /api/sync/batch with the operations in the given order; the
  // reply is returned as read (results neither reordered nor matched). DEBUG "Batch
  // operation with {} ops". Errors: auth_request()'s, unchanged.
  support::Result<BatchResponse> batch(std::vector<BatchOp> operations) const;
  // ApiClient::upload_file() - the PUT of a file's bytes to a presigned address: streamed,
  // checked against the expected SHA-256 before its last bytes leave, stall limit instead
  // of the 30-second one. Behaviour and errors: api/upload.h.
  support::Status upload_file(std::string_view upload_url, const std::filesystem::path& file_path,
                              std::string_view hash, const UploadOptions& options = {}) const;

  // ---- Remote deletion and the file manifest (sync_files.cpp) -----------------------------

  // ApiClient::delete_file() - POST /api/sync/delete {"path": path}, the path unchanged.
  // DEBUG "Deleting file {}", INFO "Deleted: {}".
  support::Status delete_file(const std::string& path) const;
  // ApiClient::get_manifest() - one page; the cursor goes after "?cursor=" unencoded.
  // DEBUG "Fetching manifest".
  support::Result<ManifestResponse> get_manifest(const std::optional<std::string>& cursor) const;
  // ApiClient::get_full_manifest() - every page's entries in order, or the first error.
  // INFO "Fetched manifest with {} files". A truncated page without a cursor fails with
  // "Manifest page {n} is truncated but has no cursor", a cursor seen before with
  // "Manifest page {n} repeats a cursor of an earlier page", more than kMaxManifestPages
  // pages with "Manifest has more than 10000 pages" and more than kMaxManifestEntries
  // entries with "Manifest has more than 1000000 entries" (api/limits.h): never an endless
  // loop, never an unbounded list.
  support::Result<std::vector<ManifestEntry>> get_full_manifest() const;

  // ---- Project structure (structure_ops.cpp) ----------------------------------------------

  // DEBUG "Fetching project structure", INFO "Fetched project structure (version {})".
  support::Result<ProjectStructureResponse> get_project_structure() const;
  // PUT with a copy of `structure` and `base_version`; a stale base comes back as
  // "Request failed: 409 Conflict - …" carrying StaleBase. DEBUG "Updating project structure (base version
  // {})", INFO "Updated project structure (new version {})".
  support::Result<ProjectStructureResponse> update_project_structure(const structure::ProjectStructure& structure,
                                                                     std::int64_t base_version) const;

  // ---- Build, publish and the chunk manifest (build_ops.cpp) -------------------------------

  // The job id. INFO "Triggering build", INFO "Build job enqueued: {}".
  support::Result<std::string> trigger_vornel(const schema::ProjectContext& context) const;
  // POST without a body. INFO "Publishing latest build", INFO "Publish completed: {} files
  // (deleted {})".
  support::Result<PublishResponse> publish() const;
  // DEBUG "Fetching chunk manifest", INFO "Fetched chunk manifest with {} chunks".
  support::Result<ChunkManifest> get_chunk_manifest() const;

  // ---- Pages, components and the plimb configuration (pages.cpp) ---------------------------

  // The path travels in the JSON body, unencoded; the reply is read and dropped.
  support::Status save_html_page(const std::string& path, const std::string& html) const;
  support::Status save_site_page(const std::string& path, const std::string& html) const;
  // The path travels percent-encoded after "?path=" (api/query.h); logs show it as given.
  support::Result<std::string> get_html_page(const std::string& path) const;
  support::Result<std::string> get_site_page(const std::string& path) const;
  support::Result<std::string> get_component(const std::string& path) const;
  support::Result<std::string> get_plimb_config() const;
  support::Result<std::vector<PlimbPageEntry>> get_html_pages() const;
  support::Result<std::vector<ComponentEntry>> get_components() const;

  // ---- Reverse mapping and source writing (sources.cpp) -----------------------------------

  support::Result<ReverseMapResponse> reverse_map_html(const std::string& output_path, const std::string& html) const;
  // "expectedHash" is sent only when given.
  support::Status write_source_file(const std::string& path, const std::string& content,
                                    const std::optional<std::string>& expected_hash) const;

  // ---- Bulk deletions (bulk_delete.cpp): POST without a body, the count deleted -----------

  support::Result<std::uint64_t> delete_all_components() const;
  support::Result<std::uint64_t> delete_all_site_pages() const;
  support::Result<std::uint64_t> delete_all_plimb_pages() const;
  support::Result<std::uint64_t> delete_baseline() const;

 private:
  // Connections to upload hosts, shared by every copy like the API's own pool.
  std::shared_ptr<UploadConnections> upload_connections_ = UploadConnections::create();

 public:
  struct Shared;  // the state shared by copies (client_state.h)

 private:
  ApiClient(std::shared_ptr<Shared> shared, std::string base_url, std::filesystem::path credentials_path);

  // The pooled HTTP client, for requests outside auth_request (sign-in, presigned uploads).
  const HttpClient& http() const;
  const support::Clock& clock() const;

  // The request path without its envelope: the final reply after the optional refresh
  // and resend (401/403 after a refresh already turned into FatalAuthError).
  support::Result<HttpReply> send_authenticated(Method method, const std::string& url,
                                                const std::optional<std::string>& json_body) const;
  // Sends with the given bearer token (and JSON body when given).
  support::Result<HttpReply> send_with_token(Method method, const std::string& url,
                                             const std::optional<std::string>& json_body,
                                             const std::string& token) const;
  // Refreshes unless the stored access token is no longer `seen_access_token` (someone
  // refreshed or signed in meanwhile); joins a refresh of the same refresh token in flight.
  support::Status refresh_unless_replaced(const std::optional<std::string>& seen_access_token) const;
  support::Status perform_refresh(const std::string& sent_refresh_token) const;
  // Logs `warning`, deletes the file and clears the account: the refresh token was refused.
  support::Status clear_rejected(const std::string& sent_refresh_token, const std::string& warning) const;
  // Saves the account whose last refresh could not be saved; a failure only warns again.
  void save_pending_credentials() const;

  // Installs (saving first, under the exclusive lock) the account of a sign-in or sign-up.
  support::Status install_credentials(const auth::StoredCredentials& record) const;
  // Sign-in and sign-up share everything but their status tables.
  enum class AuthFlow : std::uint8_t { Login, Signup };
  support::Result<auth::TokenPair> authenticate(AuthFlow flow, const std::string& email,
                                                const std::string& password) const;

  std::shared_ptr<Shared> shared_;
  std::string base_url_;
  std::filesystem::path credentials_path_;
};

// ---- auth_request: the reply envelope ------------------------------------------------------

namespace detail {

// "error decoding response body" over its cause.
support::Error decode_error(support::Error cause);
// "Request failed: {status} - {text}" for a non-2xx reply.
support::Error request_failed(const HttpReply& reply);
// The same text for a structure push refused for its stale base, with StaleBase.
support::Error stale_base(const HttpReply& reply, std::int64_t base_version);
// "API error: {error or Unknown error}".
support::Error api_error(const std::optional<std::string>& error);

// A reply's list beyond its limit (support::json::ListTooLong) named in the caller's words:
// "{what} has more than {limit} entries", over the decoding error. Other results pass.
template <class T>
support::Result<T> name_list_limit(support::Result<T> result, std::string_view what) {
  if (result) return result;
  if (const auto* too_long = result.error().template find<support::json::ListTooLong>()) {
    std::string text = fmt::format("{} has more than {} entries", what, too_long->limit);
    return std::move(result.error()).context(std::move(text));
  }
  return result;
}

template <class Payload>
support::Result<Payload> unwrap_envelope(const HttpReply& reply) {
  if (!reply.is_success()) return request_failed(reply);
  if (reply.body_error) return decode_error(*reply.body_error);
  auto envelope = support::json::from_str<auth::ApiResponse<Payload>>(reply.body);
  if (!envelope) return decode_error(std::move(envelope.error()));
  if (!envelope->success) return api_error(envelope->error);
  return std::move(envelope->data);
}

}  // namespace detail

template <class Payload>
support::Result<Payload> ApiClient::auth_request(Method method, const std::string& url) const {
  KELVO_TRY_ASSIGN(HttpReply reply, send_authenticated(method, url, std::nullopt));
  return detail::unwrap_envelope<Payload>(reply);
}

template <class Payload, class Body>
support::Result<Payload> ApiClient::auth_request(Method method, const std::string& url, const Body& body) const {
  // Written once; the resend after a refresh carries the same bytes.
  KELVO_TRY_ASSIGN(std::string json, support::json::to_string(body));
  KELVO_TRY_ASSIGN(HttpReply reply, send_authenticated(method, url, std::optional<std::string>(std::move(json))));
  return detail::unwrap_envelope<Payload>(reply);
}

}  // namespace kelvo_client::api::client
