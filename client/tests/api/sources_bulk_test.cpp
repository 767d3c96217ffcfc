// Reverse mapping, source writing and the four bulk deletions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "endpoint_fixture.h"
#include "support/testing.h"

namespace kelvo_client::api::client::testing {
namespace {

using ::kelvo_client::support::testing::PrintTo;

using kelvo::standin::sha256_hex;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs the client's reverse-map, source-writing and bulk-delete calls against a test service and
// checks what was sent, what came back and what was logged. A test first loads `service_` with
// content for kEmail or plants a fixed reply through reply_with, then calls through api(), and
// last reads the recorded requests and `logs_`. The reply has to be in place before the call that
// reads it. The four deletions share one set of parameterised tests, fed by a table of BulkCase
// rows, so a new deletion endpoint needs a new row rather than new test code.
class ReverseMapTest : public EndpointTest {};

TEST_F(ReverseMapTest, SendsOutputPathAndHtmlAndReturnsBothListsInOrder) {
  // The keys `x` and `extra` are unknown to the client and are skipped rather than refused. The
  // second update has empty content and still counts as an entry, which is why the log line below
  // says 2.
  service_.set_reverse_map_reply(kEmail, Json::parse(R"({
      "sourceUpdates":[{"path":"docs/a.md","content":"# A","originalHash":"h1","x":1},
                       {"path":"b.md","content":"","originalHash":"h2"}],
      "unmappedChanges":[{"selector":"#hero","suggestedAction":"edit component","html":"<b>x</b>"}],
      "extra":true})"));
  auto reply = api().reverse_map_html("site/index.html", "<h1 id=\"t\">A</h1>");
  ASSERT_THAT(reply, IsOk());
  EXPECT_THAT(reply->source_updates,
              ElementsAre(SourceUpdate{"docs/a.md", "# A", "h1"}, SourceUpdate{"b.md", "", "h2"}));
  EXPECT_THAT(reply->unmapped_changes, ElementsAre(UnmappedChange{"#hero", "edit component", "<b>x</b>"}));
  RecordedRequest r = only_request("POST", "/api/sync/reverse-map");
  // Comparing the whole body as text makes the key order and the escaping of the quotes around `t`
  // part of the check, not just the values.
  EXPECT_EQ(r.body, R"({"outputPath":"site/index.html","html":"<h1 id=\"t\">A</h1>"})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_THAT(logs_.messages(Level::Debug, kLogTarget), ElementsAre("Reverse mapping HTML: site/index.html"));
  EXPECT_THAT(logs_.messages(Level::Info, kLogTarget), ElementsAre("Reverse mapped 2 source updates"));
}

// No reply is planted here, so the service answers with two empty lists. An empty path and empty
// HTML are not refused by the client, and the success line is still logged, with a count of 0.
TEST_F(ReverseMapTest, EmptyListsCountZero) {
  auto reply = api().reverse_map_html("", "");
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(*reply, ReverseMapResponse{});
  EXPECT_TRUE(logs_.contains(Level::Info, "Reverse mapped 0 source updates"));
}

// One bad entry fails the whole call: the caller gets an error, not the entries that could be
// read.
TEST_F(ReverseMapTest, BadRepliesFailWhole) {
  struct Case {
    const char* name;
    const char* data;
    const char* error;
  };
  // The columns count from the start of the full reply, where envelope puts 23 characters before
  // the data. So `{}` fills columns 24 and 25, and its missing field is reported at 25, the
  // closing brace. A wrong type is reported at the end of the offending value: the bare `5` at
  // column 24. When both lists are absent, sourceUpdates is the one named. Changing the envelope
  // text shifts all these numbers.
  const Case cases[] = {
      {"NoUnmappedChanges", R"({"sourceUpdates":[]})", "missing field `unmappedChanges` at line 1 column 43"},
      {"NeitherList", R"({})", "missing field `sourceUpdates` at line 1 column 25"},
      {"UpdateWithoutOriginalHash", R"({"sourceUpdates":[{"path":"a","content":"c"}],"unmappedChanges":[]})",
       "missing field `originalHash` at line 1 column 67"},
      {"NumberAsSelector",
       R"({"sourceUpdates":[],"unmappedChanges":[{"selector":1,"suggestedAction":"a","html":"h"}]})",
       "invalid type: integer `1`, expected a string at line 1 column 75"},
      {"ChangeAsText", R"({"sourceUpdates":[],"unmappedChanges":["x"]})",
       "invalid type: string \"x\", expected struct UnmappedChange at line 1 column 65"},
      {"ReplyAsNumber", R"(5)", "invalid type: integer `5`, expected struct ReverseMapResponse at line 1 column 24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reply_with("POST", "/api/sync/reverse-map", envelope(c.data));
    EXPECT_THAT(api().reverse_map_html("p", "h"),
                HasFullMessage(std::string("error decoding response body: ") + c.error));
  }
  // The "Reverse mapped" line depends on a decoded reply, so after six failed calls there must be
  // no Info line at all.
  EXPECT_THAT(logs_.messages(Level::Info, kLogTarget), IsEmpty());
}

class WriteSourceTest : public EndpointTest {};

TEST_F(WriteSourceTest, WithoutExpectedHashTheKeyIsLeftOut) {
  // std::nullopt asks for no hash check. The body then has no expectedHash key, which differs from
  // sending null or an empty string.
  ASSERT_THAT(api().write_source_file("docs/a.md", "# Title\n", std::nullopt), IsOk());
  EXPECT_EQ(only_request("POST", "/api/sync/write-source").body, R"({"path":"docs/a.md","content":"# Title\n"})");
  EXPECT_EQ(service_.sources(kEmail).at("docs/a.md"), "# Title\n");
  EXPECT_THAT(logs_.messages(Level::Debug, kLogTarget), ElementsAre("Writing source file: docs/a.md"));
  EXPECT_THAT(logs_.messages(Level::Info, kLogTarget), ElementsAre("Wrote source file: docs/a.md"));
}

TEST_F(WriteSourceTest, ExpectedHashIsForwardedEvenWhenEmpty) {
  service_.set_sources(kEmail, {{"a.md", "old"}});
  // The hash is that of the content the service holds now, so the write is accepted and a.md
  // becomes "new". The last call in this test relies on that change.
  ASSERT_THAT(api().write_source_file("a.md", "new", sha256_hex("old")), IsOk());
  // This test sends several writes to one route, so it looks at the latest recorded request
  // instead of expecting a single one.
  EXPECT_EQ(service_.requests("POST", "/api/sync/write-source").back().body,
            R"({"path":"a.md","content":"new","expectedHash":")" + sha256_hex("old") + R"("})");
  // A new file has no content on the service; an empty expected hash still travels.
  ASSERT_THAT(api().write_source_file("b.md", "x", std::string()), IsOk());
  EXPECT_EQ(service_.requests("POST", "/api/sync/write-source").back().body,
            R"({"path":"b.md","content":"x","expectedHash":""})");
  // The hash of "old" was right for the first write but is out of date now that a.md holds "new".
  // The service refuses with 409, and its reply body is carried unchanged into the error message.
  EXPECT_THAT(api().write_source_file("a.md", "again", sha256_hex("old")),
              HasFullMessage(R"(Request failed: 409 Conflict - {"success":false,"data":null,)"
                             R"("error":"Hash mismatch: the file changed on the server"})"));
}

TEST_F(WriteSourceTest, ReplyIsReadThenDropped) {
  // The reply names another path and says nothing was written, yet the call succeeds. The client
  // checks that the reply can be decoded but does not act on its values, and the log line uses the
  // path from the argument.
  reply_with("POST", "/api/sync/write-source", envelope(R"({"path":"elsewhere","written":false,"size":0})"));
  EXPECT_THAT(api().write_source_file("a.md", "x", std::nullopt), IsOk());
  EXPECT_TRUE(logs_.contains(Level::Info, "Wrote source file: a.md"));

  struct Case {
    const char* name;
    const char* data;
    const char* error;
  };
  // Although the values are dropped, their types still matter. `size` has to be an unsigned
  // integer, so -1 is an invalid value while 1.5 is an invalid type.
  const Case cases[] = {
      {"NegativeSize", R"({"path":"a","written":true,"size":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 59"},
      {"FractionSize", R"({"path":"a","written":true,"size":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 60"},
      {"NoSize", R"({"path":"a","written":true})", "missing field `size` at line 1 column 50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reply_with("POST", "/api/sync/write-source", envelope(c.data));
    EXPECT_THAT(api().write_source_file("a.md", "x", std::nullopt),
                HasFullMessage(std::string("error decoding response body: ") + c.error));
  }
}

// ---- Bulk deletions -----------------------------------------------------------------------

struct BulkCase {
  // Becomes the last part of the test name, so it must be unique among the rows and hold only
  // letters, digits or underscores.
  const char* name;
  const char* route;
  const char* debug;
  // The expected Info line is prefix, count and suffix joined, for example "Deleted " + "3" + "
  // components", so the spaces belong to the two texts.
  const char* info_prefix;
  const char* info_suffix;
  // A pointer to a const member function, which lets one test body call whichever deletion the row
  // names.
  support::Result<std::uint64_t> (ApiClient::*call)() const;
  std::uint64_t expected;  // with the service's content set up by the test
};

// The parameter comes in through WithParamInterface because the fixture base is already
// EndpointTest; TestWithParam would bring in a second ::testing::Test base.
class BulkDelete : public EndpointTest, public ::testing::WithParamInterface<BulkCase> {};

TEST_P(BulkDelete, PostsWithoutBodyAndReturnsTheCount) {
  const BulkCase& c = GetParam();
  // The four kinds of content get different counts: 2 HTML pages, 1 site page, 3 components and 4
  // baseline files. A call that reached the wrong route would therefore return a number that does
  // not match its row.
  service_.set_html_pages(kEmail, {{"a.html", {"a", 1}}, {"b.html", {"b", 1}}});
  service_.set_site_pages(kEmail, {{"s.html", {"s", 1}}});
  service_.set_components(kEmail, {{"c1", {"", 1}}, {"c2", {"", 1}}, {"c3", {"", 1}}});
  service_.set_baseline_count(kEmail, 4);

  // The inner parentheses are required, since a function call binds tighter than `.*`.
  EXPECT_THAT((api().*c.call)(), ::testing::Optional(c.expected));
  RecordedRequest r = only_request("POST", c.route);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.query, "");
  // With no body there must be no Content-Type header either, not even an empty one.
  EXPECT_FALSE(r.header("Content-Type").has_value());
  EXPECT_EQ(r.header("Authorization"), "Bearer " + access_token_);
  EXPECT_THAT(logs_.messages(Level::Debug, kLogTarget), ElementsAre(c.debug));
  EXPECT_THAT(logs_.messages(Level::Info, kLogTarget),
              ElementsAre(std::string(c.info_prefix) + std::to_string(c.expected) + c.info_suffix));
}

TEST_P(BulkDelete, ResendAfterRefusedTokenHasNoBodyEither) {
  // The stored access token is now refused, so the first attempt fails and the client sends the
  // request again. The resend must be built like the first, without a body or a Content-Type.
  service_.expire_access_tokens(kEmail);
  ASSERT_THAT((api().*GetParam().call)(), IsOk());
  auto sent = service_.requests("POST", GetParam().route);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, "");
  EXPECT_FALSE(sent[1].header("Content-Type").has_value());
}

TEST_P(BulkDelete, ReplyReading) {
  const BulkCase& c = GetParam();
  reply_with("POST", c.route, envelope(R"({"deleted":0,"note":"x"})"));
  EXPECT_THAT((api().*c.call)(), ::testing::Optional(0u));
  EXPECT_TRUE(logs_.contains(Level::Info, std::string(c.info_prefix) + "0" + c.info_suffix));
  // This is the largest 64-bit unsigned value, 2^64 - 1. It must arrive unchanged, which would
  // fail if the count passed through a signed or floating point type.
  reply_with("POST", c.route, envelope(R"({"deleted":18446744073709551615})"));
  EXPECT_THAT((api().*c.call)(), ::testing::Optional(18446744073709551615u));

  struct Bad {
    const char* data;
    const char* error;
  };
  // A missing, null or text count is an error and is never read as 0, so a caller can tell
  // "nothing deleted" from an unreadable reply.
  const Bad bad[] = {
      {R"({})", "missing field `deleted` at line 1 column 25"},
      {R"({"deleted":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 36"},
      {R"({"deleted":2.5})", "invalid type: floating point `2.5`, expected u64 at line 1 column 37"},
      {R"({"deleted":"3"})", "invalid type: string \"3\", expected u64 at line 1 column 37"},
      {R"({"deleted":null})", "invalid type: null, expected u64 at line 1 column 38"},
      {R"(true)", "invalid type: boolean `true`, expected struct DeleteResponse at line 1 column 27"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.data);
    reply_with("POST", c.route, envelope(b.data));
    EXPECT_THAT((api().*c.call)(), HasFullMessage(std::string("error decoding response body: ") + b.error));
  }
}

// The `expected` numbers must stay in step with the content loaded in
// PostsWithoutBodyAndReturnsTheCount. The lambda names the tests after the row, giving endings
// such as /Components instead of an index.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, BulkDelete,
    ::testing::Values(BulkCase{"Components", "/api/sync/delete-components", "Deleting all components", "Deleted ",
                               " components", &ApiClient::delete_all_components, 3},
                      BulkCase{"SitePages", "/api/sync/delete-site-pages", "Deleting all site pages", "Deleted ",
                               " site pages", &ApiClient::delete_all_site_pages, 1},
                      BulkCase{"PlimbPages", "/api/sync/delete-plimb-pages", "Deleting all plimb pages", "Deleted ",
                               " plimb pages", &ApiClient::delete_all_plimb_pages, 2},
                      BulkCase{"Baseline", "/api/sync/delete-baseline", "Deleting baseline", "Deleted ",
                               " baseline files", &ApiClient::delete_baseline, 4}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvo_client::api::client::testing
