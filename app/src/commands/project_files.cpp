/*
 * Answers a request for one file of the chosen folder with a status, headers and an open
 * descriptor. A request first passes the method, sign-in and folder checks, then its path is
 * cleaned and walked beneath the folder, and the file found is opened and measured. The Range text
 * is resolved against that measured size, so the offset and length handed out fit the file as it
 * stood then. Refusals return early with no descriptor; success moves it into the answer.
 */
#include "commands/project_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "indexer/indexer.h"
#include "support/ascii.h"
#include "support/confined.h"
#include "support/log.h"

namespace app_lib::commands {

using core::kLogTarget;

namespace log = kelvo_client::support::log;
using kelvo_client::support::ConfinedFolder;

namespace {

// Leaves the file, offset, length and content_range at their defaults. `reason` is kept as a view,
// so its text must outlive the answer; the callers here pass literals.
ProjectFileAnswer answer_of(int status, std::string_view reason, std::string content_type) {
  ProjectFileAnswer answer;
  answer.status = status;
  answer.reason = reason;
  answer.content_type = std::move(content_type);
  return answer;
}

ProjectFileAnswer refusal(int status, std::string_view reason) { return answer_of(status, reason, "text/plain"); }

// The reason goes to the debug log only; the answer itself is the same for every cause.
ProjectFileAnswer not_found(std::string_view path, std::string_view why) {
  log::debug(kLogTarget, "Project file not served: {}: {}", path, why);
  return refusal(404, "Not Found");
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The whole text must be one number. "12x" stops at the x, short of the end, and a value above 64
// bits reports an error; both give none, as do empty text and a sign.
std::optional<std::uint64_t> count_of(std::string_view digits) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

ByteRange byte_range(std::string_view header, std::uint64_t size) {
  using Kind = ByteRange::Kind;
  const ByteRange whole{Kind::Whole, 0, size};
  const ByteRange unsatisfiable{Kind::Unsatisfiable, 0, 0};
  header = trim(header);
  constexpr std::string_view kUnit = "bytes=";
  // An empty header also ends here, since it lacks the prefix.
  if (!kelvo_client::support::ascii_istarts_with(header, kUnit)) return whole;
  std::string_view range_text = header.substr(kUnit.size());
  // Several ranges would need a multipart answer; the whole file serves them too.
  if (range_text.find(',') != std::string_view::npos) return whole;
  std::size_t dash = range_text.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view first_text = trim(range_text.substr(0, dash));
  std::string_view last_text = trim(range_text.substr(dash + 1));
  if (first_text.empty()) {
    std::optional<std::uint64_t> suffix = count_of(last_text);
    if (!suffix) return whole;
    if (*suffix == 0 || size == 0) return unsatisfiable;
    // Clamped before the subtraction, which would otherwise wrap. With size 1000, "-300" gives
    // offset 700 and length 300, and "-5000" gives offset 0 and length 1000.
    std::uint64_t length = std::min(*suffix, size);
    return {Kind::Part, size - length, length};
  }
  std::optional<std::uint64_t> first = count_of(first_text);
  if (!first) return whole;
  // An empty file has no last byte, and size - 1 would wrap. The 0 is never used as a position,
  // because the check against size below turns away every first byte.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    std::optional<std::uint64_t> asked = count_of(last_text);
    // Compared before clamping: for size 100, "900-950" is well formed and must end as
    // unsatisfiable, not be taken for a reversed range and answered whole.
    if (!asked || *asked < *first) return whole;
    last = std::min(*asked, last);
  }
  if (*first >= size) return unsatisfiable;
  // Both ends are inclusive, hence the + 1: with size 1000, "200-4999" has its last byte clamped
  // to 999 and gives length 800.
  return {Kind::Part, *first, last - *first + 1};
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
      {".apng", "image/apng"},   {".avif", "image/avif"},  {".bmp", "image/bmp"},  {".gif", "image/gif"},
      {".ico", "image/x-icon"},  {".jpeg", "image/jpeg"},  {".jpg", "image/jpeg"}, {".png", "image/png"},
      {".svg", "image/svg+xml"}, {".webp", "image/webp"},  {".otf", "font/otf"},   {".ttf", "font/ttf"},
      {".woff", "font/woff"},    {".woff2", "font/woff2"}, {".mp3", "audio/mpeg"}, {".m4a", "audio/mp4"},
      {".oga", "audio/ogg"},     {".ogg", "audio/ogg"},    {".wav", "audio/wav"},  {".mp4", "video/mp4"},
      {".ogv", "video/ogg"},     {".webm", "video/webm"},  {".vtt", "text/vtt"},   {".css", "text/css"},
  }};
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Searched in the last path segment only, so the dot in "v1.2/readme" is not taken for an
  // extension.
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string_view extension = name.substr(dot);
  for (const auto& [ext, type] : kTypes) {
    if (kelvo_client::support::ascii_iequals(ext, extension)) return type;
  }
  return "application/octet-stream";
}

ProjectFileAnswer serve_project_file(const AppState& state, std::string_view method, std::string_view path,
                                     std::string_view range) {
  if (method != "GET") return refusal(405, "Method Not Allowed");
  if (!state.api_client.is_authenticated()) return refusal(403, "Forbidden");
  // A copy, so the file work below runs without holding the folder's lock.
  std::optional<std::filesystem::path> folder = state.current_folder.get();
  if (!folder) return refusal(403, "Forbidden");

  // The address names a place beneath the folder: its leading "/" is the folder itself.
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty() || path.ends_with('/')) return not_found(path, "no listing");
  if (path.find('\0') != std::string_view::npos) return not_found("", "a NUL in the path");

  auto confined = ConfinedFolder::open(*folder, kelvo_client::indexer::match_case_variant);
  if (!confined) return not_found(path, confined.error().message());
  auto entry = confined->reach(path, ConfinedFolder::Absent::Fail);
  if (!entry) return not_found(path, entry.error().message());
  auto file = ConfinedFolder::open_for_reading(*entry);
  if (!file) return not_found(path, file.error().message());
  struct stat st {};
  // Asks the open descriptor, not the path, so the size belongs to the very file that will be
  // streamed even if the name is replaced meanwhile.
  if (::fstat(file->get(), &st) != 0) return not_found(path, kelvo_client::support::os_error_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);

  ProjectFileAnswer answer = answer_of(200, "OK", std::string(content_type_for(entry->name)));
  ByteRange asked = byte_range(range, size);
  switch (asked.kind) {
    case ByteRange::Kind::Whole: break;
    case ByteRange::Kind::Part:
      answer.status = 206;
      answer.reason = "Partial Content";
      // The header names the last byte inclusively: offset 700, length 300 and size 1000 give
      // "bytes 700-999/1000". A part holds at least one byte, so the - 1 cannot wrap.
      answer.content_range = fmt::format("bytes {}-{}/{}", asked.offset, asked.offset + asked.length - 1, size);
      break;
    case ByteRange::Kind::Unsatisfiable:
      // Replaces the whole answer, dropping the file's content type. The descriptor has not been
      // moved yet and closes on return.
      answer = refusal(416, "Range Not Satisfiable");
      answer.content_range = fmt::format("bytes */{}", size);
      return answer;
  }
  answer.file = std::move(*file);
  answer.offset = asked.offset;
  answer.length = asked.length;
  return answer;
}

}  // namespace app_lib::commands
