// Remote deletion of one file and the manifest of the service's files, page by page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/limits.h"

#include "endpoint_fixture.h"
#include "support/testing.h"

namespace kelvo_client::api::client::testing {
namespace {

using ::kelvo_client::support::testing::PrintTo;

using kelvo::standin::sha256_hex;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DeleteFileTest : public EndpointTest {};

// The path travels in the JSON body, so its space and capitals need no URL encoding and must
// arrive exactly as given. A changed path would name another file on the service.
TEST_F(DeleteFileTest, SendsThePathUnchangedAndLogsIt) {
  service_.put_file(kEmail, "/Docs/Read Me.md", "x");
  ASSERT_THAT(api().delete_file("/Docs/Read Me.md"), IsOk());
  RecordedRequest r = only_request("POST", "/api/sync/delete");
  EXPECT_EQ(r.body, R"({"path":"/Docs/Read Me.md"})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_FALSE(service_.files(kEmail).contains("/Docs/Read Me.md"));
  EXPECT_THAT(logs_.messages(Level::Debug, kLogTarget), ElementsAre("Deleting file /Docs/Read Me.md"));
  EXPECT_THAT(logs_.messages(Level::Info, kLogTarget), ElementsAre("Deleted: /Docs/Read Me.md"));
}

// Unknown keys are tolerated so that the service can add some, but `status` and `key` are both
// required. A record may also come as an array of its values in order, and then a single element
// is too short.
TEST_F(DeleteFileTest, ExtraKeysAreSkippedAndAMissingKeyFails) {
  reply_with("POST", "/api/sync/delete", envelope(R"({"status":"deleted","key":"k","more":true})"));
  EXPECT_THAT(api().delete_file("/a"), IsOk());
  reply_with("POST", "/api/sync/delete", envelope(R"({"status":"deleted"})"));
  EXPECT_THAT(api().delete_file("/b"),
              HasFullMessage("error decoding response body: missing field `key` at line 1 column 43"));
  reply_with("POST", "/api/sync/delete", envelope(R"(["deleted"])"));
  EXPECT_THAT(api().delete_file("/c"),
              HasFullMessage("error decoding response body: invalid length 1, expected struct DeleteResponse with 2 "
                             "elements at line 1 column 34"));
  // Only the first of the three calls may claim a deletion; the other two got status 200 but an
  // unreadable payload.
  EXPECT_THAT(logs_.messages(Level::Info, kLogTarget), ElementsAre("Deleted: /a"));
}

class ManifestTest : public EndpointTest {
 protected:
  // Stores "/f0.txt", "/f1.txt" and so on, each with its own number as content, so that tests can
  // tell the entries apart by path.
  void store(int count) {
    for (int i = 0; i < count; ++i) service_.put_file(kEmail, "/f" + std::to_string(i) + ".txt", std::to_string(i));
  }
  static std::vector<std::string> paths(const std::vector<ManifestEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.path);
    return out;
  }
};

TEST_F(ManifestTest, FirstPageHasNoQueryAndEntriesCarryEveryValue) {
  service_.put_file(kEmail, "/index.html", "<p>");
  auto page = api().get_manifest(std::nullopt);
  ASSERT_THAT(page, IsOk());
  RecordedRequest r = only_request("GET", "/api/sync/manifest");
  EXPECT_EQ(r.query, "");
  EXPECT_EQ(r.body, "");
  // A request without a body must not announce a content type.
  EXPECT_FALSE(r.header("Content-Type").has_value());
  ASSERT_EQ(page->files.size(), 1u);
  const ManifestEntry& e = page->files[0];
  EXPECT_EQ(e.path, "/index.html");
  // Size counts the bytes of the content: "<p>" has 3.
  EXPECT_EQ(e.size, 3);
  EXPECT_EQ(e.sha256, sha256_hex("<p>"));
  EXPECT_TRUE(e.uploaded_at.has_value());
  EXPECT_EQ(e.content_type, "text/html");
  EXPECT_FALSE(page->truncated);
  EXPECT_EQ(page->cursor, std::nullopt);
  EXPECT_THAT(logs_.messages(Level::Debug, kLogTarget), ElementsAre("Fetching manifest"));
}

// The cursor is opaque text from the service and goes into the query as it came. Percent-encoding
// would turn "abc/+=" into a different query string than the one expected here.
TEST_F(ManifestTest, CursorIsAppendedWithoutEncoding) {
  reply_with("GET", "/api/sync/manifest", envelope(R"({"files":[]})"));
  ASSERT_THAT(api().get_manifest(std::string("abc/+=")), IsOk());
  EXPECT_EQ(only_request("GET", "/api/sync/manifest").query, "cursor=abc/+=");
}

// Five files at two per page give pages of 2, 2 and 1, hence three requests. The first has no
// cursor, and the entries are joined in page order.
TEST_F(ManifestTest, FullManifestFollowsCursorsAcrossThreePages) {
  store(5);
  service_.set_manifest_page_size(2);
  auto all = api().get_full_manifest();
  ASSERT_THAT(all, IsOk());
  EXPECT_THAT(paths(*all), ElementsAre("/f0.txt", "/f1.txt", "/f2.txt", "/f3.txt", "/f4.txt"));
  auto sent = service_.requests("GET", "/api/sync/manifest");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].query, "");
  EXPECT_THAT(sent[1].query, ::testing::StartsWith("cursor=mc_"));
  EXPECT_THAT(sent[2].query, ::testing::StartsWith("cursor=mc_"));
  // Each request must continue from the cursor of the page just read; sending the same one twice
  // would fetch the same page again.
  EXPECT_NE(sent[1].query, sent[2].query);
  EXPECT_THAT(logs_.messages(Level::Debug, kLogTarget),
              ElementsAre("Fetching manifest", "Fetching manifest", "Fetching manifest"));
  EXPECT_THAT(logs_.messages(Level::Info, kLogTarget), ElementsAre("Fetched manifest with 5 files"));
}

// Entries are joined without removing duplicates, so a path listed on two pages appears twice. The
// replies also mix the two record forms: page one is an object with an array entry, page two an
// array with an object entry. Page two gives no `truncated` value, which counts as false and ends
// the fetch.
TEST_F(ManifestTest, EntriesListedTwiceStayTwice) {
  reply_with("GET", "/api/sync/manifest",
             envelope(R"({"files":[["/a",1,null,null,null]],"cursor":"c1","truncated":true})"));
  reply_with("GET", "/api/sync/manifest", envelope(R"([[{"path":"/a","size":1}]])"));
  auto all = api().get_full_manifest();
  ASSERT_THAT(all, IsOk());
  EXPECT_THAT(paths(*all), ElementsAre("/a", "/a"));
  EXPECT_EQ((*all)[1], (ManifestEntry{"/a", 1, {}, {}, {}}));
}

TEST_F(ManifestTest, EmptyManifestLogsZero) {
  auto all = api().get_full_manifest();
  ASSERT_THAT(all, IsOk());
  EXPECT_THAT(*all, IsEmpty());
  EXPECT_TRUE(logs_.contains(Level::Info, "Fetched manifest with 0 files"));
}

// Three files at two per page make the first page truncated, so a second request follows and meets
// the 500. The two entries already read are dropped, since a partial manifest would look like
// files missing from the service.
TEST_F(ManifestTest, FailingLaterPageFailsTheWhole) {
  store(3);
  service_.set_manifest_page_size(2);
  // The first page is answered normally; the second gets the fault.
  service_.inject_fault("GET", "/api/sync/manifest", Fault{});
  service_.inject_fault("GET", "/api/sync/manifest", Fault::with_status(500, "down", "text/plain"));
  EXPECT_THAT(api().get_full_manifest(), HasFullMessage("Request failed: 500 Internal Server Error - down"));
  EXPECT_EQ(service_.requests("GET", "/api/sync/manifest").size(), 2u);
  EXPECT_THAT(logs_.messages(Level::Info, kLogTarget), IsEmpty());
}

// A service that says "more follows" without a new place to continue from must not keep
// the client asking forever.
TEST_F(ManifestTest, TruncatedPageWithoutCursorEndsWithAnError) {
  // The first page is valid and leads on to "c1", so the error comes from the second page and its
  // message must count pages from 1.
  reply_with("GET", "/api/sync/manifest", envelope(R"({"files":[],"cursor":"c1","truncated":true})"));
  reply_with("GET", "/api/sync/manifest", envelope(R"({"files":[],"cursor":null,"truncated":true})"));
  EXPECT_THAT(api().get_full_manifest(), HasFullMessage("Manifest page 2 is truncated but has no cursor"));
  EXPECT_EQ(service_.requests("GET", "/api/sync/manifest").size(), 2u);
}

// The cursors run c1, c2, c1. Comparing only with the previous cursor would miss this loop,
// because c1 differs from c2, so every cursor seen so far has to be remembered.
TEST_F(ManifestTest, RepeatedCursorEndsWithAnError) {
  reply_with("GET", "/api/sync/manifest", envelope(R"({"files":[],"cursor":"c1","truncated":true})"));
  reply_with("GET", "/api/sync/manifest", envelope(R"({"files":[],"cursor":"c2","truncated":true})"));
  reply_with("GET", "/api/sync/manifest", envelope(R"({"files":[],"cursor":"c1","truncated":true})"));
  EXPECT_THAT(api().get_full_manifest(), HasFullMessage("Manifest page 3 repeats a cursor of an earlier page"));
  auto sent = service_.requests("GET", "/api/sync/manifest");
  ASSERT_EQ(sent.size(), 3u);
  // The third request still carried c2; the repeated c1 came in its reply and was not sent again.
  EXPECT_EQ(sent[2].query, "cursor=c2");
}

// A hostile service: pages that never end, each with a fresh cursor. The fetch stops at the
// first limit it reaches and holds no more than the limit allows. The fault runs out one page
// after the limit, so a client without it fails on the stand-in's "Invalid cursor" instead of
// hanging.
struct EndlessCase {
  const char* name;
  std::size_t entries_per_page;
  // Number of requests the client may make before it gives up, including the one whose reply shows
  // that the limit is passed.
  std::size_t pages_asked;
  const char* error;
};

class EndlessManifest : public ManifestTest, public ::testing::WithParamInterface<EndlessCase> {};

TEST_P(EndlessManifest, StopsAtTheLimitWithAnErrorNamingIt) {
  const EndlessCase& c = GetParam();
  // One spare page beyond the expected count keeps the reply valid if the client asks once too
  // often, so the request count below exposes the extra call.
  service_.inject_fault("GET", "/api/sync/manifest", Fault::endless_pages(c.entries_per_page), c.pages_asked + 1);
  EXPECT_THAT(api().get_full_manifest(), HasFullMessage(c.error));
  EXPECT_EQ(service_.requests("GET", "/api/sync/manifest").size(), c.pages_asked);
  EXPECT_THAT(logs_.messages(Level::Info, kLogTarget), IsEmpty());
}

// Empty pages never add entries, so only the page limit can stop them, after 10000 requests. With
// 1000 entries a page, 1000 pages hold exactly 1000000, which is still allowed, and page 1001 goes
// over. Both limits are needed, as neither case would be stopped early by the other.
INSTANTIATE_TEST_SUITE_P(
    Limits, EndlessManifest,
    ::testing::Values(EndlessCase{"empty_pages", 0, kMaxManifestPages, "Manifest has more than 10000 pages"},
                      EndlessCase{"full_pages", 1000, 1001, "Manifest has more than 1000000 entries"}),
    [](const auto& info) { return std::string(info.param.name); });

// The entry limit also holds within one page, where get_manifest() is called directly and no total
// is kept. The failure carries the ListTooLong type from reading the list, yet its message matches
// that of the full fetch.
TEST_F(ManifestTest, OnePageBeyondTheEntryLimitFailsAsTheManifest) {
  service_.inject_fault("GET", "/api/sync/manifest", Fault::endless_pages(kMaxManifestEntries + 1));
  auto page = api().get_manifest(std::nullopt);
  EXPECT_THAT(page, HasMessage("Manifest has more than 1000000 entries"));
  EXPECT_THAT(page, support::testing::FailsWith<support::json::ListTooLong>());
}

// The limit is inclusive: 999 pages of 1000 entries and a last page of 1000 make exactly 1000000,
// and the manifest is returned whole.
TEST_F(ManifestTest, ExactlyAtTheEntryLimitIsRead) {
  service_.inject_fault("GET", "/api/sync/manifest", Fault::endless_pages(1000), 999);
  service_.inject_fault("GET", "/api/sync/manifest", Fault::long_list(1000));
  auto all = api().get_full_manifest();
  ASSERT_THAT(all, IsOk());
  EXPECT_EQ(all->size(), kMaxManifestEntries);
}

struct PageCase {
  const char* name;
  const char* data;
  const char* error;  // empty: reads
};

// Separate from ManifestTest because these cases read one prepared page each and need no stored
// files.
class ManifestPageReading : public EndpointTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(ManifestPageReading, FollowsTheRecordRules) {
  reply_with("GET", "/api/sync/manifest", envelope(GetParam().data));
  auto page = api().get_manifest(std::nullopt);
  if (std::string(GetParam().error).empty()) {
    EXPECT_THAT(page, IsOk());
  } else {
    EXPECT_THAT(page, HasFullMessage(GetParam().error));
  }
}

// Columns count from the start of the envelope, whose prefix takes 23 characters: the empty array
// closes at 25. A page array may stop after `files`, but an entry array needs all five values. A
// missing `truncated` is fine while null is not. Sizes are signed 64-bit: 2^63 is an integer out
// of range, and 2^64 is already read as floating point. The snake_case keys are skipped as
// unknown, which is why a number under `content_type` does no harm.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, ManifestPageReading,
    ::testing::Values(
        PageCase{"ArrayEndingAfterFiles", R"([[]])", ""}, PageCase{"ArrayEndingAfterCursor", R"([[],"c"])", ""},
        PageCase{"EmptyArray", R"([])",
                 "error decoding response body: invalid length 0, expected struct ManifestResponse with 3 elements at "
                 "line 1 column 25"},
        PageCase{"NullTruncated", R"({"files":[],"truncated":null})",
                 "error decoding response body: invalid type: null, expected a boolean at line 1 column 51"},
        PageCase{"NullFiles", R"({"files":null})",
                 "error decoding response body: invalid type: null, expected a sequence at line 1 column 36"},
        PageCase{"EntryWithoutSize", R"({"files":[{"path":"/a"}]})",
                 "error decoding response body: missing field `size` at line 1 column 46"},
        PageCase{"EntrySizeFraction", R"({"files":[{"path":"/a","size":1.5}]})",
                 "error decoding response body: invalid type: floating point `1.5`, expected i64 at line 1 column 56"},
        PageCase{"EntrySizeBeyondI64", R"({"files":[{"path":"/a","size":9223372036854775808}]})",
                 "error decoding response body: invalid value: integer `9223372036854775808`, expected i64 at line 1 "
                 "column 72"},
        PageCase{"EntrySizeBeyondU64", R"({"files":[{"path":"/a","size":18446744073709551616}]})",
                 "error decoding response body: invalid type: floating point `18446744073709551616.0`, expected i64 at "
                 "line 1 column 73"},
        PageCase{"EntryNegativeSizeAndSnakeCaseKeys",
                 R"({"files":[{"path":"/a","size":-9223372036854775808,"uploaded_at":"x","content_type":1}]})", ""},
        PageCase{"EntryArrayOfFour", R"({"files":[["/a",1,null,null]]})",
                 "error decoding response body: invalid length 4, expected struct ManifestEntry with 5 elements at "
                 "line 1 column 51"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvo_client::api::client::testing
