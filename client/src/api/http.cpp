#include "api/http.h"

#include <curl/curl.h>
#include <iconv.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <cerrno>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "net/curl.h"
#include "support/ascii.h"
#include "support/utf8.h"

namespace kelvo_client::api::client {

using net::EasyHandle;
using net::global_init;
using net::HeaderList;
using support::ascii_iequals;
using support::Error;
using support::Result;

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
  }
  return "GET";
}

namespace {

// The reply body, cut off at a cap.
struct BodySink {
  std::string* body;
  std::uint64_t cap;
  bool over_cap = false;
  CURL* handle = nullptr;
  bool sized = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto& sink = *static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (n > sink.cap - sink.body->size()) {
    sink.over_cap = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  if (!sink.sized) {
    sink.sized = true;
    // A body of known length gets its buffer once: grown by doubling, a large page would be
    // held twice for a moment, and the allocator would keep pieces of it.
    curl_off_t length = -1;
    if (curl_easy_getinfo(sink.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
        static_cast<std::uint64_t>(length) <= sink.cap) {
      sink.body->reserve(static_cast<std::size_t>(length));
    }
  }
  sink.body->append(data, n);
  return n;
}

constexpr int kMaxRedirects = 10;

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;  // the scheme's default filled in
};

// None when the address does not parse.
std::optional<Origin> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{std::move(*scheme), std::move(*host), std::move(*port)};
}

// Same scheme (so never https to http), host and port.
bool same_origin(const std::string& from, const std::string& to) {
  auto a = origin_of(from);
  auto b = origin_of(to);
  return a && b && ascii_iequals(a->scheme, b->scheme) && ascii_iequals(a->host, b->host) && a->port == b->port;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The charset parameter of a content type, or "" when it names none.
std::string charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && ascii_iequals(trim(param.substr(0, eq)), "charset")) {
      std::string_view value = trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    pos = next == std::string_view::npos ? std::string_view::npos : pos + 1 + next;
  }
  return {};
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct IconvHandle {
  iconv_t cd;
  explicit IconvHandle(iconv_t c) : cd(c) {}
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  ~IconvHandle() {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
};

std::optional<std::string> iconv_lossy(std::string_view bytes, const std::string& charset) {
  IconvHandle h(iconv_open("UTF-8", charset.c_str()));
  if (h.cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::string input(bytes);
  char* in = input.data();
  size_t in_left = input.size();
  std::array<char, 4096> buf{};
  while (in_left > 0) {
    char* o = buf.data();
    size_t o_left = buf.size();
    size_t rc = iconv(h.cd, &in, &in_left, &o, &o_left);
    out.append(buf.data(), buf.size() - o_left);
    if (rc != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL: one undecodable byte becomes one replacement character.
    out += kReplacement;
    ++in;
    --in_left;
    iconv(h.cd, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

}  // namespace

std::string decode_text(std::string_view bytes, std::string_view content_type) {
  std::string charset = charset_of(content_type);
  if (charset.empty() || ascii_iequals(charset, "utf-8") || ascii_iequals(charset, "utf8")) {
    return support::utf8::to_lossy(bytes);
  }
  if (auto converted = iconv_lossy(bytes, charset)) return std::move(*converted);
  // An unknown charset is read as UTF-8 rather than failing the whole message.
  return support::utf8::to_lossy(bytes);
}

std::string HttpReply::text() const {
  if (body_error) return {};
  return decode_text(body, content_type);
}

// ---- stopping a thread's requests ----------------------------------------------------------

namespace {

thread_local std::stop_token thread_stop;

constexpr std::string_view kStopped = "error sending request: request stopped";

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// How a transfer ended: libcurl's outcome, or a stop, or a failure of the multi handle.
struct TransferEnd {
  CURLcode code = CURLE_OK;
  bool stopped = false;
  std::optional<std::string> multi_error;
};

// Runs the transfer. With a stop that may come, the transfer runs in a multi handle of its
// own whose wait the stop wakes: libcurl's own progress check comes only once a second.
TransferEnd run_transfer(CURL* h, const std::stop_token& stop) {
  if (!stop.stop_possible()) return {.code = curl_easy_perform(h), .stopped = false, .multi_error = std::nullopt};
  MultiHandle multi(curl_multi_init());
  if (!multi) return {.code = CURLE_OUT_OF_MEMORY, .stopped = false, .multi_error = std::nullopt};
  if (CURLMcode mc = curl_multi_add_handle(multi.get(), h); mc != CURLM_OK) {
    return {.code = CURLE_OK, .stopped = false, .multi_error = curl_multi_strerror(mc)};
  }
  TransferEnd end;
  {
    std::stop_callback wake(stop, [&multi] { curl_multi_wakeup(multi.get()); });
    for (int running = 1; running > 0;) {
      if (stop.stop_requested()) {
        end.stopped = true;
        break;
      }
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc == CURLM_OK && running > 0) mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        end.multi_error = curl_multi_strerror(mc);
        break;
      }
    }
  }
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == h) end.code = message->data.result;
  }
  curl_multi_remove_handle(multi.get(), h);
  return end;
}

}  // namespace

StopScope::StopScope(std::stop_token stop) : outer_(std::exchange(thread_stop, std::move(stop))) {}
StopScope::~StopScope() { thread_stop = std::move(outer_); }

// ---- the pooled client ---------------------------------------------------------------------

namespace {

// One exchange, redirects not followed; `redirect_url` is where a 3xx pointed.
struct Exchange {
  HttpReply reply;
  std::optional<std::string> redirect_url;
};

// The request's own headers, then the blank ones that remove headers libcurl would add.
support::Status append_request_headers(HeaderList& headers,
                                       const std::vector<std::pair<std::string, std::string>>& own) {
  bool has_content_type = false;
  for (const auto& [name, value] : own) {
    // Values come from outside (tokens of a reply, the credentials file): a CR LF in one
    // would add a header of someone else's choosing. The value itself is never named.
    if (!support::is_visible_ascii(name) || name.find(':') != std::string::npos ||
        !support::is_header_value_text(value)) {
      return Error(fmt::format("error sending request: header {} holds a character that is not visible ASCII",
                               support::is_visible_ascii(name) ? name : std::string("name")));
    }
    if (ascii_iequals(name, "Content-Type")) has_content_type = true;
    if (!headers.append(name + ": " + value)) return Error("error sending request: out of memory");
  }
  // "Name:" with no value removes a header libcurl would add on its own.
  bool ok_headers = headers.append("Expect:") && headers.append("Accept:");
  if (!has_content_type) ok_headers = ok_headers && headers.append("Content-Type:");
  if (!ok_headers) return Error("error sending request: out of memory");
  return {};
}

// One exchange within `time_left`, redirects not followed, the reply's body into `sink`. The
// first failing option's code.
CURLcode set_request_options(CURL* h, const HttpRequest& request, CURLSH* share, std::chrono::milliseconds time_left,
                             const HeaderList& headers, char* errbuf, BodySink& sink) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_SHARE, share);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(time_left.count()));
  if (rc == CURLE_OK) {
    rc = net::restrict_transport(h, {.schemes = net::Schemes::HttpAndHttps, .ca_file = std::nullopt});
  }
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_WRITEFUNCTION, &collect_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  set(CURLOPT_HTTPHEADER, headers.get());
  static const std::string kEmpty;
  // libcurl does not copy POSTFIELDS: the request outlives the transfer.
  const std::string& body = request.body ? *request.body : kEmpty;
  switch (request.method) {
    case Method::Get: set(CURLOPT_HTTPGET, 1L); break;
    case Method::Post:
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      set(CURLOPT_POSTFIELDS, body.data());
      break;
    case Method::Put:
      set(CURLOPT_POST, 1L);
      set(CURLOPT_CUSTOMREQUEST, "PUT");
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      set(CURLOPT_POSTFIELDS, body.data());
      break;
  }
  return rc;
}

// The finished transfer's status, content type and body outcome into `reply`. No status at
// all fails the exchange (RequestUnanswered once the request left); a reply whose body broke
// off or passed the cap keeps its status with a body error.
support::Status read_reply(CURL* h, CURLcode rc, const char* errbuf, const BodySink& sink, HttpReply& reply) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  auto describe = [&] { return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)); };
  if (rc != CURLE_OK && status == 0) {
    std::string message = fmt::format("error sending request: {}", describe());
    long sent = 0;
    if (curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent > 0) {
      return Error::with_payload(std::move(message), RequestUnanswered{});
    }
    return Error(std::move(message));
  }
  reply.status = static_cast<int>(status);
  char* content_type = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type != nullptr) {
    reply.content_type = content_type;
  }
  if (sink.over_cap) {
    reply.body_error = Error(fmt::format("error reading response body: reply body larger than {} bytes", sink.cap));
  } else if (rc != CURLE_OK) {
    reply.body_error = Error(fmt::format("error reading response body: {}", describe()));
  }
  return {};
}

}  // namespace

struct HttpClient::Impl {
  HttpOptions options;
  std::unique_ptr<net::SharedConnections> share;

  Result<Exchange> perform(const HttpRequest& request, std::chrono::milliseconds time_left) const;
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpOptions options) {
  if (CURLcode rc = global_init(); rc != CURLE_OK) return Error(curl_easy_strerror(rc));
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  KELVO_TRY_ASSIGN(impl->share, net::SharedConnections::create());
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

Result<HttpReply> HttpClient::send(const HttpRequest& request) const {
  const auto deadline = std::chrono::steady_clock::now() + impl_->options.timeout;
  HttpRequest current = request;
  for (int redirects = 0;; ++redirects) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return Error("error sending request: operation timed out");
    if (thread_stop.stop_requested()) return Error(std::string(kStopped));
    KELVO_TRY_ASSIGN(Exchange exchange, impl_->perform(current, left));
    if (!exchange.redirect_url || !is_redirect(exchange.reply.status)) return std::move(exchange.reply);
    if (redirects == kMaxRedirects) return Error("error sending request: too many redirects");
    // Only the origin the caller chose may see the body and the headers.
    if (!same_origin(current.url, *exchange.redirect_url)) {
      return Error("error sending request: redirect to another host refused");
    }
    current.url = std::move(*exchange.redirect_url);
    const int status = exchange.reply.status;
    if (status == 303 || ((status == 301 || status == 302) && current.method == Method::Post)) {
      current.method = Method::Get;
      current.body.reset();
    }
  }
}

Result<Exchange> HttpClient::Impl::perform(const HttpRequest& request, std::chrono::milliseconds time_left) const {
  EasyHandle easy(curl_easy_init());
  if (!easy) return Error("error sending request: libcurl handle could not be created");
  CURL* h = easy.get();

  Exchange exchange;
  BodySink sink{&exchange.reply.body, options.max_body_bytes};
  sink.handle = h;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  HeaderList headers;
  KELVO_TRY(append_request_headers(headers, request.headers));
  if (CURLcode rc = set_request_options(h, request, share->get(), time_left, headers, errbuf.data(), sink);
      rc != CURLE_OK) {
    return Error(fmt::format("error sending request: {}", curl_easy_strerror(rc)));
  }

  const TransferEnd end = run_transfer(h, thread_stop);
  if (end.stopped) return Error(std::string(kStopped));
  if (end.multi_error) return Error(fmt::format("error sending request: {}", *end.multi_error));
  KELVO_TRY(read_reply(h, end.code, errbuf.data(), sink, exchange.reply));
  char* location = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    exchange.redirect_url = location;
  }
  return exchange;
}

}  // namespace kelvo_client::api::client
