// Reply envelopes, request records, faults and hashing: the wire-level pieces every route uses.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "standin/service.h"

namespace kelvo::standin {

namespace {

// Maps ASCII letters only and ignores the locale. Bytes of multi-byte UTF-8 characters pass
// through unchanged.
char lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lower_char);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return lower_char(x) == lower_char(y); });
}

// Strips spaces, tabs and line ends from both ends and keeps inner ones: for " a b " begin is 1
// and end is 3, so three characters are kept, "a b".
std::string trim(std::string_view text) {
  auto begin = text.find_first_not_of(" \t\r\n");
  // Blank or empty text has to leave here, because substr would throw on a start of npos.
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

namespace {

// Returns 0 to 15, or -1 for a character that is not a hex digit; percent_decode relies on the
// negative value to reject bad escapes.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A plus sign stays a plus sign.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text and be valid hex; otherwise the percent sign is copied
    // literally, as in "%4" or "%zz". For "%2F" the result is 2 * 16 + 15 = 47, a slash.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// Writes compact JSON. Invalid UTF-8 is replaced with U+FFFD, where the library's default handler
// would throw, so bodies with arbitrary bytes can still be serialized.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json optional_text(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

// A missing key, a value of another type (null included) and a non-object all give nullopt, so
// callers can't tell these cases apart. An empty string is returned as a present value.
std::optional<std::string> text_field(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string iso_time(std::uint64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // Converts in UTC, which the literal Z in the format promises; 0 gives 1970-01-01T00:00:00Z. The
  // _r variant fills the local tm instead of a shared static one.
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

std::string content_type_for(std::string_view path) {
  // Only the text after the last dot counts, in any letter case: "A.HTML" is text/html, while
  // "a.tar.gz" looks up "gz" and falls through to the default.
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

// A success envelope has no error key, whereas error_body writes data as null next to the error.
Reply ok(Json data) {
  Json envelope = Json::object();
  envelope["success"] = true;
  envelope["data"] = std::move(data);
  return {200, dump(envelope)};
}

Reply failure(int status, std::string_view error) { return {status, error_body(error)}; }

// Sends the value as it is, without the success/data envelope, for replies that need another
// shape.
Reply bare(int status, const Json& body) { return {status, dump(body)}; }

Reply text(int status, std::string body) { return {status, std::move(body), "text/plain"}; }

bool route_matches(std::string_view pattern, std::string_view path) {
  if (!pattern.empty() && pattern.back() == '*') {
    pattern.remove_suffix(1);
    return path.starts_with(pattern);
  }
  return pattern == path;
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "kelvo-standin: %s\n", message.c_str());
  std::abort();
}

std::string error_body(std::string_view error) {
  Json envelope = Json::object();
  envelope["success"] = false;
  envelope["data"] = nullptr;
  envelope["error"] = error;
  return dump(envelope);
}

// ---- RecordedRequest -------------------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // Names match in any letter case, and when a header is repeated the first one in stored order
  // wins.
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Walks the pairs from left to right and returns the first match. For "a=1&b", a gives "1", b
// gives an empty string and c gives nullopt. Names are decoded before comparison, so pass the key
// in decoded form.
std::optional<std::string> RecordedRequest::query_value(std::string_view key) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    // Clearing the rest after the last pair is what ends the loop.
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    auto eq = pair.find('=');
    std::string name = percent_decode(pair.substr(0, eq));
    if (name != key) continue;
    // Must come before the next line: npos + 1 wraps to 0, so a pair without an equals sign would
    // return its own name as the value.
    if (eq == std::string_view::npos) return std::string{};
    return percent_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::optional<Json> RecordedRequest::json() const {
  // With exceptions turned off, a parse error yields a discarded value, which becomes nullopt. A
  // body of "null" is valid JSON and gives an optional that holds null.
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
    // The name is compared without regard to case, so a header recorded as "authorization" is
    // redacted too.
    os << "\n  " << key << ": " << (iequals(key, "Authorization") ? "<redacted>" : value);
  }
  if (!request.body.empty()) os << "\n  body: " << request.body;
  return os;
}

// GoogleTest finds this overload by argument-dependent lookup when it prints a value; forwarding
// to operator<< keeps the same redaction in test failures.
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

Fault Fault::delayed(std::chrono::milliseconds delay) {
  Fault fault;
  // Pass combined with a delay: only the timing is set here, with no status or body.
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

Fault Fault::endless_pages(std::size_t entries_per_page) {
  Fault fault;
  fault.kind = Kind::EndlessPages;
  // Holds the size of one page here, while long_list uses the same field for the length of its
  // whole list.
  fault.entries = entries_per_page;
  return fault;
}

Fault Fault::long_list(std::size_t entries) {
  Fault fault;
  fault.kind = Kind::LongList;
  fault.entries = entries;
  return fault;
}

Fault Fault::unsuccessful(std::optional<std::string> error) {
  Fault fault;
  fault.kind = Kind::Unsuccessful;
  fault.error = std::move(error);
  return fault;
}

// Starts from a default Fault, so the gate is the only thing set.
Fault Fault::gated(std::string gate) { return Fault{}.at_gate(std::move(gate)); }

// Works on a copy and keeps the other settings, so calls can be chained:
// Fault::delayed(d).at_gate("g") has both the delay and the gate.
Fault Fault::at_gate(std::string gate) const {
  Fault fault = *this;
  fault.gate = std::move(gate);
  return fault;
}

// Returns 64 lower-case hex characters, two for each of the 32 digest bytes. Comparisons with this
// text are sensitive to letter case.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    die("SHA-256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // The high four bits go first, so byte 0x2f is written as "2f".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

// The containers are created explicitly because a default Json value would serialize as null
// instead of {} or []. The version here is a field inside the document, not the counter that
// pushes advance.
Json empty_structure() {
  Json structure = Json::object();
  structure["version"] = 1;
  structure["folders"] = Json::object();
  structure["files"] = Json::object();
  structure["ignorePatterns"] = Json::array();
  return structure;
}

// Both lists are present even when empty, so a reader can iterate over them without checking for
// null.
Json empty_reverse_map() {
  Json data = Json::object();
  data["sourceUpdates"] = Json::array();
  data["unmappedChanges"] = Json::array();
  return data;
}

}  // namespace kelvo::standin
