/*
 * Checks two operations on HTML text: parsing a page and writing it back, and splicing rendered
 * fragments into elements found by id. Table rows compare whole results, so a change in escaping,
 * quoting or supplied structure shows up as a string difference. The patch tests build on the
 * round trip, since update_html_entry returns the entire page in the serialiser's form, or nullopt
 * when nothing was replaced. Separate tests cover very deep nesting, two patches in a row and
 * parsing a patched page again.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "syncer/html.h"
#include "syncer/patch.h"
#include "support/testing.h"

namespace kelvo_client::syncer {
namespace {

using ::kelvo_client::support::testing::PrintTo;

struct RoundTripCase {
  // Becomes part of the test's name, so it must be unique within its table and made of letters,
  // digits and underscores.
  const char* name;
  std::string input;
  std::string want;
};

// Holds no state and only carries the parameter. The table runs as Table/Serialize, so the plain
// TEST named Serialize further down is a separate suite that does not derive from this class.
class Serialize : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(Serialize, WritesTheParsedDocumentBack) {
  const RoundTripCase& c = GetParam();
  html::Document doc = html::parse_document(c.input);
  EXPECT_EQ(html::serialize(doc.root()), c.want);
}

// Where input and want differ, the row shows what the parser supplies or drops and what the
// serialiser normalises: a bare hidden attribute gets an empty quoted value, and a doctype keeps
// its name alone. Escaping depends on context. In an attribute value the double quote becomes an
// entity, in text it stays as it is, and in script and style nothing is escaped. The content of
// noscript is handled as ordinary markup, so its text is escaped and its tags are elements.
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
        RoundTripCase{"multibyte_text", "<p>Grüße €</p>", "<html><head></head><body><p>Grüße €</p></body></html>"}),
    [](const auto& info) { return std::string(info.param.name); });

// Parser and serialiser must both cope with a depth at which one native stack frame per level
// could overflow the stack. The document is also destroyed within the test, so its teardown has to
// manage the same depth.
TEST(Serialize, SurvivesDeepNesting) {
  std::string deep;
  // No div is closed, so each one nests in the one before and the parser has to supply the end
  // tags.
  for (int i = 0; i < 50000; ++i) deep += "<div>";
  html::Document doc = html::parse_document(deep);
  const std::string out = html::serialize(doc.root());
  // Comparing the length alone keeps a failure message short. A div costs 5 bytes for its start
  // tag and 6 for its end tag, hence 11; with the 39 bytes of the empty skeleton the total is
  // 550039.
  EXPECT_EQ(out.size(), std::string("<html><head></head><body></body></html>").size() + 50000 * 11);
}

struct PatchCase {
  const char* name;
  std::string page;
  // Maps an element's id to the markup that takes the place of its children; the element itself
  // and its attributes stay.
  RenderedMap rendered;
  // nullopt where no element was patched. Otherwise the whole page in serialised form, so markup
  // far from the patch can differ from page too.
  std::optional<std::string> want;
};

class UpdateHtmlEntry : public ::testing::TestWithParam<PatchCase> {};

TEST_P(UpdateHtmlEntry, SplicesFragments) {
  const PatchCase& c = GetParam();
  // Compares optionals, so returning a page where nullopt is wanted fails even if that page equals
  // the input.
  EXPECT_EQ(update_html_entry(c.page, c.rendered), c.want);
}

// Already in the form the serialiser writes, so in the rows that use it a difference between page
// and want comes from the patch. The comment node in the intro section shows that replacing
// children removes comments as well as elements.
const std::string kPage =
    "<!DOCTYPE html><html><head><title>T</title></head><body>"
    "<main><section id=\"intro\" class=\"c\"><p>Hello world</p><!-- note --></section>"
    "<div id=\"other\">keep</div></main></body></html>";

// The result is nullopt when the id is not written in double quotes in the page text, or when that
// text belongs to no searched element: inside a comment, in plain text or in template contents. Of
// two elements with the same id, the first in document order changes. In nested_ids_later_wins the
// fragment for a brings in a new p with id b, which the entry for b then fills with z; the reverse
// order would leave y.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdateHtmlEntry,
    ::testing::Values(
        PatchCase{"empty_map", kPage, {}, std::nullopt},
        PatchCase{"replaces_children_keeps_element", kPage, {{"intro", "<p>Hello big world</p>\n"}},
                  "<!DOCTYPE html><html><head><title>T</title></head><body>"
                  "<main><section id=\"intro\" class=\"c\"><p>Hello big world</p>\n</section>"
                  "<div id=\"other\">keep</div></main></body></html>"},
        PatchCase{"two_ids", kPage, {{"intro", "A"}, {"other", "<em>B</em>"}},
                  "<!DOCTYPE html><html><head><title>T</title></head><body>"
                  "<main><section id=\"intro\" class=\"c\">A</section>"
                  "<div id=\"other\"><em>B</em></div></main></body></html>"},
        PatchCase{"empty_fragment_empties_element", kPage, {{"other", ""}},
                  "<!DOCTYPE html><html><head><title>T</title></head><body>"
                  "<main><section id=\"intro\" class=\"c\"><p>Hello world</p><!-- note --></section>"
                  "<div id=\"other\"></div></main></body></html>"},
        PatchCase{"id_absent_from_text", kPage, {{"missing", "<p>x</p>"}}, std::nullopt},
        PatchCase{"single_quoted_id_not_found_by_quick_test", "<p id='intro'>old</p>", {{"intro", "new"}},
                  std::nullopt},
        PatchCase{"id_only_inside_comment", "<p>old</p><!-- id=\"intro\" -->", {{"intro", "new"}}, std::nullopt},
        PatchCase{"id_only_as_text", "<p>id=\"intro\"</p>", {{"intro", "new"}}, std::nullopt},
        PatchCase{"first_match_in_document_order", "<p id=\"d\">1</p><p id=\"d\">2</p>", {{"d", "X"}},
                  "<html><head></head><body><p id=\"d\">X</p><p id=\"d\">2</p></body></html>"},
        PatchCase{"normalised_outside_patch", "<P CLASS=x>a</P><div id=\"t\">b</div>", {{"t", "c"}},
                  "<html><head></head><body><p class=\"x\">a</p><div id=\"t\">c</div></body></html>"},
        PatchCase{"id_with_quote", "<p id=\"a&quot;b\">x</p><p id=\"a\"b\">y</p>", {{"a\"b", "Z"}},
                  "<html><head></head><body><p id=\"a&quot;b\">Z</p><p id=\"a\" b\"=\"\">y</p></body></html>"},
        PatchCase{"fragment_is_parsed_as_markup", "<div id=\"t\">old</div>", {{"t", "<b>bold</b> &amp; text"}},
                  "<html><head></head><body><div id=\"t\"><b>bold</b> &amp; text</div></body></html>"},
        PatchCase{"unbalanced_fragment_stays_inside", "<div id=\"t\">old</div><p>after</p>",
                  {{"t", "<p>open <em>not closed"}},
                  "<html><head></head><body><div id=\"t\"><p>open <em>not closed</em></p></div>"
                  "<p>after</p></body></html>"},
        PatchCase{"noscript_text_stays_text",
                  "<body><noscript>&lt;b&gt;no&lt;/b&gt;</noscript><div id=\"t\">old</div>", {{"t", "new"}},
                  "<html><head></head><body><noscript>&lt;b&gt;no&lt;/b&gt;</noscript><div id=\"t\">new</div>"
                  "</body></html>"},
        PatchCase{"nested_ids_later_wins", "<div id=\"a\"><p id=\"b\">x</p></div>", {{"a", "<p id=\"b\">y</p>"},
                                                                                    {"b", "z"}},
                  "<html><head></head><body><div id=\"a\"><p id=\"b\">z</p></div></body></html>"},
        PatchCase{"template_contents_not_searched", "<template><p id=\"t\">x</p></template>", {{"t", "y"}},
                  std::nullopt},
        PatchCase{"multibyte", "<p id=\"t\">Grüße</p>", {{"t", "<em>café</em>"}},
                  "<html><head></head><body><p id=\"t\"><em>café</em></p></body></html>"}),
    [](const auto& info) { return std::string(info.param.name); });

// Feeds the output of one patch into the next, as escaping proves itself only once the written
// page is parsed again.
TEST(UpdateHtmlEntry, PatchedNoscriptDoesNotGainElements) {
  // Writing noscript text raw would turn the escaped tag into an element on the next parse.
  const std::string page = "<body><noscript>&lt;b&gt;x&lt;/b&gt;</noscript><p id=\"t\">old</p>";
  const auto first = update_html_entry(page, {{"t", "one"}});
  ASSERT_TRUE(first.has_value());
  const auto second = update_html_entry(*first, {{"t", "two"}});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second,
            "<html><head></head><body><noscript>&lt;b&gt;x&lt;/b&gt;</noscript><p id=\"t\">two</p></body></html>");
}

// The fragment has an entity and a self-closed SVG element, two forms the first write may
// normalise. A second write must then change nothing more, or a page would drift with repeated
// patching.
TEST(UpdateHtmlEntry, SerialisedPageIsStable) {
  // A patched page parsed and written again without a patch comes out the same.
  const auto patched = update_html_entry(kPage, {{"intro", "<p>a &amp; b</p><svg><circle r=\"1\"/></svg>"}});
  ASSERT_TRUE(patched.has_value());
  html::Document doc = html::parse_document(*patched);
  EXPECT_EQ(html::serialize(doc.root()), *patched);
}

}  // namespace
}  // namespace kelvo_client::syncer
