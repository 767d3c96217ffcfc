// The page cache, source cache, chunk manifest and project structure stores.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "indexer/indexer.h"
#include "support/log.h"
#include "support/testing.h"
#include "test_util.h"

namespace kelvo_client::indexer::testing {
namespace {

using api::client::ChunkInfo;
using api::client::ChunkManifest;
using structure::ProjectStructure;
using support::log::CaptureLogs;
using support::log::Level;
using support::testing::HasFullMessage;
using support::testing::HasMessage;
using support::testing::IsOk;
using ::testing::ElementsAre;

// Gives each test a freshly opened index. The base SetUp has to run before open(), so idx_ is an
// optional that stays empty until then, and idx() may be used only after SetUp.
class Stores : public IndexFixture {
 protected:
  void SetUp() override {
    IndexFixture::SetUp();
    idx_.emplace(open());
  }
  Indexer& idx() { return *idx_; }
  std::optional<Indexer> idx_;
};

// ---- page cache ----

TEST_F(Stores, PageWrittenTwiceKeepsTheSecondContentFlagAndTime) {
  // The key is namespace plus path. The second write to "pages" replaces content, flag and time
  // together, while the same path under "site" is a separate row.
  ASSERT_THAT(idx().set_html_cache("pages", "/a.html", "one", true), IsOk());
  clock_->advance(std::chrono::seconds(7));
  ASSERT_THAT(idx().set_html_cache("pages", "/a.html", "two", false), IsOk());
  ASSERT_THAT(idx().set_html_cache("site", "/a.html", "other", true), IsOk());
  EXPECT_EQ(*idx().get_html_cache("pages", "/a.html"), (HtmlCacheEntry{"pages", "/a.html", "two", kNow + 7, false}));
  EXPECT_EQ(*idx().get_html_cache("site", "/a.html"), (HtmlCacheEntry{"site", "/a.html", "other", kNow + 7, true}));
  EXPECT_EQ(*idx().get_html_cache("pages", "/missing.html"), std::nullopt);
}

// Marking a page also moves its time, here to kNow + 3, and leaves its content alone. A path
// without a row still returns success, so success does not prove that a page was marked.
TEST_F(Stores, MarkDirtyChangesFlagAndTimeButCreatesNothing) {
  ASSERT_THAT(idx().set_html_cache("pages", "/a.html", "x", false), IsOk());
  clock_->advance(std::chrono::seconds(3));
  ASSERT_THAT(idx().mark_html_cache_dirty("pages", "/a.html", true), IsOk());
  ASSERT_THAT(idx().mark_html_cache_dirty("pages", "/none.html", true), IsOk());
  EXPECT_EQ(*idx().get_html_cache("pages", "/a.html"), (HtmlCacheEntry{"pages", "/a.html", "x", kNow + 3, true}));
  EXPECT_EQ(*idx().get_html_cache("pages", "/none.html"), std::nullopt);
}

TEST_F(Stores, ListsPagesOfOneNamespaceInByteOrder) {
  ASSERT_THAT(idx().set_html_cache("pages", "/a", "\xC3\xA9", true), IsOk());
  ASSERT_THAT(idx().set_html_cache("pages", "/B", "bb", false), IsOk());
  ASSERT_THAT(idx().set_html_cache("site", "/c", "c", true), IsOk());

  // Byte order puts "/B" before "/a", because B is 0x42 and a is 0x61. The size counts characters,
  // not bytes: the two-byte UTF-8 letter stored for "/a" has size 1.
  EXPECT_THAT(*idx().list_html_cache_info("pages"),
              ElementsAre(HtmlCacheInfo{"/B", 2, kNow, false}, HtmlCacheInfo{"/a", 1, kNow, true}));
  EXPECT_THAT(*idx().list_html_cache_entries("pages"),
              ElementsAre(HtmlCacheEntry{"pages", "/B", "bb", kNow, false},
                          HtmlCacheEntry{"pages", "/a", "\xC3\xA9", kNow, true}));
  EXPECT_THAT(*idx().list_dirty_html_cache("pages"),
              ElementsAre(HtmlCacheEntry{"pages", "/a", "\xC3\xA9", kNow, true}));
}

TEST_F(Stores, WritesFailBeforeTouchingTheDatabaseWhenTheClockIsBefore1970) {
  // These four setters stamp rows with the clock's time, so a time before 1970 must fail each of
  // them. The reads afterwards check that no page and no structure were left behind.
  clock_->set_unix_seconds(-5);
  const std::string want = "system clock reads before 1970-01-01 00:00 UTC";
  EXPECT_THAT(idx().set_html_cache("pages", "/a", "x", false), HasFullMessage(want));
  EXPECT_THAT(idx().set_source_cache("a.md", "x", "h"), HasFullMessage(want));
  EXPECT_THAT(idx().set_chunk_manifest(ChunkManifest{}), HasFullMessage(want));
  EXPECT_THAT(idx().set_structure(ProjectStructure{}), HasFullMessage(want));
  EXPECT_EQ(*idx().list_html_cache_entries("pages"), std::vector<HtmlCacheEntry>{});
  EXPECT_EQ(*idx().get_structure(), std::nullopt);
}

// ---- source cache ----

TEST_F(Stores, SourceCacheKeysAreExact) {
  // Writing the same path again replaces both content and hash. Lookup is case-sensitive, unlike
  // the files table, whose keys are lower-cased on opening.
  ASSERT_THAT(idx().set_source_cache("docs/a.md", "one", "h1"), IsOk());
  ASSERT_THAT(idx().set_source_cache("docs/a.md", "two", "h2"), IsOk());
  EXPECT_EQ(*idx().get_source_cache("docs/a.md"), (SourceCacheEntry{"docs/a.md", "two", "h2", kNow}));
  EXPECT_EQ(*idx().get_source_cache("Docs/A.md"), std::nullopt);
  ASSERT_THAT(idx().delete_source_cache("docs/a.md"), IsOk());
  // Deleting a path that is already gone succeeds, so callers need not check for it first.
  ASSERT_THAT(idx().delete_source_cache("docs/a.md"), IsOk());
  EXPECT_EQ(*idx().get_source_cache("docs/a.md"), std::nullopt);
}

// ---- chunk manifest ----

TEST_F(Stores, ChunkManifestIsStoredWholeAsCompactJson) {
  // Before the first write the read succeeds with nullopt; an absent manifest is not an error.
  EXPECT_EQ(*idx().get_chunk_manifest(), std::nullopt);
  ChunkManifest m{3, "b1", "2026-01-01T00:00:00Z", {{"h1", ChunkInfo{"docs/a.md", 0, 5, "# Hi\n"}}}};
  ASSERT_THAT(idx().set_chunk_manifest(m), IsOk());
  // Comparing the raw column pins field names, field order and the lack of spaces, which a round
  // trip alone would not show. The chunk's range of 0 to 5 covers the five bytes of "# Hi" and its
  // newline, with the end excluded.
  EXPECT_EQ(raw_query(db(), "SELECT manifest_json FROM chunk_manifest"),
            R"({"version":3,"buildId":"b1","builtAt":"2026-01-01T00:00:00Z","chunks":{"h1":{"file":"docs/a.md",)"
            R"("start":0,"end":5,"content":"# Hi\n"}}})");
  EXPECT_EQ(*idx().get_chunk_manifest(), m);

  // A second write must replace the manifest, not merge into it: chunk h1 may not survive once the
  // new one has no chunks.
  m.chunks.clear();
  ASSERT_THAT(idx().set_chunk_manifest(m), IsOk());
  EXPECT_EQ(*idx().get_chunk_manifest(), m);
}

TEST_F(Stores, StoredTextThatIsNotAManifestFailsToRead) {
  // The text is valid JSON with version present, so buildId is the first field found missing.
  // Column 13 is the closing brace, where the parser learns that no more fields follow.
  raw_sql(db(), "INSERT INTO chunk_manifest VALUES (1, '{\"version\":1}', 0)");
  EXPECT_THAT(idx().get_chunk_manifest(),
              HasFullMessage("Failed to parse chunk manifest JSON: missing field `buildId` at line 1 column 13"));
}

// ---- project structure ----

TEST_F(Stores, LocalEditsCountVersionsUpFromOne) {
  ProjectStructure doc;
  doc.add_ignore_pattern("*.tmp");
  CaptureLogs logs;
  // set_structure returns the version it stored: 1 when there is no row, then one more for each
  // call, even if the document is the same.
  EXPECT_EQ(*idx().set_structure(doc), 1);
  // In SQL, joining text with NULL gives NULL, so ifnull is needed to make an absent server
  // version visible in the result.
  EXPECT_EQ(raw_query(db(), "SELECT synced || ',' || ifnull(server_version, 'NULL') FROM project_structure"), "0,NULL");
  EXPECT_EQ(*idx().set_structure(doc), 2);
  EXPECT_THAT(logs.messages(Level::Debug),
              ElementsAre("Updated project structure (version 1)", "Updated project structure (version 2)"));
  auto stored = idx().get_structure();
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ((*stored)->document, doc);
  EXPECT_EQ((*stored)->version, 2);
  EXPECT_FALSE((*stored)->synced);
  EXPECT_EQ((*stored)->server_version, std::nullopt);
}

TEST_F(Stores, DownloadThenLocalEditKeepsTheServerVersion) {
  CaptureLogs logs;
  // A download sets both version and server_version to the server's number and marks the row
  // synced.
  ASSERT_THAT(idx().set_structure_from_server(ProjectStructure{}, 7), IsOk());
  auto stored = *idx().get_structure();
  EXPECT_EQ(stored->version, 7);
  EXPECT_TRUE(stored->synced);
  EXPECT_EQ(stored->server_version, 7);

  // A local edit counts on from the downloaded version, 7 to 8, and clears synced. It keeps
  // server_version at 7, so the server version the edit started from is not lost.
  EXPECT_EQ(*idx().set_structure(ProjectStructure{}), 8);
  stored = *idx().get_structure();
  EXPECT_FALSE(stored->synced);
  EXPECT_EQ(stored->server_version, 7);

  // Marking as synced moves only the flag and server_version. The local version stays 8, so the
  // two numbers may differ while the row is synced.
  ASSERT_THAT(idx().mark_structure_synced(9), IsOk());
  stored = *idx().get_structure();
  EXPECT_EQ(stored->version, 8);
  EXPECT_TRUE(stored->synced);
  EXPECT_EQ(stored->server_version, 9);
  EXPECT_THAT(logs.messages(Level::Info), ElementsAre("Updated project structure from server (version 7)",
                                                      "Marked project structure as synced (server version 9)"));
}

// The call succeeds and logs even though there is no row to update, so the log line is no proof
// that anything was stored.
TEST_F(Stores, MarkSyncedWithoutARowLogsAndCreatesNothing) {
  CaptureLogs logs;
  ASSERT_THAT(idx().mark_structure_synced(9), IsOk());
  EXPECT_THAT(logs.messages(Level::Info), ElementsAre("Marked project structure as synced (server version 9)"));
  EXPECT_EQ(*idx().get_structure(), std::nullopt);
}

TEST_F(Stores, StoredTextThatIsNotADocumentFailsToRead) {
  // The text null is valid JSON but not a structure document. It must be reported as a parse
  // failure, not taken for an absent structure.
  raw_sql(db(), "INSERT INTO project_structure VALUES (1, 'null', 1, 0, 0, NULL)");
  EXPECT_THAT(idx().get_structure(), HasMessage("Failed to parse project structure JSON"));
}

TEST_F(Stores, UnreadableStoredVersionRestartsAtOne) {
  // The version column holds text that is not a number. The edit does not fail on it but starts
  // again at 1, clears synced and still keeps server version 4.
  raw_sql(db(), "INSERT INTO project_structure VALUES (1, '{}', 'five', 0, 1, 4)");
  EXPECT_EQ(*idx().set_structure(ProjectStructure{}), 1);
  EXPECT_EQ(raw_query(db(), "SELECT version || ',' || synced || ',' || server_version FROM project_structure"),
            "1,0,4");
}

// Each edit takes its next number from the database, not from a count held in the Indexer.
// Otherwise the first connection would return 2 again after the other one had used it.
TEST_F(Stores, EditsFromTwoConnectionsGetDistinctVersions) {
  Indexer other = open();
  EXPECT_EQ(*idx().set_structure(ProjectStructure{}), 1);
  EXPECT_EQ(*other.set_structure(ProjectStructure{}), 2);
  EXPECT_EQ(*idx().set_structure(ProjectStructure{}), 3);
}

}  // namespace
}  // namespace kelvo_client::indexer::testing

namespace kelvo_client::indexer::testing {
namespace {

// A fetched page may replace a missing or clean row, but not a dirty one, which holds local
// content. The returned bool tells whether it was stored.
TEST_F(Stores, AFetchedPageIsStoredCleanUnlessTheRowIsDirty) {
  struct Case {
    std::string name;
    std::optional<bool> row_dirty;  // none: no row
    bool stored;
  };
  const std::vector<Case> cases = {
      {"no row", std::nullopt, true}, {"clean row", false, true}, {"dirty row", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A path for each case keeps the rows apart, since all cases share one database.
    const std::string path = "/" + c.name;
    if (c.row_dirty) {
      ASSERT_THAT(idx().set_html_cache("site", path, "local", *c.row_dirty), IsOk());
    }
    // The two seconds make the writes distinguishable by time. A refused fetch must leave the old
    // time as well as the old content and flag.
    clock_->advance(std::chrono::seconds(2));
    auto stored = idx().set_html_cache_clean_unless_dirty("site", path, "fetched");
    ASSERT_THAT(stored, IsOk());
    EXPECT_EQ(*stored, c.stored);
    const HtmlCacheEntry want = c.stored ? HtmlCacheEntry{"site", path, "fetched", clock_->unix_seconds(), false}
                                         : HtmlCacheEntry{"site", path, "local", clock_->unix_seconds() - 2, true};
    EXPECT_EQ(*idx().get_html_cache("site", path), want);
  }
}

// The flag is cleared only if the row still has the time the caller saw when listing it. The page
// listed at kNow was written again at kNow + 4, so clearing with kNow returns false and the newer
// edit stays dirty.
TEST_F(Stores, ClearDirtyOnlyWhileThePageHoldsTheListedTime) {
  ASSERT_THAT(idx().set_html_cache("pages", "/a.html", "listed", true), IsOk());
  const std::int64_t listed = kNow;
  clock_->advance(std::chrono::seconds(4));
  ASSERT_THAT(idx().set_html_cache("pages", "/a.html", "edited meanwhile", true), IsOk());
  auto stale = idx().clear_html_cache_dirty_if_updated_at("pages", "/a.html", listed);
  ASSERT_THAT(stale, IsOk());
  EXPECT_FALSE(*stale);
  EXPECT_EQ(*idx().get_html_cache("pages", "/a.html"),
            (HtmlCacheEntry{"pages", "/a.html", "edited meanwhile", kNow + 4, true}));

  clock_->advance(std::chrono::seconds(1));
  // With the current time the clear succeeds and stamps the row anew, at kNow + 5. The time used
  // for this call therefore no longer matches afterwards.
  auto current = idx().clear_html_cache_dirty_if_updated_at("pages", "/a.html", kNow + 4);
  ASSERT_THAT(current, IsOk());
  EXPECT_TRUE(*current);
  EXPECT_EQ(*idx().get_html_cache("pages", "/a.html"),
            (HtmlCacheEntry{"pages", "/a.html", "edited meanwhile", kNow + 5, false}));

  // A clean row with the listed time, and no row, change nothing.
  auto clean = idx().clear_html_cache_dirty_if_updated_at("pages", "/a.html", kNow + 5);
  ASSERT_THAT(clean, IsOk());
  EXPECT_FALSE(*clean);
  auto missing = idx().clear_html_cache_dirty_if_updated_at("site", "/a.html", kNow + 5);
  ASSERT_THAT(missing, IsOk());
  EXPECT_FALSE(*missing);
}

// The clock does not advance here, so both writes carry the same time and a check by time could
// not tell them apart. Comparing the content does: "sent" no longer matches, and the later edit
// stays dirty.
TEST_F(Stores, ClearDirtyOnlyWhileThePageHoldsTheSentContent) {
  ASSERT_THAT(idx().set_html_cache("pages", "/a.html", "sent", true), IsOk());
  ASSERT_THAT(idx().set_html_cache("pages", "/a.html", "edited meanwhile", true), IsOk());
  auto stale = idx().clear_html_cache_dirty_if_content("pages", "/a.html", "sent");
  ASSERT_THAT(stale, IsOk());
  EXPECT_FALSE(*stale);
  EXPECT_TRUE(idx().get_html_cache("pages", "/a.html")->value().dirty);

  auto fresh = idx().clear_html_cache_dirty_if_content("pages", "/a.html", "edited meanwhile");
  ASSERT_THAT(fresh, IsOk());
  EXPECT_TRUE(*fresh);
  EXPECT_FALSE(idx().get_html_cache("pages", "/a.html")->value().dirty);

  // A page without a row gives false, not an error, just as a mismatch does.
  auto missing = idx().clear_html_cache_dirty_if_content("site", "/a.html", "sent");
  ASSERT_THAT(missing, IsOk());
  EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace kelvo_client::indexer::testing

namespace kelvo_client::indexer::testing {
namespace {

// The first argument is the local version that was pushed, the second the server version it
// received. The row becomes synced only if it still holds the pushed version, whereas
// mark_structure_synced takes no local version to compare.
TEST_F(Stores, PushedStructureIsMarkedSyncedOnlyWhileItHoldsThePushedVersion) {
  ASSERT_EQ(*idx().set_structure(ProjectStructure{}), 1);
  auto marked = idx().record_pushed_structure(1, 5);
  ASSERT_THAT(marked, IsOk());
  EXPECT_TRUE(*marked);
  auto stored = *idx().get_structure();
  EXPECT_TRUE(stored->synced);
  EXPECT_EQ(stored->server_version, 5);

  // An edit lands between the push of version 2 and its answer: only the new base is kept.
  ASSERT_EQ(*idx().set_structure(ProjectStructure{}), 2);
  ASSERT_EQ(*idx().set_structure(ProjectStructure{}), 3);
  // Version 2 was pushed but the row is at 3, so the call returns false and the row stays
  // unsynced. The server version still moves from 5 to 6, since the server did accept the push.
  marked = idx().record_pushed_structure(2, 6);
  ASSERT_THAT(marked, IsOk());
  EXPECT_FALSE(*marked);
  stored = *idx().get_structure();
  EXPECT_EQ(stored->version, 3);
  EXPECT_FALSE(stored->synced);
  EXPECT_EQ(stored->server_version, 6);
}

}  // namespace
}  // namespace kelvo_client::indexer::testing
