#include "path_utils/path_utils.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <vector>

namespace kelvo_client::path_utils {

std::string lowercase(std::string_view text) {
  // ICU's fromUTF8 puts U+FFFD in place of each ill-formed sequence; toLower with the root
  // locale applies the full mapping, including multi-character results and final sigma.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string normalize_relative_path(std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::size_t first = slashed.find_first_not_of('/');
  if (first == std::string::npos) return {};
  return lowercase(std::string_view(slashed).substr(first));
}

std::string normalize_relative_pathbuf(const std::filesystem::path& path) {
  // The native form is raw bytes on Linux; lowercase() replaces what is not UTF-8.
  return normalize_relative_path(path.native());
}

std::string normalize_api_path(std::string_view path) {
  std::string key = normalize_relative_path(path);
  std::string out;
  out.reserve(key.size() + 1);
  out += '/';
  out += key;
  return out;
}

namespace {

// The components that count when a path is compared with the root.
std::vector<std::filesystem::path> significant_components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  for (const std::filesystem::path& c : p) {
    if (c.empty() || c == ".") continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> relative_to_root(const std::filesystem::path& path,
                                                      const std::filesystem::path& root) {
  const std::vector<std::filesystem::path> full = significant_components(path);
  const std::vector<std::filesystem::path> base = significant_components(root);
  if (base.size() > full.size() || !std::equal(base.begin(), base.end(), full.begin())) return std::nullopt;
  std::filesystem::path rest;
  for (std::size_t i = base.size(); i < full.size(); ++i) rest /= full[i];
  return rest;
}

}  // namespace kelvo_client::path_utils
