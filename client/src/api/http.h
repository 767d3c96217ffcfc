// api/http.h - the pooled HTTP client under the API client (libcurl).
//
//   KELVO_TRY_ASSIGN(auto http, HttpClient::create({}));
//   KELVO_TRY_ASSIGN(HttpReply reply, http->send({Method::Get, url, {{"Authorization", "Bearer " + t}}}));
//
// One share handle pools connections, DNS answers and TLS sessions for every request of
// every copy of the API client. Each exchange has one total time limit (default 30 s, from
// connecting until the body is read). HTTP/1.1 and HTTP/2, redirects followed, proxies
// taken from the environment (http_proxy, https_proxy, no_proxy). Only http and https are
// spoken, also on redirects: an address from the service must never reach a local file.
//
// Headers: exactly those the caller passes, plus what HTTP itself needs (Host, Content-
// Length). libcurl's own "Accept", "Expect: 100-continue" and its automatic form
// Content-Type are suppressed.
//
// Thread-safe: send() may run on any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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

// Decodes bytes of the named charset into UTF-8, replacing what does not decode.
std::string decode_text(std::string_view bytes, std::string_view content_type);

struct HttpOptions {
  std::chrono::milliseconds timeout{30'000};
};

class HttpClient {
 public:
  // Fails when libcurl cannot be initialised.
  static support::Result<std::shared_ptr<HttpClient>> create(HttpOptions options);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // HttpClient::send() - one exchange. Fails with "error sending request: …" when no reply
  // status arrived (no connection, TLS, time limit, bad address, refused protocol). The
  // error never names the address, which may be a presigned one.
  support::Result<HttpReply> send(const HttpRequest& request) const;

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo_client::api::client
