#include "api/upload.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "net/curl.h"
#include "api/http.h"
#include "support/ascii.h"
#include "support/debug.h"
#include "support/files.h"
#include "support/hex.h"
#include "support/http_status.h"
#include "support/log.h"

namespace kelvo_client::api::client {

using net::EasyHandle;
using net::global_init;
using net::HeaderList;
using support::Error;
using support::Status;

namespace {

constexpr std::string_view kTarget = "kelvo_client::api::client";

// ---- RAII owners ---------------------------------------------------------------------------

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

bool has_http_scheme(std::string_view url) {
  return support::ascii_istarts_with(url, "http://") || support::ascii_istarts_with(url, "https://");
}

// The pieces of a presigned address that carry its permission, longest first: the address,
// its path with the query, and each path segment or query value of 16 characters or more (a
// signature, a credential, a secret name).
std::vector<std::string_view> secret_parts(std::string_view url) {
  std::vector<std::string_view> parts{url};
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return parts;
  std::size_t path = url.find('/', scheme + 3);
  if (path == std::string_view::npos || path + 1 >= url.size()) return parts;
  std::string_view rest = url.substr(path);
  parts.push_back(rest);
  rest = rest.substr(0, rest.find('#'));
  constexpr std::size_t kSecretSize = 16;
  for (std::size_t pos = 0; pos < rest.size();) {
    std::size_t end = rest.find_first_of("/?&", pos + 1);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view piece = rest.substr(pos + 1, end - pos - 1);
    if (std::size_t eq = piece.find('='); eq != std::string_view::npos && rest[pos] != '/') piece.remove_prefix(eq + 1);
    if (piece.size() >= kSecretSize) parts.push_back(piece);
    pos = end;
  }
  std::stable_sort(parts.begin(), parts.end(), [](auto a, auto b) { return a.size() > b.size(); });
  return parts;
}

// The text with the address's secret parts blanked out. libcurl's texts name hosts, not
// paths, and a refusal's body may echo the address or its signature (a signature mismatch
// reply names the one it was given): neither reaches an error text or a log line.
std::string scrub(std::string text, std::string_view url) {
  constexpr std::string_view kBlank = "<upload address>";
  for (std::string_view needle : secret_parts(url)) {
    if (needle.empty()) continue;
    for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos)) {
      text.replace(pos, needle.size(), kBlank);
      pos += kBlank.size();
    }
  }
  return text;
}

// What the read callback does: stream the file, hash it, and hold back the last bytes
// until the whole content has proved to be the expected one.
struct Transfer {
  int fd = -1;
  std::uint64_t size = 0;  // as the file was when opened; also the announced Content-Length
  std::uint64_t sent = 0;
  EVP_MD_CTX* digest = nullptr;
  std::string expected_sha256;
  std::optional<Error> failure;  // set by a callback that aborts

  // Progress, for the stall limit.
  std::chrono::milliseconds stall_limit{};
  std::chrono::steady_clock::time_point last_progress{};
  curl_off_t last_up = -1;
  curl_off_t last_down = -1;
  bool stalled = false;

  // The reply, for its limits.
  std::chrono::milliseconds reply_limit{};
  std::optional<std::chrono::steady_clock::time_point> body_sent_at;
  bool reply_late = false;
  std::string reply_body;
  bool reply_over_cap = false;

  const std::filesystem::path* path = nullptr;
};

Error read_failure(const std::filesystem::path& path, int err) {
  return support::os_error(err).context(fmt::format("Failed to read file {}", support::debug_path(path)));
}

Error content_changed(const std::filesystem::path& path) {
  return Error::with_payload(fmt::format("File changed since it was indexed: {}", support::debug_path(path)),
                             UploadContentChanged{});
}

// Reads up to `want` bytes; fewer only at the end of the file. -1 with errno on failure.
ssize_t read_full(int fd, char* buffer, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, buffer + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Once every announced byte is read: the file must end there and its bytes must hash to the
// expected digest (else the content changed since it was indexed).
Status check_whole_content(Transfer& t) {
  char extra = 0;
  ssize_t more = read_full(t.fd, &extra, 1);
  if (more < 0) return read_failure(*t.path, errno);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(t.digest, md.data(), &md_len);
  if (more > 0 || support::to_hex(std::span(md.data(), md_len)) != t.expected_sha256) return content_changed(*t.path);
  return {};
}

size_t read_body(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::uint64_t remaining = t.size - t.sent;
  if (remaining == 0) return 0;
  auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, size * count));
  ssize_t got = read_full(t.fd, buffer, want);
  if (got < 0) {
    t.failure = read_failure(*t.path, errno);
    return CURL_READFUNC_ABORT;
  }
  if (static_cast<std::size_t>(got) < want) {  // the file shrank
    t.failure = content_changed(*t.path);
    return CURL_READFUNC_ABORT;
  }
  EVP_DigestUpdate(t.digest, buffer, want);
  if (t.sent + want == t.size) {
    // The last bytes: they leave only when the whole file is what was announced.
    if (Status whole = check_whole_content(t); !whole) {
      t.failure = std::move(whole.error());
      return CURL_READFUNC_ABORT;
    }
  }
  t.sent += want;
  return want;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(user);
  auto now = std::chrono::steady_clock::now();
  if (static_cast<std::uint64_t>(ulnow) >= t.size && !t.body_sent_at) t.body_sent_at = now;
  if (t.body_sent_at && now - *t.body_sent_at >= t.reply_limit) {
    t.reply_late = true;
    return 1;
  }
  if (ulnow != t.last_up || dlnow != t.last_down) {
    t.last_up = ulnow;
    t.last_down = dlnow;
    t.last_progress = now;
    return 0;
  }
  if (now - t.last_progress < t.stall_limit) return 0;
  t.stalled = true;
  return 1;
}

size_t collect_reply(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (n > kMaxUploadReplyBytes - t.reply_body.size()) {
    t.reply_over_cap = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  t.reply_body.append(data, n);
  return n;
}

std::string seconds_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

// One PUT of the file's bytes through `t`'s callbacks, no redirects, the stall limit also as
// the connect limit; `share` (may be null) pools connections. The first failing option's code.
CURLcode set_upload_options(CURL* h, const std::string& url, CURLSH* share, const HeaderList& headers, char* errbuf,
                            const UploadOptions& options, Transfer& t) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
  };
  set(CURLOPT_URL, url.c_str());
  if (share != nullptr) set(CURLOPT_SHARE, share);
  set(CURLOPT_NOSIGNAL, 1L);
  if (rc == CURLE_OK) {
    rc = net::restrict_transport(h, {.schemes = net::Schemes::HttpAndHttps, .ca_file = std::nullopt});
  }
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.stall_limit.count()));
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_UPLOAD, 1L);
  set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.size));
  set(CURLOPT_READFUNCTION, &read_body);
  set(CURLOPT_READDATA, static_cast<void*>(&t));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &collect_reply);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_HTTPHEADER, headers.get());
  return rc;
}

// Why a callback ended the transfer, if one did: the file's own failure, a limit, the reply cap.
std::optional<Error> stopped_by_callback(Transfer& t, const UploadOptions& options) {
  if (t.failure) return std::move(*t.failure);
  if (t.stalled) {
    return Error(fmt::format("error sending request: no progress for {}", seconds_text(options.stall_limit)));
  }
  if (t.reply_late) {
    return Error(fmt::format("error sending request: no complete reply within {}", seconds_text(options.reply_limit)));
  }
  if (t.reply_over_cap) {
    return Error(fmt::format("error reading response body: reply body larger than {} bytes", kMaxUploadReplyBytes));
  }
  return std::nullopt;
}

// A reply outside 2xx: its status and, when the reply arrived whole, its text without the
// address's secret parts.
Error refused(CURL* h, CURLcode rc, int status, const std::string& reply_body, std::string_view url) {
  std::string text;
  if (rc == CURLE_OK) {
    char* content_type = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type);
    text = scrub(decode_text(reply_body, content_type != nullptr ? content_type : ""), url);
  }
  return Error::with_payload(fmt::format("File upload failed: {} - {}", support::status_text(status), text),
                             UploadFailed{status});
}

}  // namespace

// Null when the share handle could not be set up.
struct UploadConnections::Impl {
  std::unique_ptr<net::SharedConnections> share;
};

UploadConnections::UploadConnections() : impl_(std::make_unique<Impl>()) {}
UploadConnections::~UploadConnections() = default;

std::shared_ptr<UploadConnections> UploadConnections::create() {
  std::shared_ptr<UploadConnections> pool(new UploadConnections());
  if (global_init() != CURLE_OK) return pool;
  if (auto share = net::SharedConnections::create()) pool->impl_->share = std::move(*share);
  return pool;
}

Status upload_to_presigned(std::string_view upload_url, const std::filesystem::path& file_path, std::string_view hash,
                           const UploadOptions& options, const UploadConnections* connections) {
  support::log::debug(kTarget, "Uploading file {}", support::debug_path(file_path));

  if (!has_http_scheme(upload_url)) return Error("Upload address must be an http or https address");
  if (!support::is_header_value_text(hash))
    return Error("error sending request: invalid value for header x-amz-meta-sha256");

  auto opened = support::open_regular_file(file_path);
  if (!opened) {
    return std::move(opened.error()).context(fmt::format("Failed to read file {}", support::debug_path(file_path)));
  }
  const support::UniqueFd file = std::move(opened->fd);

  DigestContext digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return Error("error sending request: SHA-256 digest could not be set up");
  }

  Transfer t;
  t.fd = file.get();
  t.size = opened->size;
  t.digest = digest.get();
  t.expected_sha256 = options.expected_sha256 ? *options.expected_sha256 : std::string(hash);
  t.stall_limit = options.stall_limit;
  t.reply_limit = options.reply_limit;
  t.last_progress = std::chrono::steady_clock::now();
  t.path = &file_path;

  // An empty file has no last chunk to hold back: check it before anything is sent.
  if (t.size == 0) KELVO_TRY(check_whole_content(t));

  if (global_init() != CURLE_OK) return Error("error sending request: libcurl could not be initialised");
  EasyHandle easy(curl_easy_init());
  if (!easy) return Error("error sending request: libcurl handle could not be created");

  HeaderList headers;
  if (!headers.append("Content-Type: application/octet-stream") ||
      !headers.append(fmt::format("x-amz-meta-sha256: {}", hash)) || !headers.append("Expect:") ||
      !headers.append("Accept:")) {
    return Error("error sending request: out of memory");
  }

  std::array<char, CURL_ERROR_SIZE> errbuf{};
  const std::string url(upload_url);
  CURLSH* share = connections != nullptr && connections->impl().share ? connections->impl().share->get() : nullptr;
  if (CURLcode rc = set_upload_options(easy.get(), url, share, headers, errbuf.data(), options, t); rc != CURLE_OK) {
    return Error(fmt::format("error sending request: {}", curl_easy_strerror(rc)));
  }

  CURLcode rc = curl_easy_perform(easy.get());
  if (std::optional<Error> stopped = stopped_by_callback(t, options)) return std::move(*stopped);
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK && status == 0) {
    std::string why = errbuf[0] != '\0' ? std::string(errbuf.data()) : std::string(curl_easy_strerror(rc));
    return Error(fmt::format("error sending request: {}", scrub(std::move(why), upload_url)));
  }
  if (status >= 200 && status <= 299) {
    support::log::info(kTarget, "Uploaded: {}", support::debug_path(file_path));
    return {};
  }
  return refused(easy.get(), rc, static_cast<int>(status), t.reply_body, upload_url);
}

}  // namespace kelvo_client::api::client
