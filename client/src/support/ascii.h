// support/ascii.h - comparisons of protocol words (header names, charsets, schemes, file
// extensions) that ignore ASCII case only, whatever the process's locale, and the character
// classes that header values are checked against.
#pragma once

#include <string_view>

namespace kelvo_client::support {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

constexpr bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// Every byte from 0x21 ('!') to 0x7E ('~'), and not empty: the form of a token that goes into
// a header. A blank, a control character (CR, LF, NUL) or a byte beyond ASCII fails.
constexpr bool is_visible_ascii(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '!' || c > '~') return false;
  }
  return true;
}

// A header value as this client writes one: visible ASCII, blanks and tabs. CR or LF would end
// the line and start another header; NUL would cut it short.
constexpr bool is_header_value_text(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && (c < '!' || c > '~')) return false;
  }
  return true;
}

}  // namespace kelvo_client::support
