/*
 * Table tests for the lower-case key with forward slashes that a path is reduced to. Each row
 * sends one input through three functions that have to agree: the string and the filesystem path
 * give the same key, and the service path is that key behind one slash. A separate test covers
 * names whose bytes are not UTF-8.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "path_utils/path_utils.h"
#include "support/testing.h"

namespace kelvo_client::path_utils {
namespace {

using ::kelvo_client::support::testing::PrintTo;

struct KeyCase {
  const char* name;
  std::string input;
  std::string key;
};

class IndexKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(IndexKey, KeyAndServicePath) {
  const KeyCase& c = GetParam();
  EXPECT_EQ(normalize_relative_path(c.input), c.key);
  EXPECT_EQ(normalize_api_path(c.input), "/" + c.key);
  EXPECT_EQ(normalize_relative_pathbuf(std::filesystem::path(c.input)), c.key);
}

// Backslashes turn into slashes first, then only the leading run is dropped: \/x/Y gives "x/y",
// while "///A//B" keeps its inner pair as "a//b". Lower-casing can lengthen a key: the two bytes
// C4 B0 become three.
INSTANTIATE_TEST_SUITE_P(Table, IndexKey,
                         ::testing::Values(KeyCase{"backslashes", "Docs\\Guide.MD", "docs/guide.md"},
                                           KeyCase{"leading_run_only", "///A//B", "a//b"},
                                           KeyCase{"backslash_then_slash", "\\/x/Y", "x/y"},
                                           KeyCase{"dot_segments_and_blanks_stay", "./A/../ b ", "./a/../ b "},
                                           KeyCase{"empty", "", ""}, KeyCase{"root_only", "/", ""},
                                           KeyCase{"umlaut", "Ä.txt", "ä.txt"}, KeyCase{"accents", "ÉTÉ.MD", "été.md"},
                                           KeyCase{"final_sigma", "ΟΔΟΣ/X", "οδος/x"},
                                           KeyCase{"medial_sigma", "ΣΑ", "σα"},
                                           KeyCase{"dotted_capital_i_expands", "\xC4\xB0.md", "i\xCC\x87.md"},
                                           KeyCase{"already_lower", "a/b.c", "a/b.c"}),
                         [](const auto& info) { return std::string(info.param.name); });

// 0xFF and 0xFE both turn into U+FFFD, so two different names on disk share one key.
TEST(IndexKeyLossy, InvalidUtf8BecomesReplacementCharacter) {
  const std::string replacement = "\xEF\xBF\xBD";
  std::string a = normalize_relative_pathbuf(std::filesystem::path("X\xFF.txt"));
  std::string b = normalize_relative_pathbuf(std::filesystem::path("x\xFE.txt"));
  EXPECT_EQ(a, "x" + replacement + ".txt");
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace kelvo_client::path_utils
