#include "path_utils/path_utils.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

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

}  // namespace kelvo_client::path_utils
