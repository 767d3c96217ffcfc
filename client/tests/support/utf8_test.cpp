// Strict UTF-8: what counts as a sequence, and the lossy form that replaces each stray byte.
#include <gtest/gtest.h>

#include <string>

#include "support/utf8.h"
#include "support/testing.h"

namespace kelvo_client::support::utf8 {
namespace {

using ::kelvo_client::support::testing::PrintTo;

// The lossy form is kept beside the validity flag, because valid input has to come back unchanged.
struct Utf8Case {
  const char* name;
  std::string input;
  bool valid;
  std::string lossy;
};

class Utf8Text : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Text, ValidityAndLossyForm) {
  EXPECT_EQ(is_valid(GetParam().input), GetParam().valid);
  EXPECT_EQ(to_lossy(GetParam().input), GetParam().lossy);
}

// Each byte that belongs to no valid sequence is replaced on its own, not the broken sequence as a
// whole: the surrogate ED A0 80 gives three replacement characters and F4 90 80 80 gives four. F4
// 8F BF BF is U+10FFFF, the last valid code point, so the pair marks the exact upper limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Text,
    ::testing::Values(Utf8Case{"empty", "", true, ""}, Utf8Case{"ascii", "a/b.md", true, "a/b.md"},
                      Utf8Case{"two_three_four_bytes", "é日😀", true, "é日😀"},
                      Utf8Case{"highest_code_point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
                      Utf8Case{"stray_continuation", "a\x80z", false, "a\uFFFDz"},
                      Utf8Case{"truncated", "a\xC3", false, "a\uFFFD"},
                      Utf8Case{"overlong", "\xC0\xAF", false, "\uFFFD\uFFFD"},
                      Utf8Case{"surrogate", "\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD"},
                      Utf8Case{"past_last_code_point", "\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},
                      Utf8Case{"five_byte_lead", "\xF8\x88\x80\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8Decode, CodePointAndLengthRoundTripThroughAppend) {
  // The values cover encoded lengths of one, two, three and four bytes, plus the last code point.
  for (char32_t c : {U'a', U'\u00e9', U'\u65e5', U'\U0001F600', U'\U0010FFFF'}) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    std::string text;
    append(text, c);
    auto decoded = decode(text, 0);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->first, c);
    // The second member is the number of bytes used, which must equal what append wrote.
    EXPECT_EQ(decoded->second, text.size());
  }
  // E2 announces three bytes but only two are there, so decode gives no value and must not read
  // past the end.
  EXPECT_FALSE(decode("\xE2\x82", 0).has_value());
}

}  // namespace
}  // namespace kelvo_client::support::utf8
