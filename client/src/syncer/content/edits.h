// syncer/content/edits.h - the arithmetic of one source edit against the byte ranges of its chunks.
//
//   EditOperation e = compute_edit_operation(old_text, new_text);
//   apply_edit_to_chunk(chunk, e);                      // moves chunk.start / chunk.end only
//   chunk.content = slice_content(new_text, chunk.start, chunk.end);
//
// Offsets count bytes of UTF-8 text, end exclusive. All sums saturate at 0 and at the
// largest 64-bit value, so ranges from the manifest (outside input) never wrap.
//
// Pure functions: no state, never fail, callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/chunk_manifest.h"

namespace kelvo_client::syncer {

// The single edit that turns an old text into a new one: the old bytes
// [position, position + old_len) are replaced by the new bytes [position, position + new_len).
struct EditOperation {
  std::uint64_t position = 0;
  std::uint64_t old_len = 0;
  std::uint64_t new_len = 0;
  friend bool operator==(const EditOperation&, const EditOperation&) = default;
};

// compute_edit_operation() - the longest common prefix and then the longest common suffix
// that does not overlap it in the shorter text; what lies between is the edit.
// NOTE: equal texts give position = their length and both lengths 0.
EditOperation compute_edit_operation(std::string_view old_text, std::string_view new_text);

// align_edit_to_chars() - widens `edit` so that it starts and ends on character boundaries
// of both (valid UTF-8) texts. The byte-wise prefix and suffix may stop inside a character
// (é -> è differ only in their last byte); moving a chunk boundary to such an offset would
// cut a character in two.
EditOperation align_edit_to_chars(std::string_view old_text, std::string_view new_text, EditOperation edit);

// apply_edit_to_chunk() - moves chunk.start and chunk.end over the edit. An insertion at
// the chunk's start joins the chunk; one at its end does not. Leaves chunk.content alone.
void apply_edit_to_chunk(api::client::ChunkInfo& chunk, const EditOperation& edit);

// slice_content() - the bytes [start, min(end, size)) as text, each invalid UTF-8 sequence
// replaced by U+FFFD; empty when start is not below both the size and end.
std::string slice_content(std::string_view data, std::uint64_t start, std::uint64_t end);

// range_fits_text() - true when start <= end <= text.size() and both offsets fall on
// character boundaries of `text`. Manifest ranges that fail this are not moved.
bool range_fits_text(std::string_view text, std::uint64_t start, std::uint64_t end);

// is_char_boundary() - offset 0, the size, or an offset whose byte is not a UTF-8
// continuation byte. Offsets past the size are not boundaries.
bool is_char_boundary(std::string_view text, std::uint64_t offset);

// valid_utf8() - true when `data` is well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool valid_utf8(std::string_view data);

}  // namespace kelvo_client::syncer
