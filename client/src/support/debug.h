// support/debug.h - the quoted debug form of texts and paths used in messages ("{:?}").
//
//   debug_str("a\"b\n")        -> "\"a\\\"b\\n\""
//   debug_path("/tmp/x\xff")   -> "\"/tmp/x\\xFF\""
//   debug_opt(std::optional<std::string>{}) -> "None"
//
// Escapes \" \\ \n \r \t \0; other non-printable characters become \u{hex} (lower-case, no
// leading zeros); printable non-ASCII stays as it is; bytes that are not UTF-8 become \xNN.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo_client::support {

std::string debug_str(std::string_view text);
std::string debug_path(const std::filesystem::path& path);

template <class T>
std::string debug_opt(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return "Some(" + debug_path(*value) + ")";
  } else {
    return "Some(" + debug_str(*value) + ")";
  }
}

// True for a code point that the debug form writes as it is.
bool is_printable(char32_t c);

// escape_controls() - `text` as it is, except that control characters (C0, DEL, C1), line and
// paragraph separators and invisible format characters (bidirectional overrides among them)
// take the debug form's escapes, and bytes that are not UTF-8 become \xNN. No quotes are
// added and backslashes stay, so a debug form inside `text` reads the same:
//   escape_controls("a.md\nINFO x")  -> "a.md\\nINFO x"
// What a page or the service names can then never start a new line, nor reorder one.
std::string escape_controls(std::string_view text);

}  // namespace kelvo_client::support
