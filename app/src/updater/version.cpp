/*
 * Turns version text into a Version, writes it back and orders two of them. Version::parse() peels
 * the text from the right: the build part goes first, then the pre-release, and what is left must
 * be exactly three numbers. The comparison leans on that parsing, because numeric identifiers are
 * ranked by length and so must carry no leading zeros.
 */
#include "updater/version.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace app_lib::updater {

using kelvo_client::support::Error;
using kelvo_client::support::Result;

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A numeric part: digits without a leading zero, within 64 bits.
bool parse_number(std::string_view s, std::uint64_t& out) {
  // "0" passes and "01" does not; from_chars then reports 18446744073709551616 as out of range, so
  // a number too large is refused instead of wrapping.
  if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty part. That
// is how parse() comes to refuse "1.2.3-" and "1.2.3+".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t pos = 0;;) {
    std::size_t next = s.find(sep, pos);
    parts.push_back(s.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) return parts;
    pos = next + 1;
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool a_num = is_digits(a);
  bool b_num = is_digits(b);
  if (a_num && b_num) {
    // No leading zeros, so the longer number is the larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
  auto invalid = [&] { return Error(fmt::format("`{}` is not a semantic version", text)); };
  std::string_view rest = text;
  if (rest.starts_with('v')) rest.remove_prefix(1);

  Version v;
  // Build metadata may itself contain hyphens, so it is cut off before the search for "-":
  // "1.2.3+a-b" has no pre-release.
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    if (!std::ranges::all_of(split(build, '.'), is_identifier)) return invalid();
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // Only the first hyphen separates; "1.0.0-x-y" has the single identifier "x-y".
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split(rest.substr(dash + 1), '.')) {
      if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id.front() == '0')) return invalid();
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  std::vector<std::string_view> core = split(rest, '.');
  if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
      !parse_number(core[2], v.patch)) {
    return invalid();
  }
  return v;
}

std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + fmt::format("{}", fmt::join(pre, "."));
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A release outranks its own pre-releases.
  if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
  if (a.pre.empty()) return std::strong_ordering::greater;
  if (b.pre.empty()) return std::strong_ordering::less;
  std::size_t n = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  // With all shared identifiers equal, the longer list ranks higher: "1.0.0-rc" is below
  // "1.0.0-rc.1".
  return a.pre.size() <=> b.pre.size();
}

}  // namespace app_lib::updater
