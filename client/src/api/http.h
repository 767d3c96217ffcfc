// api/http.h - the pooled HTTP client under the API client (libcurl).
//
//   KELVO_TRY_ASSIGN(auto http, HttpClient::create({}));
//   KELVO_TRY_ASSIGN(HttpReply reply, http->send({Method::Get, url, {{"Authorization", "Bearer " + t}}}));
//
// One share handle pools connections, DNS answers and TLS sessions for every request of
// every copy of the API client. Each request has one total time limit (default 30 s, from
// connecting until the body is read, redirects included) and a cap on the reply body.
// HTTP/1.1 and HTTP/2, proxies taken from the environment (http_proxy, https_proxy,
// no_proxy). Only http and https are spoken. Redirects are followed only to the same
// scheme, host and port: a sign-in or refresh body (password, refresh token) must never
// reach another host, and an address from the service must never reach a local file.
//
// Headers: exactly those the caller passes, plus what HTTP itself needs (Host, Content-
// Length). libcurl's own "Accept", "Expect: 100-continue" and its automatic form
// Content-Type are suppressed.
//
// Thread-safe: send() may run on any number of threads at once.
//
// A loop whose stop must not wait for a slow reply puts its stop token in a StopScope
// around its requests: every request of that thread (a token refresh on the way included)
// then ends as soon as the stop is asked for.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"

namespace kelvo_client::api::client {

enum class Method : std::uint8_t { Get, Post, Put };

std::string_view method_name(Method method);

struct HttpRequest {
  Method method = Method::Get;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as is; POST and PUT without one send an empty body.
  std::optional<std::string> body;
};

struct HttpReply {
  int status = 0;
  std::string content_type;  // the reply's Content-Type, empty when none
  std::string body;          // the bytes as received
  // Set when the status arrived but the body could not be read whole (cut connection,
  // time limit); `body` then holds what arrived.
  std::optional<support::Error> body_error;

  bool is_success() const { return status >= 200 && status <= 299; }
  // The body decoded by the charset its content type names (UTF-8 when none), malformed
  // bytes replaced by U+FFFD; empty when the body could not be read.
  std::string text() const;
};

// Payload of a send() failure after the request went out whole or in part and before any
// reply status came back (time limit, connection cut): the service may have acted on it,
// and may still be acting on it. A request that never left (no connection) has none.
struct RequestUnanswered {};

// Decodes bytes of the named charset into UTF-8, replacing what does not decode.
std::string decode_text(std::string_view bytes, std::string_view content_type);

// Generous for the largest pages and manifest pages; a reply beyond it is hostile.
inline constexpr std::uint64_t kMaxReplyBodyBytes = 256ULL * 1024 * 1024;

struct HttpOptions {
  std::chrono::milliseconds timeout{30'000};
  std::uint64_t max_body_bytes = kMaxReplyBodyBytes;
};

// StopScope - while one lives, a stop request on `stop` ends the requests of the thread
// that made it: one in flight ends at once, none is sent afterwards; each fails with
// "error sending request: request stopped". The innermost scope of a thread counts.
class StopScope {
 public:
  explicit StopScope(std::stop_token stop);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  std::stop_token outer_;
};

class HttpClient {
 public:
  // Fails when libcurl cannot be initialised.
  static support::Result<std::shared_ptr<HttpClient>> create(HttpOptions options);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // HttpClient::send() - one request, following redirects within the same origin (at most
  // 10). 301/302 of a POST and every 303 go on as a GET without body, as browsers do. Fails
  // with "error sending request: …" when no reply status arrived (no connection, TLS, time
  // limit, bad address, refused protocol), and with "error sending request: redirect to
  // another host refused" (also another scheme or port). A body over the cap or the time
  // limit leaves the reply with `body_error` "error reading response body: …". A failure
  // after the request was sent carries RequestUnanswered. A stop of
  // the thread's StopScope fails it with "error sending request: request stopped". The
  // error never names the address, which may be a presigned one.
  support::Result<HttpReply> send(const HttpRequest& request) const;

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo_client::api::client
