// The site builder behind the build request: pages, components, chunk manifest, publish,
// reverse map and source writing, read back over HTTP.
#include "standin/builder.h"

#include <gmock/gmock.h>

#include <regex>
#include <set>

#include "markdown-fixtures/markdown_fixtures.h"
#include "service_fixture.h"
#include "site_fixture.h"

namespace kelvo::standin::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

template <typename Map>
std::set<std::string> keys(const Map& map) {
  // A std::set hands the keys back sorted, so the ElementsAre checks can list them alphabetically
  // whatever map type comes in.
  std::set<std::string> out;
  for (const auto& [key, _] : map) out.insert(key);
  return out;
}

// The value of one attribute of the start tag that carries id="<id>".
std::string attribute_of(const std::string& html, const std::string& id, const std::string& name) {
  std::smatch match;
  // The id goes into the pattern unescaped and must be the tag's first attribute. Ids such as "s-"
  // plus hex digits and a number contain no regex special characters.
  std::regex tag("<[a-z0-9]+ id=\"" + id + "\"[^>]*>");
  if (!std::regex_search(html, match, tag)) return "<no element>";
  std::smatch value;
  // The match results point into the searched string, so the tag needs a named copy that outlives
  // the second search.
  std::string text = match.str();
  // The leading space stops a short name from matching the end of a longer one, as "start" would
  // inside "data-source-start".
  if (!std::regex_search(text, value, std::regex(" " + name + "=\"([^\"]*)\""))) return "<none>";
  return value[1].str();
}

// The text between the start tag that carries id="<id>" and the next "</div>".
std::string wrapped_html(const std::string& html, const std::string& id) {
  auto at = html.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "<no element>";
  auto open_end = html.find('>', at) + 1;
  // The closing tag is looked for together with its newline. Content that itself contains "</div>"
  // and a newline would be cut there, so the helper suits wrappers without such nested blocks.
  return html.substr(open_end, html.find("</div>\n", open_end) - open_end);
}

class StandinBuilder : public ServiceTest {
 protected:
  // The account has to exist before the files are stored, since put_file addresses it by email.
  // The constructor uploads the whole fixture site but builds nothing; each test calls build()
  // itself.
  StandinBuilder() : token_(service_.create_account(kEmail, "password1").access_token) {
    for (const auto& [path, bytes] : folder_files(fixture_site())) {
      service_.put_file(kEmail, path, bytes);
    }
  }

  // Paths in left_out are dropped from the tree sent with the request, while the uploaded files
  // stay in the service. The tree therefore decides what gets built, not the stored files.
  Answer build(const std::vector<std::string>& left_out = {}) {
    Json body{{"user_id", *service_.user_id(kEmail)}, {"root", folder_tree(fixture_site(), "/", left_out)}};
    Answer answer = call("POST", "/api/sync/build", body, token_);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer;
  }

  // Unwraps the data part of the reply envelope. The status check is not fatal, so a failed call
  // is reported here and the test goes on with whatever data came back.
  Json data(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
    Answer answer = call(method, path, body, token_);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json()["data"];
  }

  std::string token_;
};

TEST_F(StandinBuilder, BuildMakesAPagePerFolderAndPerSourceWithComponents) {
  build();
  // Two separate sets of pages: one page per folder, and one page per source file. Both contain an
  // index.html, so a path alone does not say which set it belongs to.
  EXPECT_THAT(keys(service_.site_pages(kEmail)), ElementsAre("blog/index.html", "docs/index.html", "index.html"));
  EXPECT_THAT(keys(service_.html_pages(kEmail)),
              ElementsAre("about.html", "blog/post.html", "docs/guide.html", "docs/intro.html", "index.html"));
  EXPECT_THAT(keys(service_.components(kEmail)), ElementsAre("components/footer.html", "components/header.html"));
  EXPECT_EQ(data("GET", "/api/sync/plimb-config")["content"],
            "header: components/header.html\nfooter: components/footer.html\n");

  std::string home = data("GET", "/api/sync/site-page?path=index.html")["html"];
  EXPECT_THAT(home, ::testing::StartsWith("<!DOCTYPE html><html lang=\"en\"><head>\n<meta charset=\"utf-8\">\n"));
  EXPECT_THAT(home, HasSubstr("<title>Welcome home</title>\n<script>\ntailwind.config = {"));
  EXPECT_THAT(home, HasSubstr("<body class=\"bg-white font-sans text-slate-900 antialiased\">"));
  EXPECT_THAT(home, HasSubstr(service_.components(kEmail).at("components/header.html").content));
  EXPECT_THAT(home, ::testing::EndsWith("</footer>\n</body></html>"));
  // The folder page lists the folder's other pages and its sub-folders.
  EXPECT_THAT(home, HasSubstr("<ul id=\"page-list\" class=\"mt-8 space-y-2\">"
                              "<li id=\"page-list-0\"><a href=\"/about.html\">about.html</a></li>"
                              "<li id=\"page-list-1\"><a href=\"/blog/index.html\">blog</a></li>"
                              "<li id=\"page-list-2\"><a href=\"/docs/index.html\">docs</a></li>"
                              "</ul>"));
  // The slash in the query is percent-encoded, so this also checks that the service decodes the
  // path before looking it up.
  std::string docs = data("GET", "/api/sync/site-page?path=docs%2Findex.html")["html"];
  // The docs folder has no index.md, so its page falls back to the folder name as the heading.
  EXPECT_THAT(docs, HasSubstr("<h1 id=\"page-title\" class=\"text-3xl font-bold\">docs</h1>"));
  EXPECT_THAT(docs, HasSubstr("<a href=\"/docs/guide.html\">guide</a>"));
  EXPECT_THAT(data("GET", "/api/sync/html-pages")["files"].size(), 5u);
}

TEST_F(StandinBuilder, ChunkRangesGiveBackEveryElementsText) {
  // Checks the manifest from both ends: each range must cut its own content out of the source, and
  // each Markdown chunk must match the element that shows it.
  std::string job = build().json()["data"]["job_id"];
  Json manifest = data("GET", "/api/sync/chunk-manifest")["manifest"];
  EXPECT_EQ(manifest["version"], 1);
  EXPECT_EQ(manifest["buildId"], job);
  EXPECT_THAT(manifest["builtAt"].get<std::string>(), ::testing::MatchesRegex("20[0-9-]+T.*Z"));

  std::map<std::string, std::string> sources = folder_files(fixture_site());
  std::map<std::string, int> per_file;
  for (const auto& [id, chunk] : manifest["chunks"].items()) {
    SCOPED_TRACE(id);
    std::string file = chunk["file"];
    // Manifest paths have no leading slash, while the fixture's file map has one.
    const std::string& source = sources.at("/" + file);
    std::size_t start = chunk["start"];
    std::size_t end = chunk["end"];
    // These are fatal because substr throws when the start lies past the end of the string.
    ASSERT_LE(start, end);
    ASSERT_LE(end, source.size());
    EXPECT_EQ(source.substr(start, end - start), chunk["content"]);
    // Counted before the Markdown filter below, so the mapped elements of about.html are part of
    // the totals as well.
    ++per_file[file];
    // Elements of an HTML source are mapped in place and have no wrapper around rendered Markdown,
    // so the comparison below does not apply to them.
    if (!file.ends_with(".md")) continue;
    // The element holds exactly its chunk rendered alone, in both pages that show it.
    std::string page = file.substr(0, file.size() - 3) + ".html";
    std::string html = service_.html_pages(kEmail).at(page).content;
    EXPECT_EQ(wrapped_html(html, id), render_markdown(chunk["content"].get<std::string>()));
    EXPECT_EQ(attribute_of(html, id, "data-source-file"), file);
  }
  EXPECT_EQ(per_file,
            (std::map<std::string, int>{
                {"about.html", 2}, {"blog/post.md", 2}, {"docs/guide.md", 4}, {"docs/intro.md", 5}, {"index.md", 3}}));

  // Offsets in the manifest count bytes; the page's attributes count UTF-16 units.
  std::string guide_step = "s-" + sha256_hex("docs/guide.md").substr(0, 8) + "-1";
  // A generated id joins "s-", the first eight hex digits of the SHA-256 of the source path, and
  // the chunk's position counted from 0. Here the second chunk of the guide covers bytes 10 to 19,
  // end excluded, which are the nine bytes of "Step one."
  EXPECT_EQ(manifest["chunks"][guide_step],
            (Json{{"file", "docs/guide.md"}, {"start", 10}, {"end", 19}, {"content", "Step one."}}));
  // A chunk starts at its line, so an indented code block stays code when rendered alone.
  std::string guide_code = "s-" + sha256_hex("docs/guide.md").substr(0, 8) + "-3";
  EXPECT_EQ(wrapped_html(service_.html_pages(kEmail).at("docs/guide.html").content, guide_code),
            "<pre><code>indented code\ntwo lines\n</code></pre>\n");
  std::string intro_text = "s-" + sha256_hex("docs/intro.md").substr(0, 8) + "-1";
  // The same chunk is 63 bytes long in the manifest (22 to 85) but 54 UTF-16 units in the page (22
  // to 76), because its non-ASCII characters take more bytes than units. The starts agree because
  // only ASCII text comes before it. Mixing the two scales would cut the source in the wrong
  // place.
  EXPECT_EQ(manifest["chunks"][intro_text]["start"], 22);
  EXPECT_EQ(manifest["chunks"][intro_text]["end"], 85);
  std::string intro = service_.html_pages(kEmail).at("docs/intro.html").content;
  EXPECT_EQ(attribute_of(intro, intro_text, "data-source-start"), "22");
  EXPECT_EQ(attribute_of(intro, intro_text, "data-source-end"), "76");
  // The folder's index.md is the folder page's content, with the same ids.
  std::string home_heading = "s-" + sha256_hex("index.md").substr(0, 8) + "-0";
  EXPECT_EQ(wrapped_html(service_.site_pages(kEmail).at("index.html").content, home_heading), "<h1>Welcome</h1>\n");
  // An HTML source keeps its markup; its body's elements are mapped in place.
  std::string about = service_.html_pages(kEmail).at("about.html").content;
  EXPECT_THAT(about, HasSubstr("<p id=\"who\" data-source-file=\"about.html\" "));
  // An element that already has an id keeps it as its chunk id, and the chunk's content is the
  // inner markup, tags included.
  EXPECT_EQ(manifest["chunks"]["who"]["content"], "We write <em>pages</em>.");
}

TEST_F(StandinBuilder, SameSourcesGiveTheSamePages) {
  build();
  auto first_pages = service_.site_pages(kEmail);
  auto first_html = service_.html_pages(kEmail);
  // Only the chunks are compared, not the whole manifest, because its buildId changes with each
  // build.
  Json first_chunks = data("GET", "/api/sync/chunk-manifest")["manifest"]["chunks"];
  build();
  for (const auto& [path, page] : service_.site_pages(kEmail)) {
    EXPECT_EQ(page.content, first_pages.at(path).content) << path;
  }
  for (const auto& [path, page] : service_.html_pages(kEmail)) {
    EXPECT_EQ(page.content, first_html.at(path).content) << path;
  }
  EXPECT_EQ(data("GET", "/api/sync/chunk-manifest")["manifest"]["chunks"], first_chunks);
}

TEST_F(StandinBuilder, RebuildReplacesItsOwnPagesOnlyAndPublishCountsThem) {
  // A page the builder did not make, put in place before the first build. It has to come through
  // both builds unchanged.
  service_.set_site_pages(kEmail, {{"kept.html", {"<p>mine</p>", 5}}});
  build();
  Json first = data("POST", "/api/sync/publish");
  EXPECT_EQ(first["files_published"], 10);
  EXPECT_EQ(first["files_deleted"], 0);
  EXPECT_EQ(first["build_id"], "job_1");

  // A file the tree leaves out (an ignored one) makes no page, and its old page goes.
  build({"/docs/guide.md"});
  EXPECT_FALSE(service_.html_pages(kEmail).contains("docs/guide.html"));
  EXPECT_THAT(service_.site_pages(kEmail).at("docs/index.html").content, Not(HasSubstr("guide")));
  EXPECT_EQ(service_.site_pages(kEmail).at("kept.html").content, "<p>mine</p>");
  Json second = data("POST", "/api/sync/publish");
  // One page fewer than the first publish, 9 after 10, and that page appears as the single
  // deletion. Deletions are thus counted against the previous publish.
  EXPECT_EQ(second["files_published"], 9);
  EXPECT_EQ(second["files_deleted"], 1);
  EXPECT_EQ(second["build_id"], "job_2");
}

// What the editor warns of before a change of look is saved: the next build renders the page
// from its sources again, over the saved copy.
TEST_F(StandinBuilder, RebuildReplacesASavedEditOfABuiltPage) {
  build();
  data("POST", "/api/sync/site-page", Json{{"path", "index.html"}, {"html", "<p>edited look</p>"}});
  // Confirms that the edit was really stored, so its absence later can only come from the rebuild.
  EXPECT_EQ(service_.site_pages(kEmail).at("index.html").content, "<p>edited look</p>");
  build();
  const std::string rebuilt = service_.site_pages(kEmail).at("index.html").content;
  EXPECT_THAT(rebuilt, Not(HasSubstr("edited look")));
  EXPECT_THAT(rebuilt, HasSubstr("data-source-file=\"index.md\""));
}

// Walks the full round trip: build, edit the page, map the edit back to Markdown, write the
// source, rebuild and find the edit in the page.
TEST_F(StandinBuilder, ReverseMapAndSourceWritingAnswerFromTheBuild) {
  build();
  const std::string original = folder_files(fixture_site()).at("/docs/guide.md");
  std::string page = service_.html_pages(kEmail).at("docs/guide.html").content;
  std::string step = "s-" + sha256_hex("docs/guide.md").substr(0, 8) + "-1";
  std::string old_inner = wrapped_html(page, step);
  // The first edit lies inside a mapped chunk. The second, in the footer text, belongs to a shared
  // component and has no source range, so the two must come back by different routes.
  page.replace(page.find(old_inner), old_inner.size(), "<p>Step <strong>one</strong> done.</p>");
  std::string footer = "Built with Kelvo";
  page.replace(page.find(footer), footer.size(), "Made by us");

  Json mapped = data("POST", "/api/sync/reverse-map", Json{{"outputPath", "docs/guide.html"}, {"html", page}});
  std::string edited = original;
  // The expected source is the original with only the nine characters of "Step one." replaced;
  // everything around that chunk has to stay byte for byte the same.
  edited.replace(edited.find("Step one."), 9, "Step **one** done.");
  // originalHash is the hash of the source before the edit. The caller passes it on as
  // expectedHash, which ties the write to the version that was mapped. The footer change is only
  // reported, with the template as the place to edit.
  EXPECT_EQ(
      mapped,
      (Json{
          {"sourceUpdates",
           Json::array({Json{{"path", "docs/guide.md"}, {"content", edited}, {"originalHash", sha256_hex(original)}}})},
          {"unmappedChanges",
           Json::array({Json{
               {"selector", "#site-footer-text"}, {"suggestedAction", "edit-template"}, {"html", "Made by us"}}})}}));

  // The update is written against the hash the reverse map named; the rebuild shows it.
  Answer stale = call(
      "POST", "/api/sync/write-source",
      Json{{"path", "docs/guide.md"}, {"content", edited}, {"expectedHash", sha256_hex("something else")}}, token_);
  // A hash that does not match the stored source is refused. This runs before the accepted write,
  // while the stored file is still the original.
  EXPECT_EQ(stale.status, 409);
  data("POST", "/api/sync/write-source",
       Json{{"path", "docs/guide.md"}, {"content", edited}, {"expectedHash", sha256_hex(original)}});
  build();
  // The id is made from path and position, neither of which the edit changed, so the same id finds
  // the element after the rebuild. The final newline comes from the renderer.
  EXPECT_EQ(wrapped_html(service_.html_pages(kEmail).at("docs/guide.html").content, step),
            "<p>Step <strong>one</strong> done.</p>\n");
  // An unchanged page maps to nothing.
  Json unchanged = data(
      "POST", "/api/sync/reverse-map",
      Json{{"outputPath", "docs/guide.html"}, {"html", service_.html_pages(kEmail).at("docs/guide.html").content}});
  EXPECT_EQ(unchanged, (Json{{"sourceUpdates", Json::array()}, {"unmappedChanges", Json::array()}}));
}

// A folder's page from its HTML source where it has no index.md; one that has both shows the
// Markdown and lists the HTML page.
TEST(StandinBuilderHtmlIndex, FolderWithoutIndexMdShowsItsIndexHtmlMapped) {
  const std::string stall =
      "<!doctype html><html><head><title>Stall</title></head><body>\n"
      "<h1>Market</h1>\n<p id=\"hours\">Open every week.</p>\n</body></html>\n";
  // Calls the builder directly, without the service or HTTP. The stored paths start with a slash;
  // the page paths that come out do not.
  std::map<std::string, StoredFile> files;
  files["/stall/index.html"].bytes = stall;
  files["/both/index.html"].bytes = stall;
  files["/both/index.md"].bytes = "# Both\n";
  // The two folders differ only in index.md, so any difference between their pages comes from that
  // file.
  Json root{{"path", "/"},
            {"files", Json::array()},
            {"children",
             {{"stall", {{"path", "/stall"}, {"files", {"index.html"}}}},
              {"both", {{"path", "/both"}, {"files", {"index.html", "index.md"}}}}}}};
  // Build id, version and times are fixed by hand, so the result depends on nothing but the files
  // and the tree.
  SiteBuild site = build_site(files, root, {.build_id = "job_1", .version = 1, .built_at = "", .modified_at = 0});

  const std::string& page = site.site_pages.at("stall/index.html").content;
  // The heading has no id of its own: it gets one made from the source's key.
  std::string id = "s-" + page.substr(page.find("id=\"s-") + 6, 8) + "-0";
  // Both elements are annotated in place. The prefix up to the end of the body tag and its newline
  // is 61 bytes, and "<h1>" adds 4, so "Market" spans 65 to 71. The paragraph keeps its own id,
  // and its range covers only the text between its tags.
  EXPECT_THAT(page,
              HasSubstr("<h1 id=\"" + id +
                        "\" data-source-file=\"stall/index.html\" data-source-start=\"65\" "
                        "data-source-end=\"71\">Market</h1>\n<p id=\"hours\" data-source-file=\"stall/index.html\" "
                        "data-source-start=\"91\" data-source-end=\"107\">Open every week.</p>\n</main>"));
  // Ties the numbers expected above to the literal, so a change to the sample markup fails here
  // with a clear cause.
  EXPECT_EQ(stall.substr(65, 6), "Market");
  EXPECT_EQ(stall.substr(91, 16), "Open every week.");
  // Only the body of the source goes into the folder page; its own head is dropped. There is no
  // page list either, as the folder has nothing else to list.
  EXPECT_THAT(page, Not(HasSubstr("<title>Stall</title>")));
  EXPECT_THAT(page, Not(HasSubstr("page-list")));
  EXPECT_EQ(site.manifest["chunks"]["hours"]["content"], "Open every week.");

  const std::string& both = site.site_pages.at("both/index.html").content;
  // With both files present the Markdown supplies the content, and the HTML source is still
  // reachable through the list.
  EXPECT_THAT(both, HasSubstr(">Both</h1>"));
  EXPECT_THAT(both, HasSubstr("<a href=\"/both/index.html\">index.html</a>"));
}

TEST(StandinMarkdown, RendersChunksWithTheServiceOptions) {
  struct Case {
    const char* name;
    const char* markdown;
    const char* html;
  };
  // Several cases mark where a syntax stops applying. Braces become attributes only in the forms
  // #id, .class and key=value, so "{b c}" stays as text. A "---" followed by a blank line is a
  // rule, while a closed "+++" block is metadata and vanishes.
  const Case cases[] = {
      {"blank", " \n\n", ""},
      {"heading_attributes", "# Intro {#top .lead data=x}", "<h1 id=\"top\" class=\"lead\" data=\"x\">Intro</h1>\n"},
      {"braces_that_are_not_attributes", "## A {b c}", "<h2>A {b c}</h2>\n"},
      {"smart_punctuation", "\"Hi\" -- there...", "<p>“Hi” – there…</p>\n"},
      {"strikethrough", "~~gone~~", "<p><del>gone</del></p>\n"},
      {"metadata_block_dropped", "+++\ntitle = \"x\"\n+++\nText", "<p>Text</p>\n"},
      {"thematic_break_is_not_metadata", "---\n\nText", "<hr />\n<p>Text</p>\n"},
      {"raw_html_kept", "<div class=\"x\">hi</div>", "<div class=\"x\">hi</div>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_markdown(c.markdown), c.html);
  }
}

TEST(StandinMarkdown, EditedHtmlGoesBackToMarkdown) {
  struct Case {
    const char* name;
    const char* html;
    const char* markdown;
  };
  // The conversion keeps only what Markdown can express: the heading loses its id, the code block
  // its language, and an unknown tag leaves just its text. Entities are decoded, a line break
  // becomes a backslash at the line's end, and each line inside a quote gets its own "> ". The
  // result has no trailing newline.
  const Case cases[] = {
      {"heading", "<h2 id=\"x\">Guide &amp; more</h2>", "## Guide & more"},
      {"inline", "<p>A <strong>b</strong> <em>c</em> <code>d</code> <a href=\"/e\">e</a></p>",
       "A **b** *c* `d` [e](/e)"},
      {"lists", "<ul><li>one</li><li>two</li></ul><ol><li>x</li></ol>", "- one\n- two\n\n1. x"},
      {"quote_and_break", "<blockquote><p>a<br>b</p></blockquote>", "> a\\\n> b"},
      {"code_block", "<pre><code class=\"language-js\">let x = 1;\n</code></pre>", "```\nlet x = 1;\n```"},
      {"image", "<img src=\"/a.png\" alt=\"A\">", "![A](/a.png)"},
      {"unknown_tags_dropped", "<span class=\"x\">plain</span>", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(html_to_markdown(c.html), c.markdown);
  }
}

// The shared table of Markdown and the service's HTML, run by the client's renderer and the
// interface's too: the builder writes each case byte for byte.
class BuilderSharedTable : public ::testing::TestWithParam<markdown_fixtures::Case> {};

TEST_P(BuilderSharedTable, RendersAsTheService) { EXPECT_EQ(render_markdown(GetParam().markdown), GetParam().html); }

// The table is loaded while the tests are being registered, and each case's name becomes part of
// its test name, so a failure points to the entry in the table.
INSTANTIATE_TEST_SUITE_P(BuilderMarkdownFixtures, BuilderSharedTable, ::testing::ValuesIn(markdown_fixtures::load()),
                         [](const auto& info) { return markdown_fixtures::test_name(info.param.name); });

// An unreadable table would instantiate no case at all.
TEST(BuilderSharedTableFiles, AreRead) { EXPECT_GE(markdown_fixtures::load().size(), 30U); }

}  // namespace
}  // namespace kelvo::standin::testing
