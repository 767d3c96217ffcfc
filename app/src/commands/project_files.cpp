#include "commands/project_files.h"

#include <array>
#include <optional>
#include <utility>

#include "indexer/indexer.h"
#include "support/ascii.h"
#include "support/confined.h"
#include "support/log.h"

namespace app_lib::commands {

using core::kLogTarget;

namespace log = kelvo_client::support::log;
using kelvo_client::support::ConfinedFolder;

namespace {

ProjectFileAnswer refusal(int status, std::string_view reason) { return {status, reason, "text/plain", ""}; }

ProjectFileAnswer not_found(std::string_view path, std::string_view why) {
  log::debug(kLogTarget, "Project file not served: {}: {}", path, why);
  return refusal(404, "Not Found");
}

}  // namespace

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
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string_view extension = name.substr(dot);
  for (const auto& [ext, type] : kTypes) {
    if (kelvo_client::support::ascii_iequals(ext, extension)) return type;
  }
  return "application/octet-stream";
}

ProjectFileAnswer serve_project_file(const AppState& state, std::string_view method, std::string_view path) {
  if (method != "GET") return refusal(405, "Method Not Allowed");
  if (!state.api_client.is_authenticated()) return refusal(403, "Forbidden");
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
  auto bytes = ConfinedFolder::read_bytes(*file);
  if (!bytes) return not_found(path, bytes.error().message());
  return {200, "OK", std::string(content_type_for(entry->name)), std::move(*bytes)};
}

}  // namespace app_lib::commands
