#include "standin/standin.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

namespace kelvo::standin {
namespace {

constexpr std::string_view kUploadPrefix = "/upload/";
constexpr std::string_view kSiteDomain = "kelvo.test";

// Folds only ASCII A to Z and leaves other bytes as they are, so the result does not depend on the
// locale and the bytes of UTF-8 text pass through unchanged.
char lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lower_char);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return lower_char(x) == lower_char(y); });
}

// Text made only of blanks gives an empty string. The early return is needed because the length
// computed below would otherwise start from npos.
std::string trim(std::string_view text) {
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only %XX escapes are decoded: a "+" stays a "+", so a client that encodes a blank as "+"
// shows up as a wrong path rather than being quietly forgiven.
std::string percent_decode(std::string_view text) {
  // An escape counts only when both hex digits are there: "%2Fa" becomes "/a", while "%2" at the
  // end of the text or "%zz" is copied through literally. Malformed input therefore never fails;
  // it simply stays visible in the result.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string dump(const Json& value) {
  // The -1 asks for compact output and the false keeps non-ASCII text unescaped. The replace
  // handler matters because the strings can come straight from request bodies or tests, and the
  // library's default handler throws on invalid UTF-8.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json optional_text(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

// Folds "not an object", "no such key" and "not a string" into none, so handlers can treat a
// missing field and one of the wrong type alike. It also accepts the null that handlers substitute
// for a body that does not parse.
std::optional<std::string> text_field(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string iso_time(std::uint64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  // Formats in UTC through the reentrant gmtime_r; 0 gives "1970-01-01T00:00:00Z". The buffer has
  // room for the 20 characters of a four-digit year plus the terminator.
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

std::string content_type_for(std::string_view path) {
  // Looks at the text after the last dot of the whole path, ignoring case: "a/Index.HTML" gives
  // text/html. A dot in a folder name alone, as in "v1.2/readme", yields "2/readme", which matches
  // nothing and falls to the binary default.
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = lower(path.substr(dot + 1));
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "css") return "text/css";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "json") return "application/json";
  if (ext == "md") return "text/markdown";
  if (ext == "txt") return "text/plain";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return "application/octet-stream";
}

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// The envelope of a successful reply: success and data, with no error key. A handler that needs
// another status, such as signup(), changes the returned Reply afterwards.
Reply ok(Json data) {
  Json envelope = Json::object();
  envelope["success"] = true;
  envelope["data"] = std::move(data);
  return {200, dump(envelope)};
}

Reply failure(int status, std::string_view error) { return {status, error_body(error)}; }

// Sends the JSON as it stands, without the success/data envelope. make_unsuccessful() leaves such
// replies alone unless the body itself has a "success" key.
Reply bare(int status, const Json& body) { return {status, dump(body)}; }

Reply text(int status, std::string body) { return {status, std::move(body), "text/plain"}; }

bool route_matches(std::string_view pattern, std::string_view path) {
  if (!pattern.empty() && pattern.back() == '*') {
    pattern.remove_suffix(1);
    return path.starts_with(pattern);
  }
  return pattern == path;
}

// The server socket of one connection, found by its two port numbers. cpp-httplib does not
// hand its sockets to handlers, and a dropped connection needs one.
int find_server_socket(int local_port, int remote_port) {
  // Walks the process's own descriptors in /proc, which ties this to Linux. It returns -1 when the
  // folder cannot be opened or no socket matches, and the caller then has nothing to shut down.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    // Entries such as "." and ".." become 0 through atoi and are skipped together with the
    // standard streams. The descriptor of the directory being read is skipped as well.
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_len = sizeof local;
    socklen_t peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    // A listening socket has no peer, so this call fails for it and it is passed over. Only
    // connected sockets reach the port comparison.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    auto port_of = [](const sockaddr_storage& addr) -> int {
      if (addr.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
      }
      if (addr.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
      }
      return -1;
    };
    // Both ports must match in this direction. When the client runs in the same process, its end
    // of the connection has the two numbers swapped: for server port 8080 and client port 50000,
    // only the server's descriptor has 8080 as local and 50000 as peer.
    if (port_of(local) == local_port && port_of(peer) == remote_port) {
      found = fd;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Ends the whole process instead of throwing, so a mistake in test setup, such as naming an
// unknown account, stops at the call that made it. Several callers hold the mutex at this point,
// which does not matter because nothing runs afterwards.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "kelvo-standin: %s\n", message.c_str());
  std::abort();
}

}  // namespace

// The failure counterpart of the success envelope: data is present but null, and error carries the
// text. failure() wraps this body with a status.
std::string error_body(std::string_view error) {
  Json envelope = Json::object();
  envelope["success"] = false;
  envelope["data"] = nullptr;
  envelope["error"] = error;
  return dump(envelope);
}

// ---- RecordedRequest -------------------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // Names compare without regard to case and the first match wins, so a header sent twice yields
  // the value recorded first. None means absent, which differs from a header with an empty value.
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::query_value(std::string_view key) const {
  // Cuts the raw query at "&" first and decodes each part afterwards, so an encoded "%26" inside a
  // value does not split it. For "path=%2Fa&cursor", "path" gives "/a" and "cursor", having no
  // "=", gives an empty string rather than none. The first pair with the key wins.
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    auto eq = pair.find('=');
    std::string name = percent_decode(pair.substr(0, eq));
    if (name != key) continue;
    if (eq == std::string_view::npos) return std::string{};
    return percent_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::optional<Json> RecordedRequest::json() const {
  // Parses without exceptions, so an empty or broken body gives none. A body that is the literal
  // null gives a JSON null instead; handlers merge the two cases with value_or(nullptr).
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::ostream& operator<<(std::ostream& os, const RecordedRequest& request) {
  os << request.method << ' ';
  // The secret part of an upload address is a credential, like the bearer token.
  if (request.path.starts_with(kUploadPrefix)) {
    os << kUploadPrefix << "<redacted>";
  } else {
    os << request.path;
  }
  if (!request.query.empty()) os << '?' << request.query;
  for (const auto& [key, value] : request.headers) {
    os << "\n  " << key << ": " << (iequals(key, "Authorization") ? "<redacted>" : value);
  }
  if (!request.body.empty()) os << "\n  body: " << request.body;
  return os;
}

// GoogleTest finds this by its name and uses it to print a request in a failed assertion, so those
// messages get the same redaction as the stream operator.
void PrintTo(const RecordedRequest& request, std::ostream* os) { *os << request; }

// ---- Fault -----------------------------------------------------------------------------------

Fault Fault::with_status(int status, std::string body, std::string content_type) {
  Fault fault;
  fault.kind = Kind::Status;
  fault.status = status;
  fault.body = std::move(body);
  fault.content_type = std::move(content_type);
  return fault;
}

// A pure delay is a Pass fault: the request is still handled normally after the wait. serve()
// applies the delay before it looks at the kind, so a delay set on another kind of fault works
// too.
Fault Fault::delayed(std::chrono::milliseconds delay) {
  Fault fault;
  fault.kind = Kind::Pass;
  fault.delay = delay;
  return fault;
}

Fault Fault::dropped() {
  Fault fault;
  fault.kind = Kind::Drop;
  return fault;
}

Fault Fault::malformed() {
  Fault fault;
  fault.kind = Kind::Malformed;
  return fault;
}

Fault Fault::truncated() {
  Fault fault;
  fault.kind = Kind::Truncated;
  return fault;
}

// The request is still carried out; only its envelope is rewritten afterwards. With no error
// given, the reply has "error": null.
Fault Fault::unsuccessful(std::optional<std::string> error) {
  Fault fault;
  fault.kind = Kind::Unsuccessful;
  fault.error = std::move(error);
  return fault;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A one-shot digest; failure ends the process, so callers never see a partial result. The hex
  // below is lowercase, high half first: the byte 0xaf becomes "af". Uploads and sources compare
  // hashes byte for byte, so a client that sends uppercase hex does not match.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    die("SHA-256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

// ---- State -----------------------------------------------------------------------------------

namespace {

// What an access token string stands for. The chain number is shared by all tokens descended from
// one sign-in, so that signing out can end them together. A token is usable only while both flags
// are false and the clock is before expires_at.
struct AccessToken {
  std::string email;
  std::uint64_t chain = 0;
  std::uint64_t expires_at = 0;
  bool revoked = false;
  bool expired = false;  // forced by expire_access_tokens
};

// A refresh token starts as Valid and leaves that state once. Used and Revoked are both answered
// with 401 by refresh(), while Expired gets 410, so a client can tell the cases apart.
enum class RefreshState { Valid, Used, Revoked, Expired };

struct RefreshToken {
  std::string email;
  std::uint64_t chain = 0;
  RefreshState state = RefreshState::Valid;
};

// One upload address handed out by batch(), bound to the account, path and hash it was asked for.
// It works once: used is set only after a body has been accepted, so an attempt that fails a check
// leaves the address usable. A refusal set by a test overrides all the other checks.
struct Upload {
  std::string email;
  std::string path;
  std::string hash;
  bool used = false;
  std::optional<std::pair<int, std::string>> refusal;
};

// Where a manifest listing goes on: an index into the account's files in path order, not a
// snapshot. If files are added or removed between two pages, the position refers to the changed
// list.
struct Cursor {
  std::string email;
  std::size_t offset = 0;
};

// Everything held for one account. The maps are ordered by path, which gives listings and manifest
// pages a stable order. A structure_version of 0 means that no structure has been saved yet. When
// publish_reply is set it replaces the computed publish answer, and reverse_map_reply is returned
// as it is.
struct Account {
  std::string email;
  std::string password;
  std::string user_id;
  std::optional<std::string> subdomain;
  std::optional<std::string> custom_domain;
  std::string custom_domain_status = "pending";
  std::map<std::string, StoredFile> files;
  Json structure;
  std::int64_t structure_version = 0;
  std::int64_t structure_updated_at = 0;
  std::vector<Json> builds;
  std::optional<std::string> last_build_id;
  std::optional<std::uint64_t> last_build_at;
  std::size_t publishes = 0;
  std::optional<Json> publish_reply;
  std::optional<Json> chunk_manifest;
  std::map<std::string, StoredDocument> html_pages;
  std::map<std::string, StoredDocument> site_pages;
  std::map<std::string, StoredDocument> components;
  std::optional<std::string> plimb_config;
  std::uint64_t baseline = 0;
  Json reverse_map_reply;
  std::map<std::string, std::string> sources;
};

// One injected fault and how many more requests it applies to. While an entry is in the queue its
// remaining count is at least 1: inject_fault() ignores a count of 0 and take_fault() erases the
// entry on reaching it.
struct FaultEntry {
  std::string method;
  std::string path;
  Fault fault;
  std::size_t remaining = 0;
};

// The document a new account starts with. The "version" inside it belongs to the document and is
// separate from Account::structure_version, which starts at 0 and is what put_structure()
// compares.
Json empty_structure() {
  Json structure = Json::object();
  structure["version"] = 1;
  structure["folders"] = Json::object();
  structure["files"] = Json::object();
  structure["ignorePatterns"] = Json::array();
  return structure;
}

Json empty_reverse_map() {
  Json data = Json::object();
  data["sourceUpdates"] = Json::array();
  data["unmappedChanges"] = Json::array();
  return data;
}

}  // namespace

// The state behind StandIn and the handlers that work on it. The handlers expect the mutex to be
// held by dispatch() and do not lock, since std::mutex is not recursive. The worker threads hold a
// raw pointer to this object, so it must stay at one address until stop() has joined the listening
// thread.
struct StandIn::Impl {
  Options options;
  httplib::Server server;
  std::thread thread;
  int port = 0;

  // Guards everything below. Never held across a delay or while a reply is written.
  mutable std::mutex mutex;
  // StandIn::wait() sleeps on this too, so a notification has to reach all waiters and not just
  // one.
  std::condition_variable wake;  // ends delays early on stop
  // Set once by stop() and never cleared. A delay that begins after that ends at once, and a
  // stopped object does not start serving again.
  bool stopping = false;
  std::map<std::string, Account> accounts;  // by email
  std::map<std::string, AccessToken> access_tokens;
  std::map<std::string, RefreshToken> refresh_tokens;
  std::map<std::string, Upload> uploads;  // by secret of the address
  std::map<std::string, Cursor> cursors;
  std::map<std::string, std::string> batch_failures;  // path -> error text
  std::deque<FaultEntry> faults;
  std::vector<RecordedRequest> journal;
  std::uint64_t lifetime = 900;
  std::size_t page_size = 1000;
  bool camel_tokens = false;
  bool omit_expires_in = false;
  bool omit_user_id = false;
  bool hide_user_id = false;
  std::mt19937_64 random{std::random_device{}()};
  std::uint64_t next_chain = 1;
  std::uint64_t next_job = 1;
  std::uint64_t next_upload = 1;

  using Handler = Reply (Impl::*)(const RecordedRequest&);
  // Keyed by method and path together, so one path can have different handlers for GET, POST and
  // PUT. It is filled in the constructor and not changed afterwards.
  std::map<std::pair<std::string, std::string>, Handler> routes;

  explicit Impl(Options opts) : options(std::move(opts)) {
    lifetime = options.access_token_lifetime;
    page_size = options.manifest_page_size;
    add_routes();
  }

  // Uses the clock from the options if there is one, so a test can move time without sleeping.
  // Every caller holds the mutex, so that function must not call back into StandIn members, which
  // would try to lock it again.
  std::uint64_t now() const {
    if (options.now) return options.now();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Gives two characters for each byte asked for, so 24 bytes make 48 characters. It advances the
  // shared generator and must therefore run with the mutex held.
  std::string random_hex(std::size_t bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
      auto byte = static_cast<unsigned>(random() & 0xff);
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0f]);
    }
    return out;
  }

  Account& account_or_die(const std::string& email) {
    auto it = accounts.find(email);
    if (it == accounts.end()) die("no account for " + email);
    return it->second;
  }
  const Account& account_or_die(const std::string& email) const {
    auto it = accounts.find(email);
    if (it == accounts.end()) die("no account for " + email);
    return it->second;
  }

  // ---- tokens (mutex held) ----

  IssuedTokens issue(const Account& account, std::uint64_t chain) {
    // Makes an access and a refresh token that share the given chain. A sign-in passes a fresh
    // number and a refresh passes on the old one: if a login gets chain 5, the pairs refreshed
    // from it are chain 5 as well, and a logout with an access token of any of them ends them all.
    IssuedTokens tokens;
    tokens.access_token = "at_" + random_hex(24);
    tokens.refresh_token = "rt_" + random_hex(24);
    tokens.expires_in = lifetime;
    // The expiry is fixed at issue time, so a later change of the lifetime affects only new
    // tokens. With the clock at 1000 and a lifetime of 900, access_valid() accepts the token up to
    // 1899 and rejects it from 1900 on.
    tokens.expires_at = now() + lifetime;
    tokens.user_id = account.user_id;
    access_tokens[tokens.access_token] = {account.email, chain, tokens.expires_at, false, false};
    refresh_tokens[tokens.refresh_token] = {account.email, chain, RefreshState::Valid};
    return tokens;
  }

  // Overwrites whatever is stored under this address, so callers check first: signup() answers 409
  // and create_account() aborts. The returned reference stays good while other accounts are added,
  // because map nodes do not move.
  Account& create(const std::string& email, const std::string& password) {
    Account account;
    account.email = email;
    account.password = password;
    account.user_id = "usr_" + random_hex(8);
    account.structure = empty_structure();
    account.reverse_map_reply = empty_reverse_map();
    return accounts[email] = std::move(account);
  }

  // The switches vary the shape of the reply without touching the tokens: camel_tokens renames all
  // keys, and the two omit flags drop a key entirely instead of sending null. Login, signup and
  // refresh all answer through this.
  Json token_payload(const IssuedTokens& tokens) const {
    Json data = Json::object();
    data[camel_tokens ? "accessToken" : "access_token"] = tokens.access_token;
    data[camel_tokens ? "refreshToken" : "refresh_token"] = tokens.refresh_token;
    if (!omit_expires_in) data[camel_tokens ? "expiresIn" : "expires_in"] = tokens.expires_in;
    if (!omit_user_id) data[camel_tokens ? "userId" : "user_id"] = tokens.user_id;
    return data;
  }

  bool access_valid(const std::string& token) const {
    auto it = access_tokens.find(token);
    if (it == access_tokens.end()) return false;
    const AccessToken& info = it->second;
    return !info.revoked && !info.expired && now() < info.expires_at;
  }

  // The "Bearer " prefix is matched exactly, including its case and single blank, and 7 is its
  // length. Any other form of Authorization header counts as having no token.
  static std::optional<std::string> bearer(const RecordedRequest& request) {
    auto header = request.header("Authorization");
    if (!header || !header->starts_with("Bearer ")) return std::nullopt;
    return header->substr(7);
  }

  // The signed-in account of an authenticated request, or none with a 401 in `refusal`.
  Account* authenticate(const RecordedRequest& request, Reply& refusal) {
    // Unknown, revoked and expired tokens all get the same 401. The returned pointer refers into
    // the accounts map and is for use within the current request, while the mutex is held; on a
    // null return the handler must send `refusal`.
    auto token = bearer(request);
    if (!token || !access_valid(*token)) {
      refusal = failure(401, "Unauthorized");
      return nullptr;
    }
    return &accounts.at(access_tokens.at(*token).email);
  }

  // ---- routing ----

  void add_routes() {
    // The complete table of exact paths. Upload addresses are not in it, because their last part
    // differs each time; dispatch() recognises them by prefix.
    routes[{"POST", "/api/auth/login"}] = &Impl::login;
    routes[{"POST", "/api/auth/signup"}] = &Impl::signup;
    routes[{"POST", "/api/auth/logout"}] = &Impl::logout;
    routes[{"POST", "/api/auth/refresh"}] = &Impl::refresh;
    routes[{"GET", "/api/status"}] = &Impl::status;
    routes[{"GET", "/api/sync/subdomain"}] = &Impl::get_subdomain;
    routes[{"POST", "/api/sync/claim-subdomain"}] = &Impl::claim_subdomain;
    routes[{"GET", "/api/sync/custom-domain"}] = &Impl::get_custom_domain;
    routes[{"POST", "/api/sync/claim-custom-domain"}] = &Impl::claim_custom_domain;
    routes[{"POST", "/api/sync/batch"}] = &Impl::batch;
    routes[{"POST", "/api/sync/delete"}] = &Impl::delete_file;
    routes[{"GET", "/api/sync/manifest"}] = &Impl::manifest;
    routes[{"GET", "/api/sync/project-structure"}] = &Impl::get_structure;
    routes[{"PUT", "/api/sync/project-structure"}] = &Impl::put_structure;
    routes[{"POST", "/api/sync/build"}] = &Impl::build;
    routes[{"POST", "/api/sync/publish"}] = &Impl::publish;
    routes[{"GET", "/api/sync/chunk-manifest"}] = &Impl::chunk_manifest;
    routes[{"POST", "/api/sync/html-page"}] = &Impl::save_html_page;
    routes[{"POST", "/api/sync/site-page"}] = &Impl::save_site_page;
    routes[{"GET", "/api/sync/html-page"}] = &Impl::get_html_page;
    routes[{"GET", "/api/sync/site-page"}] = &Impl::get_site_page;
    routes[{"GET", "/api/sync/component"}] = &Impl::get_component;
    routes[{"GET", "/api/sync/plimb-config"}] = &Impl::get_plimb_config;
    routes[{"GET", "/api/sync/html-pages"}] = &Impl::list_html_pages;
    routes[{"GET", "/api/sync/components"}] = &Impl::list_components;
    routes[{"POST", "/api/sync/reverse-map"}] = &Impl::reverse_map;
    routes[{"POST", "/api/sync/write-source"}] = &Impl::write_source;
    routes[{"POST", "/api/sync/delete-components"}] = &Impl::delete_components;
    routes[{"POST", "/api/sync/delete-plimb-pages"}] = &Impl::delete_plimb_pages;
    routes[{"POST", "/api/sync/delete-site-pages"}] = &Impl::delete_site_pages;
    routes[{"POST", "/api/sync/delete-baseline"}] = &Impl::delete_baseline;
  }

  Reply dispatch(const RecordedRequest& request) {
    // The lock covers the whole handler, so each request is one atomic step with respect to other
    // requests and to the StandIn members. The Reply is returned by value and is sent after the
    // lock is released.
    std::lock_guard lock(mutex);
    // Uploads are taken out before the table lookup and the JSON check, since their body is raw
    // bytes. Only PUT goes this way: a GET on an upload address finds no route and gets 404.
    if (request.method == "PUT" && request.path.starts_with(kUploadPrefix)) {
      return upload(request);
    }
    auto it = routes.find({request.method, request.path});
    // Applies only to a known route with a body, so a POST without one needs no Content-Type. The
    // prefix test also lets "application/json; charset=utf-8" through.
    if (it != routes.end() && !request.body.empty() &&
        !request.header("Content-Type").value_or("").starts_with("application/json")) {
      return failure(415, "Content-Type must be application/json");
    }
    if (it == routes.end()) {
      // Tells a wrong method from a wrong path: DELETE on "/api/status" gives 405 because the path
      // exists under GET, while a path that appears nowhere in the table gives 404.
      bool known_path = std::ranges::any_of(
          routes, [&](const auto& route) { return route.first.second == request.path; });
      return known_path ? failure(405, "Method not allowed") : failure(404, "Not found");
    }
    return (this->*(it->second))(request);
  }

  // ---- auth endpoints ----

  Reply login(const RecordedRequest& request) {
    auto body = request.json().value_or(nullptr);
    auto email = text_field(body, "email");
    auto password = text_field(body, "password");
    if (!email || !password) return failure(400, "email and password are required");
    auto it = accounts.find(*email);
    // An unknown address and a wrong password get the same answer. Each successful login below
    // starts a new chain, so signing out of one session leaves the account's other sessions alone.
    if (it == accounts.end() || it->second.password != *password) {
      return failure(401, "Invalid credentials");
    }
    return ok(token_payload(issue(it->second, next_chain++)));
  }

  Reply signup(const RecordedRequest& request) {
    auto body = request.json().value_or(nullptr);
    auto email = text_field(body, "email");
    auto password = text_field(body, "password");
    // Errors of this route have their own form: a machine-readable code and a message, without the
    // success envelope that other handlers use. The checks run in a fixed order and the first
    // problem is the one reported.
    auto problem = [](const char* code, const char* message) {
      Json error = Json::object();
      error["error"] = code;
      error["message"] = message;
      return bare(400, error);
    };
    if (!email || !password) return problem("invalid_request", "Email and password are required");
    if (email->find('@') == std::string::npos) {
      return problem("invalid_email", "Invalid email address");
    }
    // Counts bytes, not characters: "1234567" is refused and "12345678" accepted, while four
    // two-byte UTF-8 letters also reach 8.
    if (password->size() < 8) {
      return problem("weak_password", "Password must be at least 8 characters");
    }
    if (accounts.contains(*email)) {
      Json error = Json::object();
      error["error"] = "email_exists";
      error["message"] = "An account with this email already exists";
      return bare(409, error);
    }
    Account& account = create(*email, *password);
    Reply reply = ok(token_payload(issue(account, next_chain++)));
    reply.status = 201;
    return reply;
  }

  Reply refresh(const RecordedRequest& request) {
    auto token = text_field(request.json().value_or(nullptr), "refreshToken");
    if (!token) return failure(400, "refreshToken is required");
    auto it = refresh_tokens.find(*token);
    if (it == refresh_tokens.end()) return failure(401, "Invalid refresh token");
    switch (it->second.state) {
      case RefreshState::Valid:
        break;
      case RefreshState::Used:
      case RefreshState::Revoked:
        return failure(401, "Invalid refresh token");
      case RefreshState::Expired:
        return failure(410, "Refresh token expired");
    }
    // A refresh token works once. It is marked before the new pair is issued, and a second attempt
    // with it gets 401 without affecting the pair already given out. The access token from before
    // stays valid until its own expiry. Adding the new tokens to the maps does not invalidate
    // `it`.
    it->second.state = RefreshState::Used;
    const Account& account = accounts.at(it->second.email);
    return ok(token_payload(issue(account, it->second.chain)));
  }

  Reply logout(const RecordedRequest& request) {
    // An expired access token still names its session: signing out must end the refresh
    // token too, or a stolen copy of it would outlive the sign-out.
    auto token = bearer(request);
    // Looks the token up directly instead of calling authenticate(), which would turn an expired
    // token away. Only an unknown or already revoked token gets 401, so a second logout with the
    // same token fails.
    auto it = token ? access_tokens.find(*token) : access_tokens.end();
    if (it == access_tokens.end() || it->second.revoked) return failure(401, "Unauthorized");
    std::uint64_t chain = it->second.chain;
    // Ends the entire chain, including access tokens from before a refresh. Only refresh tokens
    // still Valid are changed, so Used and Expired ones keep their state and an expired one still
    // answers 410.
    for (auto& [_, info] : access_tokens) {
      if (info.chain == chain) info.revoked = true;
    }
    for (auto& [_, info] : refresh_tokens) {
      if (info.chain == chain && info.state == RefreshState::Valid) {
        info.state = RefreshState::Revoked;
      }
    }
    return ok(nullptr);
  }

  Reply status(const RecordedRequest& request) {
    // Without an Authorization header this is a plain reachability probe, answered with 200 and no
    // envelope. Once the header is present it must be good: a bad token gets 401, not the
    // anonymous answer.
    if (!request.header("Authorization")) {
      Json body = Json::object();
      body["user_id"] = nullptr;
      body["connected"] = true;
      body["subdomain"] = nullptr;
      return bare(200, body);
    }
    Reply refusal;
    Account* account = authenticate(request, refusal);
    if (account == nullptr) return refusal;
    Json data = Json::object();
    // hide_user_id sends null here, whereas omit_user_id removes the key from token replies. The
    // two switches are independent.
    data["user_id"] = hide_user_id ? Json(nullptr) : Json(account->user_id);
    data["connected"] = true;
    data["subdomain"] = optional_text(account->subdomain);
    return ok(data);
  }

  // ---- domains ----

  static std::string site_url(const std::string& subdomain) {
    return "https://" + subdomain + "." + std::string(kSiteDomain);
  }

  Json custom_domain_record(const Account& account) const {
    Json data = Json::object();
    data["domain"] = optional_text(account.custom_domain);
    // The account has a stored status even when no domain is connected, so status and url are tied
    // to the domain being set and go out as null without one. The CNAME target is sent either way.
    data["status"] = account.custom_domain ? Json(account.custom_domain_status) : Json(nullptr);
    data["url"] = account.custom_domain ? Json("https://" + *account.custom_domain) : Json(nullptr);
    data["cname_target"] = std::string(StandIn::cname_target);
    return data;
  }

  Reply get_subdomain(const RecordedRequest& request) {
    Reply refusal;
    Account* account = authenticate(request, refusal);
    if (account == nullptr) return refusal;
    Json data = Json::object();
    data["subdomain"] = optional_text(account->subdomain);
    data["url"] = account->subdomain ? Json(site_url(*account->subdomain)) : Json(nullptr);
    return ok(data);
  }

  static bool valid_subdomain(const std::string& name) {
    // Expects text that is already lowercase, so uppercase letters fail. The length check comes
    // first and also keeps front() and back() away from an empty string. "my-site" passes; "ab"
    // and "-abc" do not.
    if (name.size() < 3 || name.size() > 63) return false;
    if (name.front() == '-' || name.back() == '-') return false;
    return std::ranges::all_of(
        name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
  }

  Reply claim_subdomain(const RecordedRequest& request) {
    Reply refusal;
    Account* account = authenticate(request, refusal);
    if (account == nullptr) return refusal;
    auto asked = text_field(request.json().value_or(nullptr), "subdomain");
    if (!asked) return failure(400, "subdomain is required");
    // The service assigns its own spelling; the client must keep what comes back.
    std::string name = lower(trim(*asked));
    if (!valid_subdomain(name)) return failure(400, "Invalid subdomain");
    // Skips the caller's own account, so claiming the same name again succeeds. An account without
    // a subdomain compares unequal to any name. Validation comes before this scan, so an invalid
    // name gets 400 even if another account holds it.
    for (const auto& [email, other] : accounts) {
      if (email != account->email && other.subdomain == name) {
        return failure(409, "Subdomain is already taken");
      }
    }
    account->subdomain = name;
    Json data = Json::object();
    data["subdomain"] = name;
    data["url"] = site_url(name);
    return ok(data);
  }

  Reply get_custom_domain(const RecordedRequest& request) {
    Reply refusal;
    Account* account = authenticate(request, refusal);
    if (account == nullptr) return refusal;
    return ok(custom_domain_record(*account));
  }

  Reply claim_custom_domain(const RecordedRequest& request) {
    Reply refusal;
    Account* account = authenticate(request, refusal);
    if (account == nullptr) return refusal;
    auto asked = text_field(request.json().value_or(nullptr), "domain");
    if (!asked) return failure(400, "domain is required");
    std::string domain = lower(trim(*asked));
    // Needs at least one dot, none of them at either end, and only lowercase letters, digits,
    // hyphens and dots. The search for a dot comes first and fails for empty text, which keeps
    // front() and back() from being called on it.
    bool well_formed =
        domain.find('.') != std::string::npos && domain.front() != '.' && domain.back() != '.' &&
        std::ranges::all_of(domain, [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        });
    if (!well_formed) return failure(400, "Invalid domain");
    for (const auto& [email, other] : accounts) {
      if (email != account->email && other.custom_domain == domain) {
        return failure(409, "Domain is already connected to another account");
      }
    }
    account->custom_domain = domain;
    // Every claim goes back to "pending", even one for the domain already connected. Another
    // status comes only from set_custom_domain().
    account->custom_domain_status = "pending";
    return ok(custom_domain_record(*account));
  }

  // ---- files ----

  Reply batch(const RecordedRequest& request) {
    // Answers a list of file operations in order, with one result for each. A bad entry becomes an
    // "error" result and the rest still run, so the reply is 200 even if every operation failed.
    // Deletes take effect here; a put only reserves an upload address, and the stored file changes
    // when upload() accepts the bytes.
    Reply refusal;
    Account* account = authenticate(request, refusal);
    if (account == nullptr) return refusal;
    auto body = request.json().value_or(nullptr);
    if (!body.is_object() || !body.contains("operations") || !body["operations"].is_array()) {
      return failure(400, "operations is required");
    }
    Json results = Json::array();
    std::uint32_t uploaded = 0, unchanged = 0, deleted = 0, errors = 0;
    for (const Json& op : body["operations"]) {
      Json result = Json::object();
      auto id = text_field(op, "id");
      auto path = text_field(op, "path");
      auto kind = text_field(op, "op");
      // The id and path are echoed even for an invalid operation, as empty strings when missing,
      // so that a client can match results to what it sent.
      result["id"] = id.value_or("");
      result["path"] = path.value_or("");
      auto error = [&](std::string_view message) {
        result["status"] = "error";
        result["error"] = message;
        ++errors;
      };
      if (!id || !path || !kind) {
        error("Invalid operation");
      } else if (*kind == "delete") {
        // Deleting a path that is not stored is also reported and counted as "deleted".
        // delete_file(), in contrast, answers "not_found".
        account->files.erase(*path);
        result["status"] = "deleted";
        ++deleted;
      } else if (*kind != "put") {
        error("Unknown operation: " + *kind);
      } else if (auto hash = text_field(op, "hash");
                 !hash || !op.contains("size") || !op["size"].is_number_integer()) {
        error("Invalid operation");
      } else if (auto failing = batch_failures.find(*path); failing != batch_failures.end()) {
        error(failing->second);
      } else if (auto stored = account->files.find(*path);
                 stored != account->files.end() && stored->second.sha256 == *hash) {
        result["status"] = "unchanged";
        ++unchanged;
      } else {
        // Each put that needs bytes gets its own address, even if the same path was asked for
        // before; the older addresses stay usable, and the last accepted upload decides what is
        // stored. The hash kept in the slot is what upload() later checks the header and the body
        // against.
        std::string secret = random_hex(16);
        uploads[secret] = {account->email, *path, *hash, false, std::nullopt};
        result["status"] = "uploaded";
        result["upload_url"] = base_url() + std::string(kUploadPrefix) + secret;
        result["upload_id"] = "up_" + std::to_string(next_upload++);
        result["hash"] = *hash;
        ++uploaded;
      }
      results.push_back(std::move(result));
    }
    Json stats = Json::object();
    stats["uploaded"] = uploaded;
    stats["unchanged"] = unchanged;
    stats["deleted"] = deleted;
    stats["errors"] = errors;
    Json data = Json::object();
    data["results"] = std::move(results);
    data["stats"] = std::move(stats);
    return ok(data);
  }

  // The presigned address: no token, no envelope; the address itself is the permission.
  Reply upload(const RecordedRequest& request) {
    // The checks run in a fixed order and the first that fails is reported: unknown address, test
    // refusal, already used, then headers, then the body's digest. Replies are plain text, like
    // those of a storage service. Only the final success marks the address as used, so a client
    // may retry the same address after a rejected attempt.
    std::string secret = request.path.substr(kUploadPrefix.size());
    auto it = uploads.find(secret);
    if (it == uploads.end()) return text(404, "NoSuchUpload: unknown upload address");
    Upload& slot = it->second;
    if (slot.refusal) return text(slot.refusal->first, slot.refusal->second);
    if (slot.used) return text(403, "AccessDenied: upload address already used");
    if (request.header("Authorization")) {
      return text(400, "InvalidArgument: an upload address takes no Authorization header");
    }
    // Comparing an optional with a string makes an absent header fail as well. The match is exact,
    // so a parameter after the type is refused. The hash header below is compared in the same way.
    if (request.header("Content-Type") != "application/octet-stream") {
      return text(400, "InvalidArgument: Content-Type must be application/octet-stream");
    }
    auto announced = request.header("x-amz-meta-sha256");
    if (announced != slot.hash) {
      return text(403, "SignatureDoesNotMatch: x-amz-meta-sha256 differs from the batch hash");
    }
    std::string actual = sha256_hex(request.body);
    if (actual != slot.hash) {
      return text(400, "BadDigest: the body does not match x-amz-meta-sha256");
    }
    slot.used = true;
    // Files the bytes under the account and path remembered by the slot, since the request itself
    // names neither. An existing file at that path is replaced as a whole, including its upload
    // time.
    auto account = accounts.find(slot.email);
    if (account != accounts.end()) {
      StoredFile file;
      file.sha256 = actual;
      file.size = static_cast<std::int64_t>(request.body.size());
      file.bytes = request.body;
      file.content_type = content_type_for(slot.path);
      file.uploaded_at = static_cast<std::int64_t>(now());
      account->second.files[slot.path] = std::move(file);
    }
    return text(200, "");
  }

  Reply delete_file(const RecordedRequest& request) {
    Reply refusal;
    Account* account = authenticate(request, refusal);
    if (account == nullptr) return refusal;
    auto path = text_field(request.json().value_or(nullptr), "path");
    if (!path) return failure(400, "path is required");
    bool erased = account->files.erase(*path) > 0;
    // The key in the reply is the user id, one slash and the path, so one leading slash is
    // dropped: "/a.txt" for "usr_1" gives "usr_1/a.txt". The lookup above uses the path exactly as
    // sent, so "/a.txt" and "a.txt" are different files.
    std::string key = *path;
    if (key.starts_with('/')) key.erase(0, 1);
    Json data = Json::object();
    data["status"] = erased ? "deleted" : "not_found";
    data["key"] = account->user_id + "/" + key;
    return ok(data);
  }

  Reply manifest(const RecordedRequest& request) {
    Reply refusal;
    Account* account = authenticate(request, refusal);
    if (account == nullptr) return refusal;
    // Pages through the files in path order. With 5 files and a page size of 2, the pages start at
    // 0, 2 and 4; the first two return a cursor and the last has a null cursor and truncated set
    // to false.
    std::size_t offset = 0;
    if (auto cursor = request.query_value("cursor")) {
      auto it = cursors.find(*cursor);
      // A cursor belongs to the account it was made for; another account's cursor gets the same
      // 400 as an unknown one. Cursors are not used up, so asking again with the same one repeats
      // the page.
      if (it == cursors.end() || it->second.email != account->email) {
        return failure(400, "Invalid cursor");
      }
      offset = it->second.offset;
    }
    // A configured size of 0 is raised to 1. With empty pages the offset would not advance, and a
    // client following the cursors would loop forever.
    std::size_t size = std::max<std::size_t>(page_size, 1);
    Json files = Json::array();
    std::size_t index = 0;
    for (const auto& [path, file] : account->files) {
      if (index++ < offset) continue;
      if (files.size() == size) break;
      Json entry = Json::object();
      entry["path"] = path;
      entry["size"] = file.size;
      entry["sha256"] = file.sha256;
      entry["uploadedAt"] = file.uploaded_at;
      entry["contentType"] = file.content_type;
      files.push_back(std::move(entry));
    }
    std::size_t next = offset + files.size();
    bool truncated = next < account->files.size();
    Json data = Json::object();
    data["files"] = std::move(files);
    if (truncated) {
      // Opaque and URL-safe: the client passes it back without percent-encoding.
      std::string cursor = "mc_" + random_hex(12);
      cursors[cursor] = {account->email, next};
      data["cursor"] = cursor;
    } else {
      data["cursor"] = nullptr;
    }
    data["truncated"] = truncated;
    return ok(data);
  }

  // ---- structure, build, publish ----

  Json structure_record(const Account& account) const {
    Json data = Json::object();
    data["structure"] = account.structure;
    data["version"] = account.structure_version;
    data["updatedAt"] = account.structure_updated_at;
    return data;
  }

  Reply get_structure(const RecordedRequest& request) {
    Reply refusal;
    Account* account = authenticate(request, refusal);
    if (account == nullptr) return refusal;
    return ok(structure_record(*account));
  }

  Reply put_structure(const RecordedRequest& request) {
    Reply refusal;
    Account* account = authenticate(request, refusal);
    if (account == nullptr) return refusal;
    auto body = request.json().value_or(nullptr);
    if (!body.is_object() || !body.contains("structure") || !body["structure"].is_object() ||
        !body.contains("baseVersion") || !body["baseVersion"].is_number_integer()) {
      return failure(400, "structure and baseVersion are required");
    }
    // Optimistic locking: the write is accepted only if it was based on the current version. If
    // two clients both read version 4, the first to write makes it 5 and the second, still sending
    // 4, gets 409 and must read again. The first write to a new account has to send 0.
    auto base = body["baseVersion"].get<std::int64_t>();
    if (base != account->structure_version) {
      return failure(409, "Version conflict: base version " + std::to_string(base) +
                              ", current version " + std::to_string(account->structure_version));
    }
    account->structure = body["structure"];
    account->structure_version += 1;
    account->structure_updated_at = static_cast<std::int64_t>(now());
    return ok(structure_record(*account));
  }

  Reply build(const RecordedRequest& request) {
    Reply refusal;
    Account* account = authenticate(request, refusal);
    if (account == nullptr) return refusal;
    auto body = request.json().value_or(nullptr);
    auto user = text_field(body, "user_id");
    // A present user_id proves that the body is an object, so the checks of "root" after it are
    // made on an object. The order of these conditions matters.
    if (!user || !body.contains("root") || !body["root"].is_object()) {
      return failure(400, "user_id and root are required");
    }
    if (*user != account->user_id) {
      return failure(400, "user_id does not match the signed-in account");
    }
    // Keeps the body whole for build_requests() and hands out a job number; nothing is rendered.
    // The id and time recorded below are what the next publish reports. Job numbers run across all
    // accounts, starting at "job_1".
    account->builds.push_back(body);
    std::string job = "job_" + std::to_string(next_job++);
    account->last_build_id = job;
    account->last_build_at = now();
    Json data = Json::object();
    data["job_id"] = job;
    return ok(data);
  }

  Reply publish(const RecordedRequest& request) {
    Reply refusal;
    Account* account = authenticate(request, refusal);
    if (account == nullptr) return refusal;
    // Counted before the reply is chosen, so publish_count() also covers publications answered
    // with the reply a test has set. The computed reply gives the number of files stored now, and
    // null for build_id and built_at if no build was ever requested.
    ++account->publishes;
    if (account->publish_reply) return ok(*account->publish_reply);
    Json data = Json::object();
    data["published_at"] = iso_time(now());
    data["files_published"] = static_cast<std::int64_t>(account->files.size());
    data["files_deleted"] = 0;
    data["build_id"] = optional_text(account->last_build_id);
    data["built_at"] =
        account->last_build_at ? Json(iso_time(*account->last_build_at)) : Json(nullptr);
    return ok(data);
  }

  Reply chunk_manifest(const RecordedRequest& request) {
    Reply refusal;
    Account* account = authenticate(request, refusal);
    if (account == nullptr) return refusal;
    // There is a manifest only when a test has set one; a build request does not create it, so 404
    // is the normal answer for a new account.
    if (!account->chunk_manifest) return failure(404, "No chunk manifest");
    Json data = Json::object();
    data["manifest"] = *account->chunk_manifest;
    return ok(data);
  }

  // ---- pages ----

  Reply save_page(const RecordedRequest& request,
                  std::map<std::string, StoredDocument> Account::*pages) {
    // Shared by html and site pages; the pointer to member selects which of the account's maps is
    // written. An existing page at the path is replaced and gets a new modification time. The path
    // is used as the key exactly as sent.
    Reply refusal;
    Account* account = authenticate(request, refusal);
    if (account == nullptr) return refusal;
    auto body = request.json().value_or(nullptr);
    auto path = text_field(body, "path");
    auto html = text_field(body, "html");
    if (!path || !html) return failure(400, "path and html are required");
    (account->*pages)[*path] = {*html, static_cast<std::int64_t>(now())};
    Json data = Json::object();
    data["path"] = *path;
    data["saved"] = true;
    return ok(data);
  }
  Reply save_html_page(const RecordedRequest& r) { return save_page(r, &Account::html_pages); }
  Reply save_site_page(const RecordedRequest& r) { return save_page(r, &Account::site_pages); }

  // Shared lookup for pages and components: `documents` selects the map, `key` names the field
  // that carries the content, and `missing` is the 404 text. The path comes from the query and is
  // percent-decoded, so it has to equal the stored key after decoding.
  Reply read_document(const RecordedRequest& request,
                      std::map<std::string, StoredDocument> Account::*documents, const char* key,
                      std::string_view missing) {
    Reply refusal;
    Account* account = authenticate(request, refusal);
    if (account == nullptr) return refusal;
    auto path = request.query_value("path");
    if (!path) return failure(400, "path is required");
    auto it = (account->*documents).find(*path);
    if (it == (account->*documents).end()) return failure(404, missing);
    Json data = Json::object();
    data[key] = it->second.content;
    return ok(data);
  }
  Reply get_html_page(const RecordedRequest& r) {
    return read_document(r, &Account::html_pages, "html", "Page not found");
  }
  Reply get_site_page(const RecordedRequest& r) {
    return read_document(r, &Account::site_pages, "html", "Page not found");
  }
  Reply get_component(const RecordedRequest& r) {
    return read_document(r, &Account::components, "content", "Component not found");
  }

  Reply get_plimb_config(const RecordedRequest& request) {
    Reply refusal;
    Account* account = authenticate(request, refusal);
    if (account == nullptr) return refusal;
    if (!account->plimb_config) return failure(404, "No plimb config");
    Json data = Json::object();
    data["content"] = *account->plimb_config;
    return ok(data);
  }

  Reply list_documents(const RecordedRequest& request,
                       std::map<std::string, StoredDocument> Account::*documents) {
    Reply refusal;
    Account* account = authenticate(request, refusal);
    if (account == nullptr) return refusal;
    Json files = Json::array();
    for (const auto& [path, document] : account->*documents) {
      Json entry = Json::object();
      entry["path"] = path;
      entry["size"] = static_cast<std::int64_t>(document.content.size());
      // The time is optional: pages saved over HTTP have one, but documents placed by a test may
      // not, and those are listed with null.
      entry["modifiedAt"] = document.modified_at ? Json(*document.modified_at) : Json(nullptr);
      files.push_back(std::move(entry));
    }
    Json data = Json::object();
    data["files"] = std::move(files);
    return ok(data);
  }
  Reply list_html_pages(const RecordedRequest& r) {
    return list_documents(r, &Account::html_pages);
  }
  Reply list_components(const RecordedRequest& r) {
    return list_documents(r, &Account::components);
  }

  // ---- reverse map, sources ----

  Reply reverse_map(const RecordedRequest& request) {
    Reply refusal;
    Account* account = authenticate(request, refusal);
    if (account == nullptr) return refusal;
    auto body = request.json().value_or(nullptr);
    // The fields are only checked for being present; the answer is the account's prepared reply
    // whatever the html says. Unless a test sets one, that reply has two empty lists.
    if (!text_field(body, "outputPath") || !text_field(body, "html")) {
      return failure(400, "outputPath and html are required");
    }
    return ok(account->reverse_map_reply);
  }

  Reply write_source(const RecordedRequest& request) {
    Reply refusal;
    Account* account = authenticate(request, refusal);
    if (account == nullptr) return refusal;
    auto body = request.json().value_or(nullptr);
    auto path = text_field(body, "path");
    auto content = text_field(body, "content");
    if (!path || !content) return failure(400, "path and content are required");
    // Without expectedHash the write is unconditional. With it, the SHA-256 of the source stored
    // now must match, so a client that read an older text gets 409 and overwrites nothing. A path
    // with no stored source has no digest to match, so expecting one there conflicts too. A value
    // that is not a string is refused rather than ignored.
    if (body.contains("expectedHash")) {
      auto expected = text_field(body, "expectedHash");
      if (!expected) return failure(400, "expectedHash must be a string");
      auto current = account->sources.find(*path);
      std::string current_hash =
          current == account->sources.end() ? std::string{} : sha256_hex(current->second);
      if (*expected != current_hash) {
        return failure(409, "Hash mismatch: the file changed on the server");
      }
    }
    // Sources are kept apart from the account's files: writing here does not change the manifest,
    // and uploading a file does not change the hash checked above.
    account->sources[*path] = *content;
    Json data = Json::object();
    data["path"] = *path;
    data["written"] = true;
    data["size"] = static_cast<std::uint64_t>(content->size());
    return ok(data);
  }

  // ---- bulk deletions ----

  Reply deleted_count(std::uint64_t count) {
    Json data = Json::object();
    data["deleted"] = count;
    return ok(data);
  }

  Reply clear_documents(const RecordedRequest& request,
                        std::map<std::string, StoredDocument> Account::*documents) {
    Reply refusal;
    Account* account = authenticate(request, refusal);
    if (account == nullptr) return refusal;
    // The count has to be taken before the map is cleared, as it is what the reply reports.
    // Clearing an empty map is a success with a count of 0.
    std::uint64_t count = (account->*documents).size();
    (account->*documents).clear();
    return deleted_count(count);
  }
  Reply delete_components(const RecordedRequest& r) {
    return clear_documents(r, &Account::components);
  }
  Reply delete_plimb_pages(const RecordedRequest& r) {
    return clear_documents(r, &Account::html_pages);
  }
  Reply delete_site_pages(const RecordedRequest& r) {
    return clear_documents(r, &Account::site_pages);
  }
  Reply delete_baseline(const RecordedRequest& request) {
    Reply refusal;
    Account* account = authenticate(request, refusal);
    if (account == nullptr) return refusal;
    // The baseline is only a number that a test sets with set_baseline_count(); it is reported
    // once and then reset, so a second deletion answers 0.
    std::uint64_t count = account->baseline;
    account->baseline = 0;
    return deleted_count(count);
  }

  // ---- the server loop ----

  static RecordedRequest record(const httplib::Request& req) {
    RecordedRequest request;
    request.method = req.method;
    request.path = req.path;
    // The query is taken from the raw target, without decoding, so that query_value() can apply
    // its own rule for "+" and for broken escapes.
    auto question = req.target.find('?');
    if (question != std::string::npos) request.query = req.target.substr(question + 1);
    for (const auto& [key, value] : req.headers) {
      // cpp-httplib adds the connection's addresses as headers; they were never sent.
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" ||
          key == "LOCAL_PORT") {
        continue;
      }
      request.headers.emplace_back(key, value);
    }
    request.body = req.body;
    return request;
  }

  // Finds the oldest entry that matches the method and path. Several faults for one route are
  // therefore used up in the order they were injected: one with a count of 2 followed by another
  // serves two requests before the second takes over.
  std::optional<Fault> take_fault(const RecordedRequest& request) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->method != request.method || !route_matches(it->path, request.path)) continue;
      // The fault is copied before the count drops, since erasing the entry destroys the original.
      Fault fault = it->fault;
      if (--it->remaining == 0) faults.erase(it);
      return fault;
    }
    return std::nullopt;
  }

  // Turns a finished reply into a failure while keeping its status and its data, so a client sees
  // success set to false under, say, status 200. Replies without the envelope, such as the plain
  // text of an upload, are left unchanged.
  static void make_unsuccessful(Reply& reply, const std::optional<std::string>& error) {
    Json envelope = Json::parse(reply.body, nullptr, false);
    if (!envelope.is_object() || !envelope.contains("success")) return;
    envelope["success"] = false;
    envelope["error"] = optional_text(error);
    reply.body = dump(envelope);
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest request = record(req);
    std::optional<Fault> fault;
    {
      // Journaling and taking the fault happen under one lock, so with concurrent requests the
      // faults go out in journal order. The request is recorded before any delay or drop, so tests
      // also see requests that were never answered. The lock must end here, because dispatch()
      // takes the same mutex.
      std::lock_guard lock(mutex);
      journal.push_back(request);
      fault = take_fault(request);
    }
    if (fault && fault->delay.count() > 0) {
      std::unique_lock lock(mutex);
      // The mutex is released while waiting, so other requests go on during the delay, although
      // this one occupies a worker thread. The predicate guards against spurious wake-ups and lets
      // stop() cut the delay short.
      wake.wait_for(lock, fault->delay, [this] { return stopping; });
    }
    Fault::Kind kind = fault ? fault->kind : Fault::Kind::Pass;
    Reply reply;
    switch (kind) {
      case Fault::Kind::Status:
        reply = {fault->status, fault->body, fault->content_type};
        break;
      case Fault::Kind::Drop:
        // The request never reaches a handler, so a dropped call changes no account state. It is
        // reported with status 0, as no status was sent.
        drop(req);
        report(request, 0);
        return;
      case Fault::Kind::Pass:
      case Fault::Kind::Malformed:
      case Fault::Kind::Truncated:
      case Fault::Kind::Unsuccessful:
        // These kinds all carry out the request first and damage only the answer. Changes such as
        // a used refresh token or a saved page therefore stay in effect even though the client
        // cannot read the reply.
        reply = dispatch(request);
        break;
    }
    // Cuts the body before its length is announced, so HTTP sees a complete reply whose JSON
    // breaks off: 21 bytes become 10. A Truncated fault differs in that it announces the full
    // length and then ends the connection early.
    if (kind == Fault::Kind::Malformed) reply.body.resize(reply.body.size() / 2);
    if (kind == Fault::Kind::Unsuccessful) make_unsuccessful(reply, fault->error);
    res.status = reply.status;
    if (kind == Fault::Kind::Truncated) {
      // The body moves into shared ownership because the provider runs after this function has
      // returned, when the local reply is gone.
      auto body = std::make_shared<std::string>(std::move(reply.body));
      res.set_content_provider(body->size(), reply.content_type,
                               [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 std::size_t half = body->size() / 2;
                                 // For a body of 40 bytes, the call at offset 0 writes 20 and the
                                 // next one, at offset 20, returns false. The client has been
                                 // promised 40 bytes and sees the connection end after 20.
                                 if (offset >= half)
                                   return false;  // aborts the connection mid-body
                                 sink.write(body->data() + offset, half - offset);
                                 return true;
                               });
    } else {
      res.set_content(reply.body, reply.content_type);
    }
    report(request, reply.status);
  }

  static void drop(const httplib::Request& req) {
    int fd = find_server_socket(req.local_port, req.remote_port);
    // Shuts the socket down in both directions but does not close it: the descriptor still belongs
    // to the HTTP library, and closing it here could hit a reused number later.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  void report(const RecordedRequest& request, int status) const {
    // Runs on the worker thread without the mutex, so the callback may query the StandIn. Requests
    // are served in parallel, so it can be called from several threads at once.
    if (!options.on_request) return;
    // The secret part of an upload address is a credential; keep it out of any log.
    std::string path = request.path;
    if (path.starts_with(kUploadPrefix)) path = std::string(kUploadPrefix) + "…";
    options.on_request(request.method, path, status);
  }
};

// ---- StandIn ---------------------------------------------------------------------------------

std::expected<std::unique_ptr<StandIn>, std::string> StandIn::start(Options options) {
  // A client that gives up mid-reply must not kill the process with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>(std::move(options));
  Impl* raw = impl.get();
  // Up to 16 requests are worked on at once, and each delayed request occupies one of the threads
  // until its wait ends.
  impl->server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  auto handler = [raw](const httplib::Request& req, httplib::Response& res) {
    // An exception in a handler becomes a 500 with its text, so it reaches the client as a
    // readable failure. Such a request is journaled but not reported to on_request.
    try {
      raw->serve(req, res);
    } catch (const std::exception& e) {
      res.status = 500;
      res.set_content(std::string("stand-in failure: ") + e.what(), "text/plain");
    }
  };
  // Every path of these methods goes to the one handler, so that the 404 and 405 answers come from
  // dispatch() and the requests behind them show up in the journal.
  impl->server.Get(".*", handler);
  impl->server.Post(".*", handler);
  impl->server.Put(".*", handler);
  impl->server.Delete(".*", handler);
  impl->server.Patch(".*", handler);
  // Port 0 asks the system for a free port, which is stored so that base_url() and upload
  // addresses can name it. Binding happens before the thread is started, so a port in use comes
  // back as an error with no thread to clean up.
  if (impl->options.port == 0) {
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
    if (impl->port <= 0) return std::unexpected("cannot listen on 127.0.0.1");
  } else {
    if (!impl->server.bind_to_port("127.0.0.1", impl->options.port)) {
      return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(impl->options.port));
    }
    impl->port = impl->options.port;
  }
  impl->thread = std::thread([raw] { raw->server.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so a quick start-stop would hang the join.
  while (!impl->server.is_running()) std::this_thread::yield();
  // Moving the unique_ptr does not move the Impl itself, so the raw pointer held by the handlers
  // and the listening thread stays valid.
  return std::unique_ptr<StandIn>(new StandIn(std::move(impl)));
}

StandIn::StandIn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StandIn::StandIn(Options options) {
  auto started = start(std::move(options));
  if (!started) die(started.error());
  // Takes over the running Impl and leaves the temporary StandIn with a null pointer. The check in
  // the destructor then keeps that temporary from stopping the server.
  impl_ = std::move((*started)->impl_);
}

StandIn::~StandIn() {
  if (impl_) stop();
}

std::uint16_t StandIn::port() const { return static_cast<std::uint16_t>(impl_->port); }
std::string StandIn::base_url() const { return impl_->base_url(); }

// Blocks until some other thread calls stop(), and returns at once if that has already happened.
// The mutex is free during the wait, so requests are served as usual.
void StandIn::wait() {
  std::unique_lock lock(impl_->mutex);
  impl_->wake.wait(lock, [this] { return impl_->stopping; });
}

void StandIn::stop() {
  {
    // The flag is set under the mutex so that a thread between its check and its sleep cannot miss
    // the wake-up. The order then matters: delayed requests are woken first, since the join waits
    // for the server to finish and would otherwise last as long as their delays. The joinable()
    // check lets the destructor call this again after an explicit stop().
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// ---- accounts and tokens ----

IssuedTokens StandIn::create_account(const std::string& email, const std::string& password) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->accounts.contains(email)) die("account exists already: " + email);
  Account& account = impl_->create(email, password);
  return impl_->issue(account, impl_->next_chain++);
}

IssuedTokens StandIn::issue_tokens(const std::string& email) {
  std::lock_guard lock(impl_->mutex);
  // Starts a new chain, like another sign-in without the password. Tokens issued before stay
  // valid.
  return impl_->issue(impl_->account_or_die(email), impl_->next_chain++);
}

std::optional<std::string> StandIn::user_id(const std::string& email) const {
  std::lock_guard lock(impl_->mutex);
  // Gives none for an unknown address, where most members that take an email end the process
  // through account_or_die().
  auto it = impl_->accounts.find(email);
  if (it == impl_->accounts.end()) return std::nullopt;
  return it->second.user_id;
}

bool StandIn::has_account(const std::string& email) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accounts.contains(email);
}

void StandIn::set_access_token_lifetime(std::uint64_t seconds) {
  std::lock_guard lock(impl_->mutex);
  impl_->lifetime = seconds;
}

void StandIn::expire_access_tokens(const std::string& email) {
  std::lock_guard lock(impl_->mutex);
  // Marks the tokens that exist now, whatever the clock says; tokens issued later work normally.
  // Refresh tokens are not touched, so a client can still recover by refreshing.
  for (auto& [_, info] : impl_->access_tokens) {
    if (info.email == email) info.expired = true;
  }
}

void StandIn::expire_refresh_tokens(const std::string& email) {
  std::lock_guard lock(impl_->mutex);
  for (auto& [_, info] : impl_->refresh_tokens) {
    // Only Valid tokens change. A Used or Revoked one keeps its state and so goes on answering 401
    // instead of 410.
    if (info.email == email && info.state == RefreshState::Valid) {
      info.state = RefreshState::Expired;
    }
  }
}

bool StandIn::access_token_valid(const std::string& access_token) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->access_valid(access_token);
}

bool StandIn::refresh_token_valid(const std::string& refresh_token) const {
  // Only looks at the token and does not use it up, unlike a refresh request.
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->refresh_tokens.find(refresh_token);
  return it != impl_->refresh_tokens.end() && it->second.state == RefreshState::Valid;
}

void StandIn::use_camel_case_token_keys(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->camel_tokens = on;
}

void StandIn::omit_expires_in(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->omit_expires_in = on;
}

void StandIn::omit_user_id(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->omit_user_id = on;
}

void StandIn::hide_user_id_in_status(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->hide_user_id = on;
}

// ---- domains ----

std::optional<std::string> StandIn::subdomain(const std::string& email) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->account_or_die(email).subdomain;
}

void StandIn::set_subdomain(const std::string& email, std::optional<std::string> subdomain) {
  std::lock_guard lock(impl_->mutex);
  // Sets the value directly, without the spelling and uniqueness checks of a claim request; none
  // removes the subdomain.
  impl_->account_or_die(email).subdomain = std::move(subdomain);
}

std::optional<std::string> StandIn::custom_domain(const std::string& email) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->account_or_die(email).custom_domain;
}

void StandIn::set_custom_domain(const std::string& email, std::optional<std::string> domain,
                                std::string status) {
  std::lock_guard lock(impl_->mutex);
  Account& account = impl_->account_or_die(email);
  account.custom_domain = std::move(domain);
  account.custom_domain_status = std::move(status);
}

// ---- files ----

std::map<std::string, StoredFile> StandIn::files(const std::string& email) const {
  // Returns a copy made under the lock, so the caller can inspect it while requests go on changing
  // the account. The other members that return maps or lists work the same way.
  std::lock_guard lock(impl_->mutex);
  return impl_->account_or_die(email).files;
}

void StandIn::set_files(const std::string& email, std::map<std::string, StoredFile> files) {
  std::lock_guard lock(impl_->mutex);
  // Replaces the whole set and takes the entries as given: hash, size and type are not recomputed,
  // so they may deliberately disagree with the bytes. put_file() derives them instead.
  impl_->account_or_die(email).files = std::move(files);
}

void StandIn::put_file(const std::string& email, const std::string& path, std::string bytes) {
  // The hashing is done before the lock is taken so that a large file does not hold up requests.
  // The time must be read under the lock, because the clock function is called only with the mutex
  // held.
  StoredFile file;
  file.sha256 = sha256_hex(bytes);
  file.size = static_cast<std::int64_t>(bytes.size());
  file.bytes = std::move(bytes);
  file.content_type = content_type_for(path);
  std::lock_guard lock(impl_->mutex);
  file.uploaded_at = static_cast<std::int64_t>(impl_->now());
  impl_->account_or_die(email).files[path] = std::move(file);
}

void StandIn::fail_batch_path(const std::string& path, std::string error) {
  std::lock_guard lock(impl_->mutex);
  impl_->batch_failures[path] = std::move(error);
}

void StandIn::clear_batch_failures() {
  std::lock_guard lock(impl_->mutex);
  impl_->batch_failures.clear();
}

void StandIn::refuse_upload(const std::string& upload_url, int status, std::string body) {
  std::lock_guard lock(impl_->mutex);
  auto at = upload_url.find(kUploadPrefix);
  if (at == std::string::npos) die("not an upload address of this stand-in");
  auto it = impl_->uploads.find(upload_url.substr(at + kUploadPrefix.size()));
  if (it == impl_->uploads.end()) die("unknown upload address");
  it->second.refusal = std::make_pair(status, std::move(body));
}

std::size_t StandIn::pending_uploads() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(
      std::ranges::count_if(impl_->uploads, [](const auto& entry) { return !entry.second.used; }));
}

void StandIn::set_manifest_page_size(std::size_t size) {
  std::lock_guard lock(impl_->mutex);
  impl_->page_size = size;
}

// ---- structure ----

void StandIn::set_project_structure(const std::string& email, Json structure,
                                    std::int64_t version) {
  std::lock_guard lock(impl_->mutex);
  Account& account = impl_->account_or_die(email);
  // Sets the version directly instead of adding one, so a test can produce a conflict: with 7 set
  // here, a client that still sends 6 gets 409.
  account.structure = std::move(structure);
  account.structure_version = version;
  account.structure_updated_at = static_cast<std::int64_t>(impl_->now());
}

std::optional<Json> StandIn::project_structure(const std::string& email) const {
  std::lock_guard lock(impl_->mutex);
  const Account& account = impl_->account_or_die(email);
  // Version 0 is read as "never saved", although the account then holds the empty default
  // document. A structure set by a test with version 0 is therefore reported as none too.
  if (account.structure_version == 0) return std::nullopt;
  return account.structure;
}

std::int64_t StandIn::project_structure_version(const std::string& email) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->account_or_die(email).structure_version;
}

// ---- builds ----

std::vector<Json> StandIn::build_requests(const std::string& email) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->account_or_die(email).builds;
}

std::size_t StandIn::publish_count(const std::string& email) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->account_or_die(email).publishes;
}

void StandIn::set_publish_reply(const std::string& email, std::optional<Json> data) {
  std::lock_guard lock(impl_->mutex);
  impl_->account_or_die(email).publish_reply = std::move(data);
}

// ---- pages ----

void StandIn::set_chunk_manifest(const std::string& email, std::optional<Json> manifest) {
  std::lock_guard lock(impl_->mutex);
  impl_->account_or_die(email).chunk_manifest = std::move(manifest);
}

void StandIn::set_html_pages(const std::string& email,
                             std::map<std::string, StoredDocument> pages) {
  std::lock_guard lock(impl_->mutex);
  impl_->account_or_die(email).html_pages = std::move(pages);
}

std::map<std::string, StoredDocument> StandIn::html_pages(const std::string& email) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->account_or_die(email).html_pages;
}

void StandIn::set_site_pages(const std::string& email,
                             std::map<std::string, StoredDocument> pages) {
  std::lock_guard lock(impl_->mutex);
  impl_->account_or_die(email).site_pages = std::move(pages);
}

std::map<std::string, StoredDocument> StandIn::site_pages(const std::string& email) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->account_or_die(email).site_pages;
}

void StandIn::set_components(const std::string& email,
                             std::map<std::string, StoredDocument> components) {
  std::lock_guard lock(impl_->mutex);
  impl_->account_or_die(email).components = std::move(components);
}

std::map<std::string, StoredDocument> StandIn::components(const std::string& email) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->account_or_die(email).components;
}

void StandIn::set_plimb_config(const std::string& email, std::optional<std::string> content) {
  std::lock_guard lock(impl_->mutex);
  impl_->account_or_die(email).plimb_config = std::move(content);
}

void StandIn::set_baseline_count(const std::string& email, std::uint64_t count) {
  std::lock_guard lock(impl_->mutex);
  impl_->account_or_die(email).baseline = count;
}

void StandIn::set_reverse_map_reply(const std::string& email, Json data) {
  std::lock_guard lock(impl_->mutex);
  impl_->account_or_die(email).reverse_map_reply = std::move(data);
}

std::map<std::string, std::string> StandIn::sources(const std::string& email) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->account_or_die(email).sources;
}

void StandIn::set_sources(const std::string& email, std::map<std::string, std::string> sources) {
  std::lock_guard lock(impl_->mutex);
  impl_->account_or_die(email).sources = std::move(sources);
}

// ---- faults and journal ----

void StandIn::inject_fault(std::string method, std::string path, Fault fault, std::size_t count) {
  // A count of 0 must not enter the queue: take_fault() subtracts before it compares, so the
  // unsigned count would wrap around and the fault would practically never run out.
  if (count == 0) return;
  std::lock_guard lock(impl_->mutex);
  impl_->faults.push_back({std::move(method), std::move(path), std::move(fault), count});
}

void StandIn::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
}

std::size_t StandIn::pending_faults() const {
  std::lock_guard lock(impl_->mutex);
  std::size_t total = 0;
  // Counts the requests still to be hit, not the entries: a fault injected with a count of 3 and
  // met once adds 2. A test can check for 0 to be sure that every fault was met.
  for (const auto& entry : impl_->faults) total += entry.remaining;
  return total;
}

std::vector<RecordedRequest> StandIn::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->journal;
}

std::vector<RecordedRequest> StandIn::requests(std::string_view method,
                                               std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> matching;
  // Keeps the order of arrival. The method must match exactly, and the path may end in "*" to
  // select a group, by the same rule as for faults.
  for (const auto& request : impl_->journal) {
    if (request.method == method && route_matches(path, request.path)) {
      matching.push_back(request);
    }
  }
  return matching;
}

void StandIn::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->journal.clear();
}

}  // namespace kelvo::standin
