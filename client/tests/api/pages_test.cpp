// Page saves, and the reads of pages, components, their lists and the plimb configuration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/limits.h"
#include "api/query.h"
#include "endpoint_fixture.h"
#include "support/testing.h"

namespace kelvo_client::api::client::testing {
namespace {

using ::kelvo_client::support::testing::PrintTo;

using kelvo::standin::StoredDocument;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- Saves --------------------------------------------------------------------------------

struct SaveCase {
  const char* name;
  const char* route;
  const char* debug;
  const char* info;
  // A pointer to the save operation under test. Both saves have the same signature, which lets one
  // set of tests run over the two endpoints.
  support::Status (ApiClient::*save)(const std::string&, const std::string&) const;
};

// Runs every test below once per save endpoint. The routes and log prefixes come from the
// parameter, so a test body must not name one endpoint.
class PageSave : public EndpointTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(PageSave, SendsPathAndHtmlUnchangedInTheBody) {
  const SaveCase& c = GetParam();
  // Holds characters that percent-encoding would change: a slash, a non-ASCII letter, a blank and
  // a hash. In the JSON body they have to stay as they are.
  std::string path = "blog/Über uns#1.html";
  std::string html = "<p class=\"x\">a\\b\nc</p>";
  ASSERT_THAT((api().*c.save)(path, html), IsOk());
  RecordedRequest r = only_request("POST", c.route);
  EXPECT_EQ(r.query, "");
  EXPECT_EQ(r.body, R"({"path":"blog/Über uns#1.html","html":"<p class=\"x\">a\\b\nc</p>"})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_THAT(logs_.messages(Level::Debug, kLogTarget), ElementsAre(std::string(c.debug) + path));
  EXPECT_THAT(logs_.messages(Level::Info, kLogTarget), ElementsAre(std::string(c.info) + path));
}

TEST_P(PageSave, ReplyValuesAreNotLookedAtButMustBeWellFormed) {
  const SaveCase& c = GetParam();
  // Another path and a false flag are both accepted. A save succeeds because the reply has the
  // right shape, not because of what it says.
  reply_with("POST", c.route, envelope(R"({"path":"other","saved":false})"));
  EXPECT_THAT((api().*c.save)("p", ""), IsOk());
  // A record may also come as an array with its fields in order, here path and then saved.
  reply_with("POST", c.route, envelope(R"(["p",true])"));
  EXPECT_THAT((api().*c.save)("p", ""), IsOk());
  // Columns count from the start of the whole reply. The envelope puts 23 characters before the
  // data, and the null ends at character 24 of the data, which gives 23 + 24 = 47. In the same way
  // the missing field below is noticed at the closing brace, 23 + 12 = 35, and the string ends at
  // 23 + 7 = 30.
  reply_with("POST", c.route, envelope(R"({"path":"p","saved":null})"));
  EXPECT_THAT((api().*c.save)("p", ""),
              HasFullMessage("error decoding response body: invalid type: null, expected a boolean at line 1 column "
                             "47"));
  reply_with("POST", c.route, envelope(R"({"path":"p"})"));
  EXPECT_THAT((api().*c.save)("p", ""),
              HasFullMessage("error decoding response body: missing field `saved` at line 1 column 35"));
  reply_with("POST", c.route, envelope(R"("saved")"));
  EXPECT_THAT((api().*c.save)("p", ""),
              HasFullMessage("error decoding response body: invalid type: string \"saved\", expected struct "
                             "SaveResponse at line 1 column 30"));
  // One line for each of the two accepted replies. The three that failed to decode must not claim
  // that a page was saved.
  EXPECT_EQ(logs_.messages(Level::Info, kLogTarget).size(), 2u);
}

TEST_P(PageSave, ResendAfterRefusedTokenCarriesTheSameBody) {
  // The client still holds its token and learns from the refusal that it no longer works. It then
  // gets a new one and sends the save again within the same call.
  service_.expire_access_tokens(kEmail);
  ASSERT_THAT((api().*GetParam().save)("index.html", "<html></html>"), IsOk());
  auto sent = service_.requests("POST", GetParam().route);
  // Asserted, not just expected, because the next line indexes both entries.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, sent[0].body);
}

// The name becomes part of the test's name, so it must be unique within the table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Endpoints, PageSave,
                         ::testing::Values(SaveCase{"HtmlPage", "/api/sync/html-page", "Saving HTML page: ",
                                                    "Saved HTML page: ", &ApiClient::save_html_page},
                                           SaveCase{"SitePage", "/api/sync/site-page", "Saving site page: ",
                                                    "Saved site page: ", &ApiClient::save_site_page}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Percent-encoding of the "path" query value --------------------------------------------

struct EncodeCase {
  const char* name;
  const char* path;
  // What must follow "path=" in the query, byte for byte.
  const char* encoded;
};

// Used twice: directly on the encoder, and through the read operations, where the service has to
// decode the value back. Letters, digits, ".", "-", "_" and "~" count as unreserved. Other bytes
// become % and two hex digits, so Ü, which is C3 9C in UTF-8, turns into %C3%9C. A blank is %20
// and not "+", and a literal "+" is %2B, so the two can't be confused.
const EncodeCase kEncodeCases[] = {
    {"Plain", "index.html", "index.html"},
    {"SlashAndBlank", "blog/post one.html", "blog%2Fpost%20one.html"},
    {"LeadingSlash", "/index.html", "%2Findex.html"},
    {"PlusAndTilde", "a+b~c.html", "a%2Bb~c.html"},
    {"Percent", "100%.html", "100%25.html"},
    {"NonAscii", "pages/Über uns.html", "pages%2F%C3%9Cber%20uns.html"},
    {"QueryCharacters", "a?b&c=d#e", "a%3Fb%26c%3Dd%23e"},
    {"Empty", "", ""},
};

class QueryEncoding : public ::testing::TestWithParam<EncodeCase> {};

// Calls the encoder alone, so a failure here points at the encoding, while one in DocumentRead
// alone points at how the request is built.
TEST_P(QueryEncoding, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(encode_query_value(GetParam().path), GetParam().encoded);
}

INSTANTIATE_TEST_SUITE_P(Endpoints, QueryEncoding, ::testing::ValuesIn(kEncodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ReadCase {
  const char* name;
  const char* route;
  const char* debug;
  const char* info;
  void (StandIn::*store)(const std::string&, std::map<std::string, StoredDocument>);
  support::Result<std::string> (ApiClient::*read)(const std::string&) const;
};

// Pages and components are read through the same kind of request, a GET with a "path" query. The
// plimb configuration takes no path and is tested separately.
const ReadCase kReadCases[] = {
    {"HtmlPage", "/api/sync/html-page", "Fetching HTML page: ", "Fetched HTML page: ", &StandIn::set_html_pages,
     &ApiClient::get_html_page},
    {"SitePage", "/api/sync/site-page", "Fetching site page: ", "Fetched site page: ", &StandIn::set_site_pages,
     &ApiClient::get_site_page},
    {"Component", "/api/sync/component", "Fetching component: ", "Fetched component: ", &StandIn::set_components,
     &ApiClient::get_component},
};

// Runs the tests below for each of the three document kinds in kReadCases.
class DocumentRead : public EndpointTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(DocumentRead, SendsThePathEncodedAndLogsItAsGiven) {
  const ReadCase& c = GetParam();
  std::map<std::string, StoredDocument> docs;
  // Each path gets its own content, such as "doc of Percent" for "100%.html". A path that arrived
  // wrongly decoded would then miss its document or bring back another one.
  for (const EncodeCase& e : kEncodeCases) docs[e.path] = StoredDocument{std::string("doc of ") + e.name, 1};
  (service_.*c.store)(kEmail, docs);

  for (const EncodeCase& e : kEncodeCases) {
    SCOPED_TRACE(e.name);
    // The loop shares one service and one log, and only_request() and the log checks expect a
    // single entry. Without clearing, the second round would fail.
    service_.clear_requests();
    logs_.clear();
    EXPECT_THAT((api().*c.read)(e.path), ::testing::Optional(std::string("doc of ") + e.name));
    RecordedRequest r = only_request("GET", c.route);
    // The raw query proves the encoding, and the decoded value in the next check proves that the
    // service gets the original path back. The empty path still sends "path=" with nothing after
    // it.
    EXPECT_EQ(r.query, std::string("path=") + e.encoded);
    EXPECT_EQ(r.query_value("path"), e.path);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.header("Content-Type").has_value());
    // Logs show the path as the caller gave it, not its encoded form.
    EXPECT_THAT(logs_.messages(Level::Debug, kLogTarget), ElementsAre(std::string(c.debug) + e.path));
    EXPECT_THAT(logs_.messages(Level::Info, kLogTarget), ElementsAre(std::string(c.info) + e.path));
  }
}

TEST_P(DocumentRead, MissingDocumentIsARequestFailure) {
  // Nothing has been stored for this test, so the service answers 404.
  auto result = (api().*GetParam().read)("nope.html");
  ASSERT_FALSE(result.has_value());
  // Only the start is compared: the status line and the opening brace of the reply's JSON, whose
  // wording is left to the service.
  EXPECT_THAT(result.error().full(), ::testing::StartsWith("Request failed: 404 Not Found - {"));
  // The "Fetched" line belongs to a successful read, so a failed one leaves the Info level empty.
  EXPECT_THAT(logs_.messages(Level::Info, kLogTarget), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Endpoints, DocumentRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ContentReplyCase {
  const char* name;
  const char* route;
  // A function, not a member pointer, because get_plimb_config() takes no path while the other
  // three reads do. The lambdas hide that difference.
  std::function<support::Result<std::string>(ApiClient&)> read;
  const char* record;  // name in type errors
  // The field that holds the text. It is "html" for the two kinds of page and "content" for the
  // other two.
  const char* key;
};

// Feeds hand-written replies to the four operations that return one string, so that they all
// follow the same decoding rules.
class ContentReply : public EndpointTest, public ::testing::WithParamInterface<ContentReplyCase> {};

TEST_P(ContentReply, FollowsTheRecordRules) {
  const ContentReplyCase& c = GetParam();
  std::string key = c.key;
  std::string record = c.record;
  // An empty string is a valid document, not a missing one, and the unknown field "other" is
  // skipped.
  reply_with("GET", c.route, envelope(R"({")" + key + R"(":"","other":1})"));
  EXPECT_THAT(c.read(api()), ::testing::Optional(std::string()));
  // The array form of a record with a single field.
  reply_with("GET", c.route, envelope(R"(["x"])"));
  EXPECT_THAT(c.read(api()), ::testing::Optional(std::string("x")));

  struct Bad {
    std::string data;
    std::string error;
  };
  // The 23 characters of envelope, then 8 for the brace, the key's quotes, the colon and the word
  // null, then the key itself. That is 35 for "html" and 38 for "content".
  std::size_t null_col = 31 + key.size();
  // The four ways to fail: a wrong value type, an object without the field, an array that is too
  // short, and no record at all. Both {} and [] end at column 23 + 2 = 25, and null ends at 27.
  const Bad bad[] = {
      {"{\"" + key + "\":null}", "invalid type: null, expected a string at line 1 column " + std::to_string(null_col)},
      {"{}", "missing field `" + key + "` at line 1 column 25"},
      {"[]", "invalid length 0, expected struct " + record + " with 1 element at line 1 column 25"},
      {"null", "invalid type: null, expected struct " + record + " at line 1 column 27"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.data);
    reply_with("GET", c.route, envelope(b.data));
    EXPECT_THAT(c.read(api()), HasFullMessage("error decoding response body: " + b.error));
  }
}

// The record names are part of the error texts, so renaming a record in the client means changing
// them here too.
INSTANTIATE_TEST_SUITE_P(Endpoints, ContentReply,
                         ::testing::Values(ContentReplyCase{"HtmlPage", "/api/sync/html-page",
                                                            [](ApiClient& a) { return a.get_html_page("p"); },
                                                            "HtmlPageContentResponse", "html"},
                                           ContentReplyCase{"SitePage", "/api/sync/site-page",
                                                            [](ApiClient& a) { return a.get_site_page("p"); },
                                                            "SitePageContentResponse", "html"},
                                           ContentReplyCase{"Component", "/api/sync/component",
                                                            [](ApiClient& a) { return a.get_component("p"); },
                                                            "ComponentContentResponse", "content"},
                                           ContentReplyCase{"PlimbConfig", "/api/sync/plimb-config",
                                                            [](ApiClient& a) { return a.get_plimb_config(); },
                                                            "PlimbConfigResponse", "content"}),
                         [](const auto& info) { return std::string(info.param.name); });

// There is one configuration per account, so the request names no path and the query must be
// empty, without even a bare "path=".
TEST_F(EndpointTest, PlimbConfigIsReadWithoutQuery) {
  service_.set_plimb_config(kEmail, "hero: components/hero.html\n");
  EXPECT_THAT(api().get_plimb_config(), ::testing::Optional(std::string("hero: components/hero.html\n")));
  RecordedRequest r = only_request("GET", "/api/sync/plimb-config");
  EXPECT_EQ(r.query, "");
  EXPECT_THAT(logs_.messages(Level::Debug, kLogTarget), ElementsAre("Fetching component index"));
  EXPECT_THAT(logs_.messages(Level::Info, kLogTarget), ElementsAre("Fetched component index"));
}

// ---- The two lists ------------------------------------------------------------------------

class ListsTest : public EndpointTest {};

TEST_F(ListsTest, HtmlPagesAndComponentsInReplyOrder) {
  // Covers the edges of an entry: an empty document, a missing time and, in the components below,
  // a time before 1970.
  service_.set_html_pages(kEmail, {{"a.html", {"<a>", 1700000000}}, {"b.html", {"", std::nullopt}}});
  service_.set_components(kEmail, {{"components/hero.html", {"<hero>", -5}}});
  auto pages = api().get_html_pages();
  ASSERT_THAT(pages, IsOk());
  // The size is the length of the content, 3 for "<a>" and 0 for the empty page. An unknown time
  // stays nullopt and does not become 0.
  EXPECT_THAT(*pages, ElementsAre(PlimbPageEntry{"a.html", 3, 1700000000}, PlimbPageEntry{"b.html", 0, std::nullopt}));
  auto components = api().get_components();
  ASSERT_THAT(components, IsOk());
  EXPECT_THAT(*components, ElementsAre(ComponentEntry{"components/hero.html", 6, -5}));
  // Both calls have been made by now. Naming the method and route picks out the one request meant
  // here.
  EXPECT_EQ(only_request("GET", "/api/sync/html-pages").query, "");
  EXPECT_EQ(only_request("GET", "/api/sync/components").query, "");
  EXPECT_THAT(logs_.messages(Level::Debug, kLogTarget),
              ElementsAre("Fetching HTML pages list", "Fetching components list"));
  EXPECT_THAT(logs_.messages(Level::Info, kLogTarget),
              ElementsAre("Fetched 2 HTML page files", "Fetched 1 components"));
}

TEST_F(ListsTest, EmptyListsLogZero) {
  // An account without documents gets an empty list, not an error, and the count is logged all the
  // same.
  EXPECT_THAT(api().get_html_pages(), ::testing::Optional(IsEmpty()));
  EXPECT_THAT(api().get_components(), ::testing::Optional(IsEmpty()));
  EXPECT_THAT(logs_.messages(Level::Info, kLogTarget),
              ElementsAre("Fetched 0 HTML page files", "Fetched 0 components"));
}

// A hostile service's list of any length: read up to the limit, refused beyond it with the
// list and the limit named.
struct LongListCase {
  const char* name;
  const char* route;
  // Reduces both lists to a number, since their entry types differ and one table has to hold them.
  std::function<support::Result<std::size_t>(ApiClient&)> fetch;  // the number of entries read
  const char* error;
};

// Runs the limit test for the page list and the component list. The service produces the entries
// itself, so none are stored beforehand.
class LongList : public EndpointTest, public ::testing::WithParamInterface<LongListCase> {};

// Turns a list result into a result with its length, keeping the error. The error is moved on
// whole, so its payload can still be checked for ListTooLong.
template <class Entry>
support::Result<std::size_t> count_of(support::Result<std::vector<Entry>> list) {
  if (!list) return std::move(list.error());
  return list->size();
}

TEST_P(LongList, IsReadUpToTheLimitAndRefusedBeyondIt) {
  const LongListCase& c = GetParam();
  // Exactly at the limit the list is still read in full. One entry more, in the second half, and
  // it is refused: 100000 passes and 100001 does not.
  service_.inject_fault("GET", c.route, Fault::long_list(kMaxListEntries));
  EXPECT_THAT(c.fetch(api()), ::testing::Optional(kMaxListEntries));

  service_.inject_fault("GET", c.route, Fault::long_list(kMaxListEntries + 1));
  auto refused = c.fetch(api());
  EXPECT_THAT(refused, HasMessage(c.error));
  // Callers can recognise this failure by its payload and need not compare texts.
  EXPECT_THAT(refused, support::testing::FailsWith<support::json::ListTooLong>());
  // The one line comes from the first, accepted list.
  EXPECT_THAT(logs_.messages(Level::Info, kLogTarget), ::testing::SizeIs(1));
}

// The texts spell out 100000 and are not built from kMaxListEntries, so the two have to be kept in
// step.
INSTANTIATE_TEST_SUITE_P(Limits, LongList,
                         ::testing::Values(LongListCase{"html_pages", "/api/sync/html-pages",
                                                        [](ApiClient& api) { return count_of(api.get_html_pages()); },
                                                        "HTML page list has more than 100000 entries"},
                                           LongListCase{"components", "/api/sync/components",
                                                        [](ApiClient& api) { return count_of(api.get_components()); },
                                                        "Component list has more than 100000 entries"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reply far over the limit (half a million entries, about 36 MB, under the reply cap):
// refused at the limit without holding the list. Kept well inside the request time limit on
// a loaded machine; the two-million-entry case was measured by hand.
TEST_F(ListsTest, AListFiveTimesTheLimitIsRefused) {
  service_.inject_fault("GET", "/api/sync/html-pages", Fault::long_list(500'000));
  // The text is the same as for a single entry too many: it names the limit, not the length of the
  // list received.
  EXPECT_THAT(api().get_html_pages(), HasMessage("HTML page list has more than 100000 entries"));
}

struct ListCase {
  const char* name;
  const char* data;
  const char* error;  // "%s" stands for the entry record's name; empty: reads
};

// Gives the same data to both list operations and expects the same outcome, apart from the
// record's name in the message.
class ListReading : public EndpointTest, public ::testing::WithParamInterface<ListCase> {
 protected:
  // Fills in the record name, so "expected struct %s with 3 elements" reads "expected struct
  // PlimbPageEntry with 3 elements" for pages. A text without the mark is returned unchanged.
  static std::string expected(const char* error, const std::string& record) {
    std::string text = error;
    if (auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, record);
    return text;
  }
};

TEST_P(ListReading, BothListsFollowTheEntryRules) {
  const ListCase& c = GetParam();
  reply_with("GET", "/api/sync/html-pages", envelope(c.data));
  reply_with("GET", "/api/sync/components", envelope(c.data));
  // Both lists are fetched before the branch, so the cases that must read and those that must fail
  // make the same two requests.
  auto pages = api().get_html_pages();
  auto components = api().get_components();
  if (std::string(c.error).empty()) {
    EXPECT_THAT(pages, IsOk());
    EXPECT_THAT(components, IsOk());
    return;
  }
  EXPECT_THAT(pages, HasFullMessage(expected(c.error, "PlimbPageEntry")));
  EXPECT_THAT(components, HasFullMessage(expected(c.error, "ComponentEntry")));
}

// Only "modifiedAt" is the time. "modified_at" is an unknown field and is skipped, like "x". An
// object may leave the time out, but an array needs all three places, with null for no time, so
// ["a",1] is refused. Sizes are signed 64-bit numbers: -1 reads, while 9223372036854775808 is one
// above the largest. Columns include the 23 characters of envelope: {"files":null} has its null
// end at 13, which gives 36.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, ListReading,
    ::testing::Values(
        ListCase{"SnakeCaseTimeIsSkipped", R"({"files":[{"path":"a","size":1,"modified_at":5,"x":[]}]})", ""},
        ListCase{"ArrayOfThree", R"({"files":[["a",1,null]]})", ""},
        ListCase{"NegativeSize", R"({"files":[{"path":"a","size":-1}]})", ""},
        ListCase{"ArrayOfTwo", R"({"files":[["a",1]]})",
                 "error decoding response body: invalid length 2, expected struct %s with 3 elements at line 1 column "
                 "40"},
        ListCase{"NullFiles", R"({"files":null})",
                 "error decoding response body: invalid type: null, expected a sequence at line 1 column 36"},
        ListCase{"NoFiles", R"({})", "error decoding response body: missing field `files` at line 1 column 25"},
        ListCase{"NoSize", R"({"files":[{"path":"a"}]})",
                 "error decoding response body: missing field `size` at line 1 column 45"},
        ListCase{"TimeFraction", R"({"files":[{"path":"a","size":1,"modifiedAt":1.5}]})",
                 "error decoding response body: invalid type: floating point `1.5`, expected i64 at line 1 column 70"},
        ListCase{"SizeBeyondI64", R"({"files":[{"path":"a","size":9223372036854775808}]})",
                 "error decoding response body: invalid value: integer `9223372036854775808`, expected i64 at line 1 "
                 "column 71"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvo_client::api::client::testing
