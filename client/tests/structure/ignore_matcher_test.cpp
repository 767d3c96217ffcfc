/*
 * Checks how ignore rules decide about a path. IgnoreMatcher combines two kinds of rule, glob
 * patterns and file entries whose ignore flag is true, and either is enough to ignore a path.
 * Tables cover the glob syntax with paths that match and paths that do not, and the exact error
 * text of malformed patterns. Further tests cover file keys, copies, running time and the regular
 * expression a glob is turned into.
 */
#include "structure/ignore_matcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/testing.h"

namespace kelvo_client::structure {
namespace {

using ::kelvo_client::support::testing::PrintTo;

using ::kelvo_client::support::testing::HasFullMessage;
using ::kelvo_client::support::testing::IsOk;

IgnoreMatcher matcher_of(std::vector<std::string> patterns, std::map<std::string, FileConfig> files = {}) {
  auto m = IgnoreMatcher::create(patterns, files);
  EXPECT_THAT(m, IsOk());
  // By now a failed create has been recorded as a test failure; a matcher without rules lets the
  // test run on instead of dereferencing an error.
  return m ? std::move(*m) : *IgnoreMatcher::create({}, {});
}

// One pattern against paths in the form the project tree passes them ("/" + relative path).
struct GlobCase {
  // Becomes part of the gtest test name, so it has to be unique in its table and made of letters,
  // digits and underscores.
  const char* name;
  const char* pattern;
  std::vector<const char*> matched;
  std::vector<const char*> not_matched;
};

class GlobMatching : public ::testing::TestWithParam<GlobCase> {};

// The run of slashes at the start of a path is dropped before matching, so "//_page.txt" is tried
// as "_page.txt". The pattern has to cover all that is left: "archive" ignores that folder but not
// "/archive/a.md", and a pattern that itself starts with a slash finds nothing to match.
TEST_P(GlobMatching, WholePathWithoutLeadingSlash) {
  const GlobCase& c = GetParam();
  IgnoreMatcher m = matcher_of({c.pattern});
  for (const char* path : c.matched) EXPECT_TRUE(m.should_ignore(path)) << c.pattern << " should match " << path;
  for (const char* path : c.not_matched) {
    EXPECT_FALSE(m.should_ignore(path)) << c.pattern << " should not match " << path;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, GlobMatching,
    ::testing::Values(
        GlobCase{"literal_whole_path",
                 "_page.txt",
                 {"/_page.txt", "_page.txt", "//_page.txt"},
                 {"/docs/_page.txt", "/_page.txt.bak", "/x_page.txt"}},
        GlobCase{"folder_name", "archive", {"/archive"}, {"/archive/a.md", "/archives", "/old/archive"}},
        GlobCase{"star_crosses_slash",
                 "*.draft.md",
                 {"/notes.draft.md", "/blog/posts/notes.draft.md", "/.draft.md"},
                 {"/notes.draft.mdx", "/notes.md"}},
        GlobCase{"case_sensitive", "*.md", {"/a.md"}, {"/a.MD", "/A.Md"}},
        GlobCase{"star_inside_name", "a*b", {"/ab", "/axxb", "/a/x/b"}, {"/ba", "/abc"}},
        GlobCase{"star_alone", "*", {"/a", "/a/b/c", "/"}, {}},
        GlobCase{"question_mark_one_character", "?.md", {"/a.md", "/é.md"}, {"/.md", "/ab.md"}},
        GlobCase{"question_mark_crosses_slash", "a?b", {"/a/b", "/axb"}, {"/ab", "/a//b"}},
        GlobCase{"leading_slash_never_matches", "/docs", {}, {"/docs", "docs", "//docs"}},
        GlobCase{"globstar_alone", "**", {"/a", "/a/b/c.md", "/"}, {}},
        GlobCase{"globstar_leading", "**/x.md", {"/x.md", "/a/x.md", "/a/b/x.md"}, {"/ax.md", "/x.mdx"}},
        GlobCase{"globstar_trailing", "docs/**", {"/docs/a", "/docs/a/b.md"}, {"/docs", "/docsx/a", "/a/docs/b"}},
        GlobCase{"globstar_middle", "a/**/b", {"/a/b", "/a/x/b", "/a/x/y/b"}, {"/ab", "/a/b/c", "/xa/b"}},
        GlobCase{"globstar_twice", "**/build/**", {"/build/x", "/a/build/x/y"}, {"/build", "/a/builds/x"}},
        GlobCase{"globstar_glued_is_a_star", "a**", {"/a", "/abc", "/a/b/c"}, {"/ba"}},
        GlobCase{"globstar_glued_before", "**.tmp", {"/x.tmp", "/a/b.tmp"}, {"/x.tmpl"}},
        GlobCase{"class_set", "[abc].md", {"/a.md", "/c.md"}, {"/d.md", "/ab.md", "/A.md"}},
        GlobCase{"class_range", "file[0-9].txt", {"/file0.txt", "/file9.txt"}, {"/filea.txt", "/file10.txt"}},
        GlobCase{"class_negated_bang", "[!a]x", {"/bx", "/(x"}, {"/ax", "/x"}},
        GlobCase{"class_negated_matches_slash", "a[!b]c", {"/a/c", "/axc"}, {"/abc"}},
        GlobCase{"class_negated_caret", "[^a-c]x", {"/dx"}, {"/ax", "/bx", "/cx"}},
        GlobCase{"class_bracket_first_is_literal", "[]a]", {"/]", "/a"}, {"/b"}},
        GlobCase{"class_negated_bracket", "[!]]", {"/a"}, {"/]"}},
        GlobCase{"class_dash_at_ends", "[-a-]", {"/-", "/a"}, {"/b"}},
        GlobCase{"class_special_characters_literal", "[*?{]", {"/*", "/?", "/{"}, {"/a"}},
        GlobCase{"class_backslash_literal", "[\\]", {"/\\"}, {"/]"}},
        GlobCase{"class_non_ascii_range", "[α-γ]", {"/β"}, {"/δ", "/a"}},
        GlobCase{"alternatives", "*.{md,txt}", {"/a.md", "/b/c.txt"}, {"/a.html", "/a.", "/a.mdtxt"}},
        GlobCase{"alternatives_with_globs", "{docs/**,*.tmp}", {"/docs/a", "/x.tmp"}, {"/docs", "/x.tmpl"}},
        GlobCase{"globstar_inside_alternatives", "{**/a.md,b/**}", {"/a.md", "/x/y/a.md", "/b/c"}, {"/b", "/xa.md"}},
        GlobCase{"globstar_glued_inside_alternatives", "x{**/a,b}", {"/x/a", "/xy/a", "/xb"}, {"/a", "/xa"}},
        GlobCase{"empty_alternative_dropped", "a{b,}", {"/ab"}, {"/a"}},
        GlobCase{"only_empty_alternatives", "a{,}", {"/a"}, {"/ab"}},
        GlobCase{"comma_outside_braces", "a,b", {"/a,b"}, {"/a", "/b"}},
        GlobCase{"escaped_star", "\\*.md", {"/*.md"}, {"/a.md"}},
        GlobCase{"escaped_brackets_and_braces", "\\[x\\]\\{y\\}", {"/[x]{y}"}, {"/x", "/[x]y"}},
        GlobCase{"regex_characters_literal", "a+b(c)|d^$.e", {"/a+b(c)|d^$.e"}, {"/aab(c)|d^$xe", "/d^$.e"}},
        GlobCase{"space_and_line_break", "a b\nc", {"/a b\nc"}, {"/a b c"}},
        GlobCase{"star_matches_line_break", "a*c", {"/a\nc"}, {"/a\nb"}},
        GlobCase{"non_ascii_literal", "résumé.md", {"/résumé.md"}, {"/resume.md"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct GlobErrorCase {
  const char* name;
  const char* pattern;
  const char* error;
};

class GlobErrors : public ::testing::TestWithParam<GlobErrorCase> {};

TEST_P(GlobErrors, RejectedWithReason) {
  EXPECT_THAT(IgnoreMatcher::create({GetParam().pattern}, {}), HasFullMessage(GetParam().error));
}

// A closing bracket directly after "[" or "[!" is a literal member of the class, so "a[]" and
// "[!]" still lack their end. The messages quote the pattern as given, even the raw 0xFF byte of
// the one that is not UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Table, GlobErrors,
    ::testing::Values(
        GlobErrorCase{"unclosed_class", "[abc", "error parsing glob '[abc': unclosed character class; missing ']'"},
        GlobErrorCase{"unclosed_class_with_only_bracket", "a[]",
                      "error parsing glob 'a[]': unclosed character class; missing ']'"},
        GlobErrorCase{"unclosed_negated_class", "[!]",
                      "error parsing glob '[!]': unclosed character class; missing ']'"},
        GlobErrorCase{"reversed_range", "[z-a]", "error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
        GlobErrorCase{"unclosed_braces", "{a,b", "error parsing glob '{a,b': unclosed alternate group; missing '}'"},
        GlobErrorCase{"unopened_braces", "a}", "error parsing glob 'a}': unopened alternate group; missing '{'"},
        GlobErrorCase{"nested_braces", "{a,{b,c}}",
                      "error parsing glob '{a,{b,c}}': nested alternate groups are not allowed"},
        GlobErrorCase{"dangling_backslash", "abc\\", "error parsing glob 'abc\\': dangling '\\'"},
        GlobErrorCase{"invalid_utf8", "a\xff", "error parsing glob 'a\xff': invalid UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IgnoreMatcherCreate, OneBadPatternAnywhereFailsTheWholeSet) {
  // Both "bad[" and "also{bad" are malformed; the error names the one that comes first in the
  // list, and the good patterns before it do not yield a partial matcher.
  EXPECT_THAT(IgnoreMatcher::create({"*.md", "ok/**", "bad[", "also{bad"}, {}),
              HasFullMessage("error parsing glob 'bad[': unclosed character class; missing ']'"));
}

TEST(IgnoreMatcherCreate, AnyMatchingPatternIgnores) {
  IgnoreMatcher m = matcher_of({"*.tmp", "archive", "docs/**"});
  EXPECT_TRUE(m.should_ignore("/a/b.tmp"));
  EXPECT_TRUE(m.should_ignore("/archive"));
  EXPECT_TRUE(m.should_ignore("/docs/x"));
  EXPECT_FALSE(m.should_ignore("/docs"));
}

TEST(IgnoreMatcherCreate, NothingIgnoredWithoutRules) {
  IgnoreMatcher m = matcher_of({});
  for (const char* path : {"/", "", "/a", "/_page.txt", "/docs/a.md"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(m.should_ignore(path));
  }
}

TEST(IgnoreMatcherFiles, IgnoredFileKeysInKeyForm) {
  // Keys and paths are compared with a slash in front, so the key "notes/a.md" covers
  // "/notes/a.md" and the path "docs" finds "/docs". Only a flag that is true ignores; false and
  // unset do not. The comparison is exact: an ignored "/docs" does not reach "/docs/a.md", and
  // "/Docs/b.md" does not cover "/docs/b.md".
  std::map<std::string, FileConfig> files{
      {"/docs", FileConfig{std::nullopt, true}},   {"notes/a.md", FileConfig{std::nullopt, true}},
      {"/Docs/b.md", FileConfig{"i", true}},       {"/off.md", FileConfig{"i", false}},
      {"/none.md", FileConfig{"i", std::nullopt}},
  };
  IgnoreMatcher m = matcher_of({}, files);
  struct Case {
    const char* path;
    bool ignored;
  };
  for (const Case& c : std::vector<Case>{{"/docs", true},
                                         {"docs", true},
                                         {"/docs/a.md", false},
                                         {"/notes/a.md", true},
                                         {"/Docs/b.md", true},
                                         {"/docs/b.md", false},
                                         {"/off.md", false},
                                         {"/none.md", false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(m.should_ignore(c.path), c.ignored);
  }
}

TEST(IgnoreMatcherCopy, CopiesShareTheRules) {
  // The pattern list and file map passed here are gone once matcher_of returns, so neither the
  // matcher nor its copy may refer to them.
  IgnoreMatcher m = matcher_of({"*.tmp"}, {{"/a", FileConfig{std::nullopt, true}}});
  IgnoreMatcher copy = m;
  EXPECT_TRUE(copy.should_ignore("/x.tmp"));
  EXPECT_TRUE(copy.should_ignore("/a"));
}

// Patterns that make a backtracking matcher take exponential time stay fast.
TEST(IgnoreMatcherCost, NoBlowUpOnManyStars) {
  // Forty "a*" groups and a final b meet 5000 letters a. The path holds no b, so the answer is no,
  // but a backtracking matcher would first try the huge number of ways to split the letters among
  // the stars.
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "a*";
  pattern += "b";
  IgnoreMatcher m = matcher_of({pattern});
  std::string path = "/" + std::string(5000, 'a');
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(m.should_ignore(path));
  // Backtracking would take years; the bound only has to survive a loaded, sanitized run.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(GlobToRegex, Translation) {
  struct Case {
    const char* glob;
    const char* regex;
  };
  for (const Case& c : std::vector<Case>{{"**", ".*"},
                                         {"**/a", "(?:.*/)?a"},
                                         {"a/**", "a/.*"},
                                         {"a/**/b", "a/(?:.*/)?b"},
                                         {"*.md", ".*\\x{2e}md"},
                                         {"[!a-c]", "[^\\x{61}-\\x{63}]"},
                                         {"{a,,b}", "(?:a|b)"}}) {
    SCOPED_TRACE(c.glob);
    auto regex = glob_to_regex(c.glob);
    ASSERT_THAT(regex, IsOk());
    EXPECT_EQ(*regex, c.regex);
  }
}

}  // namespace
}  // namespace kelvo_client::structure
