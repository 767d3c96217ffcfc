/*
 * Feeds Markdown strings to markdown_to_html and compares the whole result exactly, so newlines
 * between blocks, attribute order and entity escaping all count. The cases written out here sit in
 * tables grouped by feature, and one parameterized body runs them all. A second parameterized body
 * runs the cases that the fixture loader returns, and a plain test guards that loader against
 * coming back nearly empty. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "markdown-fixtures/markdown_fixtures.h"
#include "syncer/content/markdown.h"
#include "support/testing.h"

namespace kelvo_client::syncer {
namespace {

using ::kelvo_client::support::testing::PrintTo;

// One row of a table. The name becomes the last part of the googletest name, so it may hold only
// letters, digits and underscores and must be unique within its suite.
struct MarkdownCase {
  const char* name;
  std::string markdown;
  std::string html;
};

class MarkdownToHtml : public ::testing::TestWithParam<MarkdownCase> {};

TEST_P(MarkdownToHtml, RendersFragment) {
  const MarkdownCase& c = GetParam();
  EXPECT_EQ(markdown_to_html(c.markdown), c.html);
}

// Blank input, even with spaces and tabs, gives an empty string and not an empty paragraph. In
// raw_html_kept the div block passes through as written up to the blank line, while the inline
// span after it still gets a paragraph around it.
INSTANTIATE_TEST_SUITE_P(
    Basics, MarkdownToHtml,
    ::testing::Values(MarkdownCase{"empty", "", ""}, MarkdownCase{"blank_lines_only", "\n  \n\t\n", ""},
                      MarkdownCase{"heading_level_one", "# Title", "<h1>Title</h1>\n"},
                      MarkdownCase{"paragraph", "Hello big world", "<p>Hello big world</p>\n"},
                      MarkdownCase{"emphasis_and_code", "*a* **b** `c`",
                                   "<p><em>a</em> <strong>b</strong> <code>c</code></p>\n"},
                      MarkdownCase{"raw_html_kept", "<div class=\"x\">\n<b>raw</b>\n</div>\n\n<span>in</span> line",
                                   "<div class=\"x\">\n<b>raw</b>\n</div>\n<p><span>in</span> line</p>\n"},
                      MarkdownCase{"multibyte_text", "Grüße, *café*", "<p>Grüße, <em>café</em></p>\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each row pins one syntax switch; no_autolinks pins one that stays off. One tilde strikes text
// just as two do, and a column's alignment is repeated on its header and body cells. Expected
// punctuation is spelled as UTF-8 bytes. A \x escape takes in every hex digit that follows, so
// text starting with a to f must go in a new literal after one.
INSTANTIATE_TEST_SUITE_P(
    Extensions, MarkdownToHtml,
    ::testing::Values(
        MarkdownCase{"table", "| a | b |\n|:--|--:|\n| 1 | 2 |",
                     "<table>\n<thead>\n<tr>\n<th align=\"left\">a</th>\n<th align=\"right\">b</th>\n</tr>\n</thead>\n"
                     "<tbody>\n<tr>\n<td align=\"left\">1</td>\n<td align=\"right\">2</td>\n</tr>\n</tbody>\n"
                     "</table>\n"},
        MarkdownCase{"strikethrough", "~~gone~~ and ~also~", "<p><del>gone</del> and <del>also</del></p>\n"},
        MarkdownCase{"task_list", "- [x] done\n- [ ] open",
                     "<ul>\n<li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> done</li>\n"
                     "<li><input type=\"checkbox\" disabled=\"\" /> open</li>\n</ul>\n"},
        MarkdownCase{"footnote", "Note[^1].\n\n[^1]: Foot.",
                     "<p>Note<sup class=\"footnote-ref\"><a href=\"#fn-1\" id=\"fnref-1\" data-footnote-ref>1</a>"
                     "</sup>.</p>\n<section class=\"footnotes\" data-footnotes>\n<ol>\n<li id=\"fn-1\">\n"
                     "<p>Foot. <a href=\"#fnref-1\" class=\"footnote-backref\" data-footnote-backref "
                     "aria-label=\"Back to content\">\xE2\x86\xA9</a></p>\n</li>\n</ol>\n</section>\n"},
        MarkdownCase{"smart_punctuation", "\"Hi\" -- it's... ---",
                     "<p>\xE2\x80\x9CHi\xE2\x80\x9D \xE2\x80\x93 it\xE2\x80\x99s\xE2\x80\xA6 \xE2\x80\x94</p>\n"},
        MarkdownCase{"no_autolinks", "see www.example.com", "<p>see www.example.com</p>\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Attributes count only in braces at the end of a heading, before any closing hashes. Output puts
// the id first, then the classes in source order: {.x #i .y} gives id i and class "x y". In
// inside_footnote_moved_to_end the source order is a, f, b but the output order is a, b, f, so
// pairing headings by position would give B the id f. Likewise the raw h2 in second_heading must
// not take B's id.
INSTANTIATE_TEST_SUITE_P(
    HeadingAttributes, MarkdownToHtml,
    ::testing::Values(
        MarkdownCase{"id_and_class", "# Title {#top .lead}", "<h1 id=\"top\" class=\"lead\">Title</h1>\n"},
        MarkdownCase{"classes_joined_id_first", "## A {.x #i .y}", "<h2 id=\"i\" class=\"x y\">A</h2>\n"},
        MarkdownCase{"key_value", "### A {#i data-k=v}", "<h3 id=\"i\" data-k=\"v\">A</h3>\n"},
        MarkdownCase{"closing_hashes", "# Title {#t} ##", "<h1 id=\"t\">Title</h1>\n"},
        MarkdownCase{"setext", "Over *em* {#s}\n===", "<h1 id=\"s\">Over <em>em</em></h1>\n"},
        MarkdownCase{"only_attributes", "# {#empty}", "<h1 id=\"empty\"></h1>\n"},
        MarkdownCase{"value_escaped", "# A {#a&b}", "<h1 id=\"a&amp;b\">A</h1>\n"},
        MarkdownCase{"not_attributes_stay_text", "# Set {a b}", "<h1>Set {a b}</h1>\n"},
        MarkdownCase{"empty_braces_stay_text", "# Set {}", "<h1>Set {}</h1>\n"},
        MarkdownCase{"braces_not_at_end", "# {#x} tail", "<h1>{#x} tail</h1>\n"},
        MarkdownCase{"paragraph_untouched", "Text {#x}", "<p>Text {#x}</p>\n"},
        MarkdownCase{
            "nested_in_quote_and_list", "> ## Q {#q}\n\n- # L {#l}",
            "<blockquote>\n<h2 id=\"q\">Q</h2>\n</blockquote>\n<ul>\n<li>\n<h1 id=\"l\">L</h1>\n</li>\n</ul>\n"},
        MarkdownCase{"inside_footnote_moved_to_end", "# A {#a}\n\nT[^1]\n\n[^1]: # F {#f}\n\n# B {#b}",
                     "<h1 id=\"a\">A</h1>\n<p>T<sup class=\"footnote-ref\"><a href=\"#fn-1\" id=\"fnref-1\" "
                     "data-footnote-ref>1</a></sup></p>\n<h1 id=\"b\">B</h1>\n<section class=\"footnotes\" "
                     "data-footnotes>\n<ol>\n<li id=\"fn-1\">\n<h1 id=\"f\">F</h1>\n<a href=\"#fnref-1\" "
                     "class=\"footnote-backref\" data-footnote-backref aria-label=\"Back to content\">\xE2\x86\xA9"
                     "</a>\n</li>\n</ol>\n</section>\n"},
        MarkdownCase{"second_heading", "# A\n\n<h2>raw</h2>\n\n## B {#b}",
                     "<h1>A</h1>\n<h2>raw</h2>\n<h2 id=\"b\">B</h2>\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A block is dropped only if it opens the text and is closed by its own kind of fence. Otherwise
// the same characters are plain Markdown: in not_leading the first dashes become a rule, and the
// second ones underline "title: A" into an h2.
INSTANTIATE_TEST_SUITE_P(
    MetadataBlocks, MarkdownToHtml,
    ::testing::Values(MarkdownCase{"yaml", "---\ntitle: A\n---\n# Body", "<h1>Body</h1>\n"},
                      MarkdownCase{"yaml_closed_by_dots", "---\ntitle: A\n...\nText", "<p>Text</p>\n"},
                      MarkdownCase{"toml", "+++\ntitle = \"A\"\n+++\nText", "<p>Text</p>\n"},
                      MarkdownCase{"trailing_blanks_on_fences", "--- \ntitle: A\n---\t\nText", "<p>Text</p>\n"},
                      MarkdownCase{"metadata_only", "---\ntitle: A\n---\n", ""},
                      MarkdownCase{"blank_after_dashes_is_a_rule", "---\n\nText", "<hr />\n<p>Text</p>\n"},
                      MarkdownCase{"unclosed_is_markdown", "---\ntitle: A\nrest", "<hr />\n<p>title: A\nrest</p>\n"},
                      MarkdownCase{"not_leading", "Intro\n\n---\ntitle: A\n---\n",
                                   "<p>Intro</p>\n<hr />\n<h2>title: A</h2>\n"},
                      MarkdownCase{"toml_not_closed_by_dashes", "+++\na = 1\n---\n", "<h2>+++\na = 1</h2>\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The table the stand-in's builder and the interface's renderer run too: what the service
// writes for each case.
class SharedTable : public ::testing::TestWithParam<kelvo::markdown_fixtures::Case> {};

TEST_P(SharedTable, RendersAsTheService) { EXPECT_EQ(markdown_to_html(GetParam().markdown), GetParam().html); }

// load() runs while googletest expands the suites, before any test body, so the set of cases is
// fixed by then.
INSTANTIATE_TEST_SUITE_P(MarkdownFixtures, SharedTable, ::testing::ValuesIn(kelvo::markdown_fixtures::load()),
                         [](const auto& info) { return kelvo::markdown_fixtures::test_name(info.param.name); });

// An unreadable table would instantiate no case at all.
TEST(SharedTableFiles, AreRead) { EXPECT_GE(kelvo::markdown_fixtures::load().size(), 30U); }

}  // namespace
}  // namespace kelvo_client::syncer
