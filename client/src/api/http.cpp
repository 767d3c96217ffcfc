#include "api/http.h"

#include <curl/curl.h>
#include <iconv.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "api/curl.h"
#include "support/ascii.h"
#include "support/utf8.h"

namespace kelvo_client::api::client {

using detail::EasyHandle;
using detail::global_init;
using detail::HeaderList;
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

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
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

// ---- the pooled client ---------------------------------------------------------------------

struct HttpClient::Impl {
  HttpOptions options;
  std::unique_ptr<detail::SharedConnections> share;
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpOptions options) {
  if (CURLcode rc = global_init(); rc != CURLE_OK) return Error(curl_easy_strerror(rc));
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  KELVO_TRY_ASSIGN(impl->share, detail::SharedConnections::create());
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

Result<HttpReply> HttpClient::send(const HttpRequest& request) const {
  EasyHandle easy(curl_easy_init());
  if (!easy) return Error("error sending request: libcurl handle could not be created");
  CURL* h = easy.get();

  HttpReply reply;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  HeaderList headers;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (ascii_iequals(name, "Content-Type")) has_content_type = true;
    if (!headers.append(name + ": " + value)) return Error("error sending request: out of memory");
  }
  // "Name:" with no value removes a header libcurl would add on its own.
  bool ok_headers = headers.append("Expect:") && headers.append("Accept:");
  if (!has_content_type) ok_headers = ok_headers && headers.append("Content-Type:");
  if (!ok_headers) return Error("error sending request: out of memory");

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_SHARE, impl_->share->get());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->options.timeout.count()));
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_ERRORBUFFER, errbuf.data());
  set(CURLOPT_WRITEFUNCTION, &collect_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&reply.body));
  set(CURLOPT_HTTPHEADER, headers.get());
  static const std::string kEmpty;
  const std::string& body = request.body ? *request.body : kEmpty;
  switch (request.method) {
    case Method::Get:
      set(CURLOPT_HTTPGET, 1L);
      break;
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
  if (rc != CURLE_OK) return Error(fmt::format("error sending request: {}", curl_easy_strerror(rc)));

  rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  auto describe = [&] { return errbuf[0] != '\0' ? std::string(errbuf.data()) : std::string(curl_easy_strerror(rc)); };
  if (rc != CURLE_OK && status == 0) return Error(fmt::format("error sending request: {}", describe()));
  reply.status = static_cast<int>(status);
  char* content_type = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type != nullptr) {
    reply.content_type = content_type;
  }
  if (rc != CURLE_OK) reply.body_error = Error(fmt::format("error reading response body: {}", describe()));
  return reply;
}

}  // namespace kelvo_client::api::client
