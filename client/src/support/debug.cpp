#include "support/debug.h"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "support/utf8.h"

namespace kelvo_client::support {
namespace {

void append_escaped(std::string& out, char32_t c) {
  switch (c) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case 0: out += "\\0"; break;
    default: out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  }
}

bool is_control(char32_t c) {
  if (c < 0x20 || c == 0x7F) return true;
  if (c < 0x7F) return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return true;
    default: return false;
  }
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (std::size_t i = 0; i < s.size();) {
    auto decoded = utf8::decode(s, i);
    if (!decoded) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i]));
      // Only one byte is skipped, so a valid character right after a bad byte still decodes.
      ++i;
      continue;
    }
    auto [c, n] = *decoded;
    i += n;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (is_printable(c)) {
          utf8::append(out, c);
        } else {
          append_escaped(out, c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

bool is_printable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  // Accepts the plain blank here, before U_SPACE_SEPARATOR below would reject it.
  if (c < 0x7F) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return false;
    default: return true;
  }
}

std::string debug_str(std::string_view text) { return quote(text); }

// Quotes and backslashes pass through unchanged, unlike in quote.
std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto decoded = utf8::decode(text, i);
    if (!decoded) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    auto [c, n] = *decoded;
    if (is_control(c)) {
      append_escaped(out, c);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string debug_path(const std::filesystem::path& path) { return quote(path.native()); }

}  // namespace kelvo_client::support
