/*
 * Table-driven checks of the byte arithmetic that carries a text change over to stored chunk
 * ranges. One table compares two texts to get a single edit, a second moves a chunk's range
 * through such an edit, and a third cuts a range out of a text. The remaining tests cover UTF-8:
 * widening an edit to whole characters, checking that a range falls on character boundaries, and
 * telling well-formed bytes from malformed ones. Offsets and lengths count bytes, not characters,
 * and ranges are half-open. The cases share no state, so each row can be read and changed alone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "syncer/content/edits.h"
#include "support/testing.h"

namespace kelvo_client::syncer {
namespace {

using ::kelvo_client::support::testing::PrintTo;

using api::client::ChunkInfo;

struct EditCase {
  const char* name;
  std::string old_text;
  std::string new_text;
  // Reads as {start, bytes removed from the old text, bytes inserted from the new text}; "one two
  // three" to "one 2 three" gives {4, 3, 1}.
  EditOperation want;
};

class ComputeEdit : public ::testing::TestWithParam<EditCase> {};

TEST_P(ComputeEdit, FindsTheSingleEdit) {
  const EditCase& c = GetParam();
  EXPECT_EQ(compute_edit_operation(c.old_text, c.new_text), c.want);
}

// The common prefix is taken first and the common suffix may not overlap it. For "aaa" to "aa" the
// prefix uses both bytes of the new text, so no suffix is left and the edit is {2, 1, 0}. Equal
// texts give an empty edit at their end, here {4, 0, 0}. The last row shows that this step ignores
// characters: both forms share the byte C3, so the edit starts at 4, inside the character. Row
// names become test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ComputeEdit,
    ::testing::Values(EditCase{"insert_inside", "abc", "abXc", {2, 0, 1}},
                      EditCase{"suffix_limited_by_shorter_text", "aaa", "aa", {2, 1, 0}},
                      EditCase{"insert_word", "hello world", "hello there world", {6, 0, 6}},
                      EditCase{"equal_texts", "same", "same", {4, 0, 0}}, EditCase{"from_empty", "", "abc", {0, 0, 3}},
                      EditCase{"to_empty", "abc", "", {0, 3, 0}},
                      EditCase{"replace_middle", "Hello world", "Hello big world", {6, 0, 4}},
                      EditCase{"replace_different_length", "one two three", "one 2 three", {4, 3, 1}},
                      EditCase{"append", "abc", "abcdef", {3, 0, 3}},
                      EditCase{"multibyte_last_byte_differs", "caf\xC3\xA9", "caf\xC3\xA8", {4, 1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ChunkCase {
  const char* name;
  std::uint64_t start;
  std::uint64_t end;
  EditOperation edit;
  // The expected range in the text after the edit, whereas start and end refer to the text before
  // it.
  std::uint64_t want_start;
  std::uint64_t want_end;
};

class ApplyEdit : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ApplyEdit, MovesTheRange) {
  const ChunkCase& c = GetParam();
  // The content is a marker: moving a range must leave the chunk's text alone, even when the edit
  // falls inside it.
  ChunkInfo chunk{"a.md", c.start, c.end, "kept"};
  apply_edit_to_chunk(chunk, c.edit);
  EXPECT_EQ(chunk.start, c.want_start);
  EXPECT_EQ(chunk.end, c.want_end);
  EXPECT_EQ(chunk.content, "kept");
}

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// An edit ending at or before the chunk shifts both ends by inserted minus removed bytes, except
// that an insertion exactly at the start joins the chunk, while one at the end stays out. Where an
// edit crosses the start, its new text stays outside: {8, 4, 1} replaces 8..12, so the chunk
// begins at 8 + 1 = 9 and ends at 20 - 3 = 17. Where it crosses the end, the new text belongs to
// the chunk: {18, 5, 4} ends it at 18 + 4 = 22. A chunk swallowed by a wider edit becomes empty
// just after the new text, at 5 + 2 = 7.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplyEdit,
    ::testing::Values(
        // A chunk from 10 to 20.
        ChunkCase{"insert_before", 10, 20, {5, 0, 3}, 13, 23},
        ChunkCase{"insert_at_start_joins", 10, 20, {10, 0, 3}, 10, 23},
        ChunkCase{"insert_inside", 10, 20, {15, 0, 3}, 10, 23},
        ChunkCase{"insert_at_end_stays_out", 10, 20, {20, 0, 3}, 10, 20},
        ChunkCase{"insert_after", 10, 20, {25, 0, 3}, 10, 20}, ChunkCase{"delete_before", 10, 20, {2, 5, 0}, 5, 15},
        ChunkCase{"delete_across_start", 10, 20, {8, 4, 0}, 8, 16},
        ChunkCase{"delete_inside", 10, 20, {12, 3, 0}, 10, 17},
        ChunkCase{"delete_across_end", 10, 20, {18, 7, 0}, 10, 18},
        ChunkCase{"delete_after", 10, 20, {20, 5, 0}, 10, 20}, ChunkCase{"delete_around", 0, 30, {0, 30, 0}, 0, 0},
        ChunkCase{"delete_around_inner_chunk", 10, 20, {0, 30, 0}, 0, 0},
        ChunkCase{"replace_before", 10, 20, {2, 3, 6}, 13, 23}, ChunkCase{"replace_inside", 10, 20, {12, 2, 5}, 10, 23},
        ChunkCase{"replace_across_start", 10, 20, {8, 4, 1}, 9, 17},
        ChunkCase{"replace_across_end", 10, 20, {18, 5, 4}, 10, 22},
        ChunkCase{"replace_around", 10, 20, {5, 20, 2}, 7, 7},
        ChunkCase{"replace_whole_chunk_exactly", 10, 20, {10, 10, 4}, 10, 14},
        ChunkCase{"edit_ending_at_start", 10, 20, {5, 5, 1}, 6, 16},
        ChunkCase{"empty_chunk_insert_at_zero", 0, 0, {0, 0, 4}, 0, 0},
        // Ranges from the manifest are outside input: sums saturate instead of wrapping.
        ChunkCase{"saturates_below_zero", 3, 5, {0, 2, 0}, 1, 3},
        ChunkCase{"saturates_at_max", kMax - 1, kMax, {0, 0, 10}, kMax, kMax},
        ChunkCase{"bad_range_start_after_end", 30, 10, {5, 0, 2}, 32, 12},
        ChunkCase{"huge_edit_does_not_wrap", 10, 20, {kMax - 1, 5, 5}, 10, 20}),
    [](const auto& info) { return std::string(info.param.name); });

struct SliceCase {
  const char* name;
  std::string data;
  std::uint64_t start;
  std::uint64_t end;
  std::string want;
};

class Slice : public ::testing::TestWithParam<SliceCase> {};

TEST_P(Slice, CutsText) {
  const SliceCase& c = GetParam();
  EXPECT_EQ(slice_content(c.data, c.start, c.end), c.want);
}

// An end past the data is clamped, and an empty or reversed range gives an empty string. Bytes
// that form no valid character come out as U+FFFD (EF BF BD): cutting E2 82 AC after two bytes
// leaves one replacement, not two. The literals around FF are split because "b" is a hex digit and
// would otherwise be read as part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Table, Slice,
    ::testing::Values(SliceCase{"middle", "Hello big world", 6, 9, "big"}, SliceCase{"whole", "abc", 0, 3, "abc"},
                      SliceCase{"end_past_data", "abc", 1, 99, "bc"}, SliceCase{"start_at_end", "abc", 3, 5, ""},
                      SliceCase{"start_past_end", "abc", 7, 9, ""}, SliceCase{"start_not_below_end", "abc", 2, 2, ""},
                      SliceCase{"start_above_end", "abc", 2, 1, ""},
                      SliceCase{"whole_multibyte", "\xC3\xA9t\xC3\xA9", 0, 5, "\xC3\xA9t\xC3\xA9"},
                      SliceCase{"cut_through_character", "\xC3\xA9t", 1, 3, "\xEF\xBF\xBDt"},
                      SliceCase{"cut_before_last_byte", "a\xE2\x82\xAC", 0, 3, "a\xEF\xBF\xBD"},
                      SliceCase{"invalid_byte",
                                "a\xFF"
                                "b",
                                0, 3,
                                "a\xEF\xBF\xBD"
                                "b"}),
    [](const auto& info) { return std::string(info.param.name); });

struct AlignCase {
  const char* name;
  std::string old_text;
  std::string new_text;
  EditOperation want;
};

class Align : public ::testing::TestWithParam<AlignCase> {};

TEST_P(Align, WidensToWholeCharacters) {
  const AlignCase& c = GetParam();
  // Feeds the computed edit straight in, so a row covers both steps and a change to either
  // function can break it.
  EXPECT_EQ(align_edit_to_chars(c.old_text, c.new_text, compute_edit_operation(c.old_text, c.new_text)), c.want);
}

// For é to è the raw edit {4, 1, 1} moves back over the shared C3 to {3, 2, 2}; for é to ĩ the raw
// {1, 1, 1} grows forward over the shared A9 to {1, 2, 2}. Edits already on boundaries pass
// unchanged.
INSTANTIATE_TEST_SUITE_P(Table, Align,
                         ::testing::Values(AlignCase{"ascii_unchanged", "Hello world", "Hello big world", {6, 0, 4}},
                                           // é (C3 A9) -> è (C3 A8): the bytes differ only at the end.
                                           AlignCase{"last_byte_differs", "caf\xC3\xA9!", "caf\xC3\xA8!", {3, 2, 2}},
                                           // é (C3 A9) -> ĩ (C4 A9): the bytes differ only at the start.
                                           AlignCase{"first_byte_differs", "x\xC3\xA9y", "x\xC4\xA9y", {1, 2, 2}},
                                           AlignCase{"insert_whole_character",
                                                     "ab",
                                                     "a\xE2\x82\xAC"
                                                     "b",
                                                     {1, 0, 3}},
                                           AlignCase{"equal_texts", "\xC3\xA9", "\xC3\xA9", {2, 0, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RangeFitsText, ChecksLengthAndBoundaries) {
  const std::string text =
      "a\xC3\xA9"
      "b";  // a é b: 4 bytes, é at 1..3
  struct Case {
    const char* name;
    std::uint64_t start;
    std::uint64_t end;
    bool want;
  };
  // Both ends must lie within the 4 bytes and on a character boundary, and the end of the text
  // counts as one, so the empty range 4..4 fits. Offset 2 falls between C3 and A9 and is refused
  // as a start or an end.
  for (const Case& c : {Case{"whole", 0, 4, true}, Case{"empty_at_end", 4, 4, true}, Case{"character", 1, 3, true},
                        Case{"past_end", 2, 5, false}, Case{"start_inside_character", 2, 4, false},
                        Case{"end_inside_character", 0, 2, false}, Case{"start_after_end", 3, 1, false},
                        Case{"far_past_end", 99, 100, false}}) {
    // The rows share one test, so the trace is what names the failing row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(range_fits_text(text, c.start, c.end), c.want);
  }
}

TEST(ValidUtf8, AcceptsWellFormedTextOnly) {
  struct Case {
    const char* name;
    std::string data;
    bool want;
  };
  // Correct-looking lead and continuation bytes are not enough: C0 AF spells "/" in two bytes, ED
  // A0 80 encodes the surrogate U+D800, and F4 90 80 80 is U+110000, one past the last code point.
  for (const Case& c : {Case{"ascii", "abc", true}, Case{"two_byte", "\xC3\xA9", true},
                        Case{"four_byte", "\xF0\x9F\x98\x80", true}, Case{"lone_continuation", "\x80", false},
                        Case{"overlong", "\xC0\xAF", false}, Case{"surrogate", "\xED\xA0\x80", false},
                        Case{"truncated", "\xE2\x82", false}, Case{"above_max", "\xF4\x90\x80\x80", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_utf8(c.data), c.want);
  }
}

}  // namespace
}  // namespace kelvo_client::syncer
