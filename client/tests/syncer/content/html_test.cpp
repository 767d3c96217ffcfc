/*
 * Checks two operations on HTML text against exact expected strings: parsing a page and writing it
 * back, and replacing the children of elements picked by id. Each operation has a case struct, a
 * parameterised suite whose single body runs one case, and a table of inputs with results. A few
 * separate tests cover what one table row can't show: very deep nesting, and output that is fed in
 * again as the next input. Nothing is shared between cases but two constant sample pages, so they
 * can run alone or in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "syncer/content/html.h"
#include "syncer/content/patch.h"
#include "support/testing.h"

namespace kelvo_client::syncer {
namespace {

using ::kelvo_client::support::testing::PrintTo;

// One row of the write-back table: `input` is parsed as a whole document and the tree is written
// out again, which must give `want` byte for byte. A row where both strings are equal claims that
// the markup is already in the form the writer produces.
struct RoundTripCase {
  // The lambda at the end of the table turns this into the test's name, so it must be unique
  // within the table and hold just letters, digits and underscores; googletest rejects other names
  // when it registers the tests.
  const char* name;
  std::string input;
  // Must spell out html, head and body even when the input leaves them out, because the parser
  // supplies them: "<p>Hi" becomes "<html><head></head><body><p>Hi</p></body></html>".
  std::string want;
};

// Carries no state; it exists to bind the parameter type. The plain TEST of the same name below
// doesn't derive from it, and the table's cases are registered under "Table/Serialize", so the two
// don't clash.
class Serialize : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(Serialize, WritesTheParsedDocumentBack) {
  const RoundTripCase& c = GetParam();
  // Kept in a named variable, so the document outlives the serialize() call that walks its tree.
  html::Document doc = html::parse_document(c.input);
  EXPECT_EQ(html::serialize(doc.root()), c.want);
}

// Escaping depends on where the characters stand. In an attribute, a"b&amp;c is decoded to a"b&c
// and written as a&quot;b&amp;c, while a quote in ordinary text stays bare; script and style text
// is written raw. Noscript content is parsed as markup, so its text must be escaped like that of a
// paragraph. For repeated attributes the first wins after lower-casing: in "a=1 A=2 a b=3" the
// second and third are dropped, and b must still come through. In the stray end tag row, "</>" and
// the unmatched "</div>" vanish, leaving y inside the paragraph.
INSTANTIATE_TEST_SUITE_P(
    Table, Serialize,
    ::testing::Values(
        RoundTripCase{"complete_page_unchanged",
                      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>T</title></head>"
                      "<body><p id=\"a\">x</p></body></html>",
                      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>T</title></head>"
                      "<body><p id=\"a\">x</p></body></html>"},
        RoundTripCase{"missing_structure_supplied", "<p>Hi", "<html><head></head><body><p>Hi</p></body></html>"},
        RoundTripCase{"doctype_name_only",
                      "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\">x",
                      "<!DOCTYPE html><html><head></head><body>x</body></html>"},
        RoundTripCase{"attributes_quoted_and_lowercased", "<P CLASS=a Data-X='1' hidden>t</P>",
                      "<html><head></head><body><p class=\"a\" data-x=\"1\" hidden=\"\">t</p></body></html>"},
        RoundTripCase{"attribute_escapes", "<img alt='a\"b&amp;c&nbsp;<>'>",
                      "<html><head></head><body><img alt=\"a&quot;b&amp;c&nbsp;&lt;&gt;\"></body></html>"},
        RoundTripCase{"text_escapes", "<p>a &amp; b &lt;c&gt; \"q\"&nbsp;</p>",
                      "<html><head></head><body><p>a &amp; b &lt;c&gt; \"q\"&nbsp;</p></body></html>"},
        RoundTripCase{"void_elements_have_no_end_tag", "<br/><hr><input type=text><wbr>",
                      "<html><head></head><body><br><hr><input type=\"text\"><wbr></body></html>"},
        RoundTripCase{"raw_text_elements_unescaped",
                      "<script>if (a < b && c) x = \"&amp;\";</script><style>a > b {}</style>",
                      "<html><head><script>if (a < b && c) x = \"&amp;\";</script><style>a > b {}</style></head>"
                      "<body></body></html>"},
        RoundTripCase{"noscript_text_escaped", "<body><noscript>&lt;b&gt;hi&lt;/b&gt; <i>real</i></noscript>",
                      "<html><head></head><body><noscript>&lt;b&gt;hi&lt;/b&gt; <i>real</i></noscript></body></html>"},
        RoundTripCase{"comments_kept", "<!-- top --><!DOCTYPE html><p>a<!-- in --></p><!-- end -->",
                      "<!-- top --><!DOCTYPE html><html><head></head><body><p>a<!-- in --></p><!-- end --></body>"
                      "</html>"},
        RoundTripCase{"comment_after_doctype", "<!DOCTYPE html><!-- c --><p>a",
                      "<!DOCTYPE html><!-- c --><html><head></head><body><p>a</p></body></html>"},
        RoundTripCase{"table_gets_tbody", "<table><tr><td>1</td></tr></table>",
                      "<html><head></head><body><table><tbody><tr><td>1</td></tr></tbody></table></body></html>"},
        RoundTripCase{"svg_names_keep_case",
                      "<svg viewBox=\"0 0 1 1\"><clipPath id=\"c\"></clipPath><a xlink:href=\"#x\" "
                      "xml:lang=\"en\"></a><foreignObject><p>x</p></foreignObject></svg>",
                      "<html><head></head><body><svg viewBox=\"0 0 1 1\"><clipPath id=\"c\"></clipPath>"
                      "<a xlink:href=\"#x\" xml:lang=\"en\"></a><foreignObject><p>x</p></foreignObject></svg>"
                      "</body></html>"},
        RoundTripCase{"template_contents", "<template><li>t</li></template>",
                      "<html><head><template><li>t</li></template></head><body></body></html>"},
        RoundTripCase{"custom_element", "<My-Widget Data-A=1>c</My-Widget>",
                      "<html><head></head><body><my-widget data-a=\"1\">c</my-widget></body></html>"},
        RoundTripCase{"pre_leading_newline_dropped_by_parser", "<pre>\nx</pre>",
                      "<html><head></head><body><pre>x</pre></body></html>"},
        RoundTripCase{"multibyte_text", "<p>Grüße €</p>", "<html><head></head><body><p>Grüße €</p></body></html>"},
        RoundTripCase{"tag_after_stray_end_tag", "<p></><foo-bar a=1>x</foo-bar></></div>y",
                      "<html><head></head><body><p><foo-bar a=\"1\">x</foo-bar>y</p></body></html>"},
        RoundTripCase{"repeated_attribute_keeps_next_name", "<input disabled disabled name=q>",
                      "<html><head></head><body><input disabled=\"\" name=\"q\"></body></html>"},
        RoundTripCase{"attribute_repeated_thrice_first_wins", "<input a=1 A=2 a b=3>",
                      "<html><head></head><body><input a=\"1\" b=\"3\"></body></html>"}),
    [](const auto& info) { return std::string(info.param.name); });

// Code that recurses once per element, in parsing, writing or freeing the tree, would need 50,000
// nested calls here and could exhaust the stack. The document is also destroyed at this depth when
// the test ends.
TEST(Serialize, SurvivesDeepNesting) {
  std::string deep;
  // No end tags are added, so every div is still open when the input ends and the writer has to
  // supply all 50,000 of them.
  for (int i = 0; i < 50000; ++i) deep += "<div>";
  html::Document doc = html::parse_document(deep);
  const std::string out = html::serialize(doc.root());
  // Each div costs 11 bytes, 5 for "<div>" and 6 for "</div>", around an empty page of 39 bytes,
  // which makes 550,039. Comparing sizes keeps a failure message down to two numbers instead of
  // half a megabyte of tags.
  EXPECT_EQ(out.size(), std::string("<html><head></head><body></body></html>").size() + 50000 * 11);
}

// One row of the patch table: `rendered` is applied to `page` in a single call. Several entries in
// one row test how patches affect each other, such as one id lying inside the content of another.
struct PatchCase {
  const char* name;
  std::string page;
  // Maps an element's id to the markup for its children. The key is the decoded attribute value,
  // so a"b finds the element written as id="a&quot;b".
  RenderedMap rendered;
  // Empty means that the call must report no change. That differs from returning the page's own
  // text: a patcher that hands back an identical copy fails those rows.
  std::optional<std::string> want;
};

class UpdateHtmlEntry : public ::testing::TestWithParam<PatchCase> {};

// Compares the complete page and not just the patched element, so a stray change anywhere else in
// the text fails the case as well.
TEST_P(UpdateHtmlEntry, SplicesFragments) {
  const PatchCase& c = GetParam();
  EXPECT_EQ(update_html_entry(c.page, c.rendered), c.want);
}

// Already in the exact form the serialiser writes, so rows using it can't tell a splice in the
// text from a rewrite of the whole page. The loose page below can: its upper-case tags, unquoted
// class, "&amp b" and "<br/>" would all change in a rewrite. Editing this string means editing the
// expected strings that repeat it.
const std::string kPage =
    "<!DOCTYPE html><html><head><title>T</title></head><body>"
    "<main><section id=\"intro\" class=\"c\"><p>Hello world</p><!-- note --></section>"
    "<div id=\"other\">keep</div></main></body></html>";

// Pages written loosely, as a service may write them: only the patched content changes.
const std::string kLoosePage =
    "<!doctype html>\n<TITLE>T</TITLE>\n<P CLASS=x>a &amp b<br/>\n<div id=\"t\">old <b>x</b></div>\n<p>after";

// The fragment is parsed in the context of its target: "<td>" is kept inside a row, and script
// text stays raw. The page's doctype matters too: without one, a table stays inside an open
// paragraph; with one, it closes the paragraph. A script fragment "a</SCRIPT >b" would end its
// element early, so that entry is skipped while the other id in the row is still patched. Rows
// expecting a whole page have content whose effect reaches beyond the element: in "<div
// id="t"><body class="k">old</div>" the class belongs to the body, and cutting the text would lose
// it.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdateHtmlEntry,
    ::testing::Values(
        PatchCase{"empty_map", kPage, {}, std::nullopt},
        PatchCase{"replaces_children_keeps_element",
                  kPage,
                  {{"intro", "<p>Hello big world</p>\n"}},
                  "<!DOCTYPE html><html><head><title>T</title></head><body>"
                  "<main><section id=\"intro\" class=\"c\"><p>Hello big world</p>\n</section>"
                  "<div id=\"other\">keep</div></main></body></html>"},
        PatchCase{"two_ids",
                  kPage,
                  {{"intro", "A"}, {"other", "<em>B</em>"}},
                  "<!DOCTYPE html><html><head><title>T</title></head><body>"
                  "<main><section id=\"intro\" class=\"c\">A</section>"
                  "<div id=\"other\"><em>B</em></div></main></body></html>"},
        PatchCase{"empty_fragment_empties_element",
                  kPage,
                  {{"other", ""}},
                  "<!DOCTYPE html><html><head><title>T</title></head><body>"
                  "<main><section id=\"intro\" class=\"c\"><p>Hello world</p><!-- note --></section>"
                  "<div id=\"other\"></div></main></body></html>"},
        PatchCase{"id_absent_from_text", kPage, {{"missing", "<p>x</p>"}}, std::nullopt},
        PatchCase{
            "single_quoted_id_not_found_by_quick_test", "<p id='intro'>old</p>", {{"intro", "new"}}, std::nullopt},
        PatchCase{"id_only_inside_comment", "<p>old</p><!-- id=\"intro\" -->", {{"intro", "new"}}, std::nullopt},
        PatchCase{"id_only_as_text", "<p>id=\"intro\"</p>", {{"intro", "new"}}, std::nullopt},
        PatchCase{
            "template_contents_not_searched", "<template><p id=\"t\">x</p></template>", {{"t", "y"}}, std::nullopt},
        PatchCase{"first_match_in_document_order",
                  "<p id=\"d\">1</p><p id=\"d\">2</p>",
                  {{"d", "X"}},
                  "<p id=\"d\">X</p><p id=\"d\">2</p>"},
        PatchCase{"loose_markup_outside_kept",
                  kLoosePage,
                  {{"t", "<p>new &amp; <i>more</i></p>\n"}},
                  "<!doctype html>\n<TITLE>T</TITLE>\n<P CLASS=x>a &amp b<br/>\n<div id=\"t\"><p>new &amp; "
                  "<i>more</i></p>\n</div>\n<p>after"},
        PatchCase{"id_with_quote",
                  "<p id=\"a&quot;b\">x</p><p id=\"a\"b\">y</p>",
                  {{"a\"b", "Z"}},
                  "<p id=\"a&quot;b\">Z</p><p id=\"a\"b\">y</p>"},
        PatchCase{"fragment_is_parsed_as_markup",
                  "<div id=\"t\">old</div>",
                  {{"t", "<b>bold</b> &amp; text"}},
                  "<div id=\"t\"><b>bold</b> &amp; text</div>"},
        PatchCase{"unbalanced_fragment_stays_inside",
                  "<div id=\"t\">old</div><p>after</p>",
                  {{"t", "<p>open <em>not closed"}},
                  "<div id=\"t\"><p>open <em>not closed</em></p></div><p>after</p>"},
        PatchCase{"unclosed_script_stays_inside",
                  "<div id=\"t\">old</div><p>after</p>",
                  {{"t", "<script>x < 1 </div>"}},
                  "<div id=\"t\"><script>x < 1 </div></script></div><p>after</p>"},
        PatchCase{"unclosed_textarea_stays_inside",
                  "<div id=\"t\">old</div><p>after</p>",
                  {{"t", "<textarea><b>&amp;"}},
                  "<div id=\"t\"><textarea>&lt;b&gt;&amp;</textarea></div><p>after</p>"},
        PatchCase{"table_gets_rows",
                  "<table id=\"t\"><tr><td>old</td></tr></table>",
                  {{"t", "<thead><tr><th>a</th></tr></thead><tr><td>1</td></tr>"}},
                  "<table id=\"t\"><thead><tr><th>a</th></tr></thead><tbody><tr><td>1</td></tr></tbody></table>"},
        PatchCase{"row_gets_cells",
                  "<table><tr id=\"t\"><td>old</td></tr></table>",
                  {{"t", "<td>a</td><td>b"}},
                  "<table><tr id=\"t\"><td>a</td><td>b</td></tr></table>"},
        PatchCase{"script_content_is_text",
                  "<script id=\"t\">old</script>",
                  {{"t", "if (a<b && c) x = \"&amp;\";"}},
                  "<script id=\"t\">if (a<b && c) x = \"&amp;\";</script>"},
        PatchCase{"style_content_is_text",
                  "<style id=\"t\"></style>",
                  {{"t", "a > b { content: \"&lt;\" }"}},
                  "<style id=\"t\">a > b { content: \"&lt;\" }</style>"},
        PatchCase{"textarea_content_decoded_once",
                  "<textarea id=\"t\">old</textarea>",
                  {{"t", "<b>&amp;lt;</b>"}},
                  "<textarea id=\"t\">&lt;b&gt;&amp;lt;&lt;/b&gt;</textarea>"},
        PatchCase{"svg_children_in_svg",
                  "<svg><g id=\"t\"></g></svg>",
                  {{"t", "<circle r=\"1\"/><foreignObject><p>x</p></foreignObject><clippath></clippath>"}},
                  "<svg><g id=\"t\"><circle r=\"1\"></circle><foreignObject><p>x</p></foreignObject>"
                  "<clipPath></clipPath></g></svg>"},
        PatchCase{"custom_element",
                  "<my-card id=\"t\">old</my-card>",
                  {{"t", "<My-Part X=1>p</My-Part>"}},
                  "<my-card id=\"t\"><my-part x=\"1\">p</my-part></my-card>"},
        PatchCase{"noscript_text_stays_text",
                  "<body><noscript>&lt;b&gt;no&lt;/b&gt;</noscript><div id=\"t\">old</div>",
                  {{"t", "new"}},
                  "<body><noscript>&lt;b&gt;no&lt;/b&gt;</noscript><div id=\"t\">new</div>"},
        PatchCase{"multibyte", "<p id=\"t\">Grüße</p>", {{"t", "<em>café</em>"}}, "<p id=\"t\"><em>café</em></p>"},
        PatchCase{"html_tags_leave_svg",
                  "<svg><g id=\"t\"></g></svg>",
                  {{"t", "<circle/><p>x</p><rect/>"}},
                  "<svg><g id=\"t\"><circle></circle><p>x</p><rect></rect></g></svg>"},
        PatchCase{"fragment_takes_quirks_mode_of_page",
                  "<div id=\"t\">old</div>",
                  {{"t", "<p>x<table></table>"}},
                  "<div id=\"t\"><p>x<table></table></p></div>"},
        PatchCase{"fragment_takes_no_quirks_mode_of_page",
                  "<!DOCTYPE html><div id=\"t\">old</div>",
                  {{"t", "<p>x<table></table>"}},
                  "<!DOCTYPE html><div id=\"t\"><p>x</p><table></table></div>"},
        PatchCase{"script_text_ending_the_script_not_written",
                  "<script id=\"t\">old</script><p id=\"u\">1</p>",
                  {{"t", "a</SCRIPT >b"}, {"u", "2"}},
                  "<script id=\"t\">old</script><p id=\"u\">2</p>"},
        PatchCase{"style_text_with_other_end_tag_written",
                  "<style id=\"t\">old</style>",
                  {{"t", "a</styles>"}},
                  "<style id=\"t\">a</styles></style>"},
        PatchCase{"form_closed_by_its_end_tag",
                  "<form><p>f</p></form><div id=\"t\">old</div>",
                  {{"t", "new"}},
                  "<form><p>f</p></form><div id=\"t\">new</div>"},
        PatchCase{"inner_id_patched_first_goes_with_outer",
                  "<div id=\"outer\"><p id=\"inner\">x</p></div>!",
                  {{"inner", "z"}, {"outer", "<p>y</p>"}},
                  "<div id=\"outer\"><p>y</p></div>!"},
        // Where the content cannot be replaced in the text alone, the whole page is written.
        PatchCase{"implied_end_tag_writes_whole_page",
                  "<ul><li id=\"t\">a<li>b</ul>",
                  {{"t", "new"}},
                  "<html><head></head><body><ul><li id=\"t\">new</li><li>b</li></ul></body></html>"},
        PatchCase{"open_formatting_element_before",
                  "<p><b>x</p><div id=\"t\">y</div>",
                  {{"t", "new"}},
                  "<html><head></head><body><p><b>x</b></p><div id=\"t\">new</div></body></html>"},
        PatchCase{"formatting_element_left_open_inside",
                  "<div id=\"t\"><b>x</div>after",
                  {{"t", "new"}},
                  "<html><head></head><body><div id=\"t\">new</div><b>after</b></body></html>"},
        PatchCase{"foster_parented_text_kept",
                  "<table id=\"t\">a<tr><td>x</td></tr></table>",
                  {{"t", "<tr><td>y</td></tr>"}},
                  "<html><head></head><body>a<table id=\"t\"><tbody><tr><td>y</td></tr></tbody></table></body></html>"},
        PatchCase{"form_left_open_before",
                  "<div><form></div><div id=\"t\">old</div>",
                  {{"t", "new"}},
                  "<html><head></head><body><div><form></form></div><div id=\"t\">new</div></body></html>"},
        PatchCase{"end_tag_made_element_outside",
                  "<table><tr id=\"t\"></p></tr></table>",
                  {{"t", "<td>x</td>"}},
                  "<html><head></head><body><p></p><table><tbody><tr id=\"t\"><td>x</td></tr></tbody></table>"
                  "</body></html>"},
        PatchCase{"body_attributes_from_inside_kept",
                  "<div id=\"t\"><body class=\"k\">old</div>",
                  {{"t", "new"}},
                  "<html><head></head><body class=\"k\"><div id=\"t\">new</div></body></html>"},
        PatchCase{"text_after_body_end_tag",
                  "<body id=\"t\">old</body>\n",
                  {{"t", "new"}},
                  "<html><head></head><body id=\"t\">new</body></html>"},
        PatchCase{"id_inside_patched_content",
                  "<div id=\"a\"><p id=\"b\">x</p></div>",
                  {{"a", "<p id=\"b\">y</p>"}, {"b", "z"}},
                  "<html><head></head><body><div id=\"a\"><p id=\"b\">z</p></div></body></html>"}),
    [](const auto& info) { return std::string(info.param.name); });

// Needs two rounds, since the harm would show only when the output of the first patch is parsed
// again by the second.
TEST(UpdateHtmlEntry, PatchedNoscriptDoesNotGainElements) {
  // Writing noscript text raw would turn the escaped tag into an element on the next parse.
  const std::string page = "<ul><li>1<li id=\"t\">old</ul><noscript>&lt;b&gt;x&lt;/b&gt;</noscript>";
  // The target li has no end tag of its own, so this call writes the whole page, noscript
  // included, through the serialiser.
  const auto first = update_html_entry(page, {{"t", "one"}});
  // Must be an ASSERT: the next call dereferences the result, which is undefined for an empty
  // optional.
  ASSERT_TRUE(first.has_value());
  const auto second = update_html_entry(*first, {{"t", "two"}});
  ASSERT_TRUE(second.has_value());
  // The noscript text must still read &lt;b&gt; after both rounds. Both li elements now have end
  // tags, which the first round added.
  EXPECT_EQ(*second,
            "<html><head></head><body><ul><li>1</li><li id=\"t\">two</li></ul><noscript>&lt;b&gt;x&lt;/b&gt;"
            "</noscript></body></html>");
}

// The ul placed before the sample page leaves its li unclosed, which forces the whole page to be
// written. It also puts the doctype after content, where an HTML parser ignores it, so the input
// covers misplaced structure besides the entity and the self-closed circle in the fragment.
TEST(UpdateHtmlEntry, SerialisedPageIsStable) {
  // A page written whole, parsed and written again without a patch, comes out the same.
  const auto patched =
      update_html_entry("<ul><li id=\"t\">old</ul>" + kPage, {{"t", "<p>a &amp; b</p><svg><circle r=\"1\"/></svg>"}});
  ASSERT_TRUE(patched.has_value());
  html::Document doc = html::parse_document(*patched);
  // The expected value is the input itself, so the test needs no literal: whatever the first write
  // produced has to be a fixed point of parsing and writing. An "&amp;" escaped twice, for
  // instance, would grow to "&amp;amp;" and fail here.
  EXPECT_EQ(html::serialize(doc.root()), *patched);
}

}  // namespace
}  // namespace kelvo_client::syncer
