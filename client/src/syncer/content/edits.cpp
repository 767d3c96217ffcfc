#include "syncer/content/edits.h"

#include <algorithm>
#include <limits>

#include "support/utf8.h"

namespace kelvo_client::syncer {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

// a + (i - d) without leaving [0, max].
std::uint64_t sat_shift(std::uint64_t a, std::uint64_t add, std::uint64_t sub) {
  if (add >= sub) return sat_add(a, add - sub);
  const std::uint64_t down = sub - add;
  return down > a ? 0 : a - down;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// How a sequence led by s[0] must be: `want` bytes long (0 when no sequence starts with that
// byte), of which the first `got` are there and well-formed. The rules are those of the
// Unicode standard's table of well-formed byte sequences.
struct LeadPrefix {
  std::size_t want = 0;
  std::size_t got = 1;
};

LeadPrefix lead_prefix(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  LeadPrefix p;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    p.want = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    p.want = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    p.want = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return p;
  }
  if (p.got < s.size() && b(p.got) >= lo && b(p.got) <= hi) {
    ++p.got;
    while (p.got < p.want && p.got < s.size() && is_continuation(b(p.got))) ++p.got;
  }
  return p;
}

// Length of the well-formed UTF-8 sequence at the front of `s`, or 0 when it is not one.
std::size_t sequence_length(std::string_view s) {
  if (static_cast<unsigned char>(s[0]) < 0x80) return 1;
  const LeadPrefix p = lead_prefix(s);
  return p.want != 0 && p.got == p.want ? p.want : 0;
}

// Bytes of the maximal prefix of an ill-formed sequence, which becomes one U+FFFD.
std::size_t invalid_prefix_length(std::string_view s) {
  const LeadPrefix p = lead_prefix(s);
  return p.want == 0 ? 1 : p.got;
}

}  // namespace

EditOperation compute_edit_operation(std::string_view old_text, std::string_view new_text) {
  const std::size_t m = std::min(old_text.size(), new_text.size());
  std::size_t prefix = 0;
  while (prefix < m && old_text[prefix] == new_text[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < m - prefix && old_text[old_text.size() - 1 - suffix] == new_text[new_text.size() - 1 - suffix]) {
    ++suffix;
  }
  return EditOperation{prefix, old_text.size() - prefix - suffix, new_text.size() - prefix - suffix};
}

EditOperation align_edit_to_chars(std::string_view old_text, std::string_view new_text, EditOperation edit) {
  // The bytes before `position` are shared, so stepping back moves both texts alike.
  while (edit.position > 0 && ((edit.position < old_text.size() && !is_char_boundary(old_text, edit.position)) ||
                               (edit.position < new_text.size() && !is_char_boundary(new_text, edit.position)))) {
    --edit.position;
    ++edit.old_len;
    ++edit.new_len;
  }
  // The bytes after the edit are shared too, so one test covers both texts.
  for (;;) {
    const std::uint64_t old_end = edit.position + edit.old_len;
    const std::uint64_t new_end = edit.position + edit.new_len;
    if (old_end >= old_text.size() || new_end >= new_text.size()) break;
    if (is_char_boundary(old_text, old_end)) break;
    ++edit.old_len;
    ++edit.new_len;
  }
  return edit;
}

void apply_edit_to_chunk(api::client::ChunkInfo& chunk, const EditOperation& edit) {
  const std::uint64_t p = edit.position;
  const std::uint64_t d = edit.old_len;
  const std::uint64_t i = edit.new_len;
  const std::uint64_t old_end = sat_add(p, d);
  const std::uint64_t new_end = sat_add(p, i);
  std::uint64_t& s = chunk.start;
  std::uint64_t& e = chunk.end;

  if (e <= p) return;  // the edit starts at or after the chunk's end
  if (s > old_end) {   // the edit ends before the chunk starts
    s = sat_shift(s, i, d);
    e = sat_shift(e, i, d);
    return;
  }
  if (s <= p && old_end <= e) {  // inside the chunk
    e = sat_shift(e, i, d);
    return;
  }
  if (p < s && old_end <= e) {  // begins before the chunk, ends within it
    s = new_end;
    e = sat_shift(e, i, d);
    return;
  }
  if (s <= p) {  // begins inside the chunk, runs past its end
    e = new_end;
    return;
  }
  s = new_end;  // covers the whole chunk
  e = new_end;
}

std::string slice_content(std::string_view data, std::uint64_t start, std::uint64_t end) {
  if (start >= data.size() || start >= end) return {};
  std::string_view part = data.substr(start, std::min<std::uint64_t>(end, data.size()) - start);
  std::string out;
  out.reserve(part.size());
  while (!part.empty()) {
    if (const std::size_t n = sequence_length(part); n != 0) {
      out.append(part.substr(0, n));
      part.remove_prefix(n);
      continue;
    }
    out.append("\xEF\xBF\xBD");
    part.remove_prefix(invalid_prefix_length(part));
  }
  return out;
}

bool is_char_boundary(std::string_view text, std::uint64_t offset) {
  if (offset == 0 || offset == text.size()) return true;
  if (offset > text.size()) return false;
  return !is_continuation(static_cast<unsigned char>(text[offset]));
}

bool range_fits_text(std::string_view text, std::uint64_t start, std::uint64_t end) {
  return start <= end && end <= text.size() && is_char_boundary(text, start) && is_char_boundary(text, end);
}

bool valid_utf8(std::string_view data) { return support::utf8::is_valid(data); }

}  // namespace kelvo_client::syncer
