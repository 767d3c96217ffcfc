// The forward sync of source edits and the source cache upkeep, on a real temporary folder
// and a real index database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "indexer/indexer.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/testing.h"
#include "syncer/content/content_sync.h"
#include "syncer/content/source_files.h"

namespace kelvo_client::syncer {
namespace {

using ::kelvo_client::support::testing::PrintTo;

namespace fs = std::filesystem;
using api::client::ChunkInfo;
using api::client::ChunkManifest;
using indexer::HtmlCacheEntry;
using indexer::Indexer;
using support::log::CaptureLogs;
using support::log::Level;
using support::testing::HasMessage;
using support::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives ContentSync with a real index but a scripted manifest fetch and a counted build request.
// A typical test stores a manifest, a cached page and the old text of a source, writes the new
// text to disk, runs the sync and compares all three stores afterwards. The old cached text is
// what an edit is measured against, so a test that leaves it out checks first sight instead. Chunk
// ranges are byte offsets with the end excluded, and they must keep describing the cached text
// after each sync. The later tests cover filling and clearing the source cache, the full scan and
// the two free helpers.
constexpr std::string_view kTarget = "kelvo_client::syncer";

}  // namespace
}  // namespace kelvo_client::syncer

namespace kelvo_client::api::client {
// Readable failures: the chunks with their ranges and texts.
void PrintTo(const ChunkManifest& m, std::ostream* os) {
  *os << "{" << m.build_id;
  // Start and end are printed as stored, without a check against the text, so a bad range can be
  // read in a failure message too.
  for (const auto& [id, c] : m.chunks)
    *os << " " << id << "=" << c.file << "[" << c.start << ".." << c.end << "]\"" << c.content << "\"";
  *os << "}";
}
}  // namespace kelvo_client::api::client

namespace kelvo_client::syncer {
namespace {

using ::kelvo_client::support::testing::PrintTo;

using test_support::TempDir;
using test_support::write_file;

// Version, build id and build time are fixed, so two manifests from here differ only in their
// chunks. Comparing a stored manifest with one of these also proves that a sync kept the other
// three fields.
ChunkManifest manifest_of(std::map<std::string, ChunkInfo> chunks) {
  return ChunkManifest{3, "build-1", "2026-12-01T00:00:00Z", std::move(chunks)};
}

// Wraps the body in a whole document, so that an exact comparison also shows a change to the
// doctype, head or closing tags around a patched element.
std::string page_with(std::string_view body) {
  return "<!DOCTYPE html><html><head><title>P</title></head><body>" + std::string(body) + "</body></html>";
}

// Holds the project folder, the index and the counters that the callbacks of content() write to.
// The counters live here and not in the engine, so they run on across several content() calls in
// one test.
class ContentSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "site";
    fs::create_directories(root_);
    // The database lies beside the project folder, not in it, so a scan of root_ does not meet it.
    // The index gets the fake clock, which puts row times under the test's control.
    auto opened = Indexer::open(dir_.path() / "index.db", root_, clock_);
    ASSERT_TRUE(opened.has_value()) << opened.error().full();
    idx_.emplace(std::move(*opened));
  }

  // The engine's way to its index: one lock around each call. `before_call` runs under the
  // lock ahead of call number N (1-based), to stand for another writer of the same file.
  ContentSync content() {
    // Only calls made through this guard are locked and counted. The callbacks capture the
    // fixture, so the returned engine must not outlive the test.
    return ContentSync(
        root_, support::Guarded<Indexer>([this](const std::function<void(Indexer&)>& fn) {
          std::lock_guard lock(mutex_);
          ++index_calls_;
          // The hook is handed the index itself. Going through the guard from here would lock
          // mutex_ a second time on the same thread, which std::mutex does not allow.
          if (before_call_ && index_calls_ == before_call_at_) before_call_(*idx_);
          fn(*idx_);
        }),
        [this]() -> support::Result<ChunkManifest> {
          ++fetches_;
          // An empty remote_manifest_ makes the fetch fail. The attempt has been counted by then,
          // so fetches_ holds failed fetches as well.
          if (!remote_manifest_) return support::Error("Network error: connection refused");
          return *remote_manifest_;
        },
        [this] { ++builds_; });
  }

  // Direct access for seeding and checking. It takes no lock and leaves index_calls_ alone, so a
  // test's own reads do not shift the call number that before_call_at_ waits for.
  Indexer& idx() { return *idx_; }
  // The outer dereference expects the read itself to succeed; the optional that is left is empty
  // when no manifest is stored.
  std::optional<ChunkManifest> stored_manifest() { return *idx().get_chunk_manifest(); }
  std::optional<HtmlCacheEntry> page(std::string_view ns, std::string_view path) {
    return *idx().get_html_cache(ns, path);
  }
  // Each lookup also checks that the stored hash belongs to the stored text, so a sync that
  // updated one without the other fails in every test that reads a row through here.
  std::optional<std::string> cached_text(std::string_view key) {
    auto row = *idx().get_source_cache(key);
    if (!row) return std::nullopt;
    EXPECT_EQ(row->sha256_hash, hash_content(row->content));
    return row->content;
  }
  // A source known to the cache with `old_text`, now holding `new_text` on disk.
  void edited(const std::string& rel, std::string_view old_text, std::string_view new_text) {
    // The row must hold the old text and its own hash, since the sync finds the edit by comparing
    // this row with the file on disk.
    ASSERT_THAT(idx().set_source_cache(rel, old_text, hash_content(old_text)), IsOk());
    write_file(root_ / rel, new_text);
  }

  // Declared ahead of idx_, so the database is closed before its folder is removed.
  TempDir dir_{"kelvo-content"};
  fs::path root_;
  std::shared_ptr<support::FakeClock> clock_ = std::make_shared<support::FakeClock>();
  std::optional<Indexer> idx_;
  std::mutex mutex_;
  int index_calls_ = 0;
  // Call numbers start at 1, so the default 0 never matches and the hook stays off.
  int before_call_at_ = 0;
  std::function<void(Indexer&)> before_call_;
  int fetches_ = 0;
  std::optional<ChunkManifest> remote_manifest_;
  int builds_ = 0;  // builds asked for
};

// ---- forward sync ----

TEST_F(ContentSyncTest, ForwardsHelloWorldEditIntoPageAndMarksItDirty) {
  ASSERT_THAT(idx().set_chunk_manifest(manifest_of({{"intro", {"docs/a.md", 0, 11, "Hello world"}}})), IsOk());
  ASSERT_THAT(
      idx().set_html_cache("pages", "/index.html", page_with("<div id=\"intro\"><p>Hello world</p></div>"), false),
      IsOk());
  edited("docs/a.md", "Hello world", "Hello big world");

  const std::vector<fs::path> paths{root_ / "docs/a.md"};
  ASSERT_THAT(content().forward_sync_content_changes(paths), IsOk());

  // The inserted "big " is 4 bytes long: the range 0..11 becomes 0..15, and the chunk's text is
  // taken from the new source.
  EXPECT_EQ(stored_manifest(), manifest_of({{"intro", {"docs/a.md", 0, 15, "Hello big world"}}}));
  const auto p = page("pages", "/index.html");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->content, page_with("<div id=\"intro\"><p>Hello big world</p>\n</div>"));
  EXPECT_TRUE(p->dirty);
  EXPECT_EQ(cached_text("docs/a.md"), "Hello big world");
  // A manifest was stored beforehand, so the fetch callback is not used at all.
  EXPECT_EQ(fetches_, 0);
}

TEST_F(ContentSyncTest, MovesChunksOfAMultiByteSource) {
  // Offsets count bytes: "# Grüße" is 9 bytes, "Über uns." 10, " und €" 8.
  const std::string old_text = "# Grüße\n\nÜber uns.\n\nEnde\n";
  const std::string new_text = "# Grüße\n\nÜber uns und €.\n\nEnde\n";
  ASSERT_THAT(
      idx().set_chunk_manifest(manifest_of(
          {{"h", {"a.md", 0, 9, "# Grüße"}}, {"p", {"a.md", 11, 21, "Über uns."}}, {"e", {"a.md", 23, 27, "Ende"}}})),
      IsOk());
  ASSERT_THAT(idx().set_html_cache("site", "/a", page_with("<h1 id=\"h\">x</h1><div id=\"p\">y</div>"), false), IsOk());
  edited("a.md", old_text, new_text);

  const std::vector<fs::path> paths{root_ / "a.md"};
  ASSERT_THAT(content().forward_sync_content_changes(paths), IsOk());

  // The second chunk keeps its start, 11, and grows by 8 bytes to end at 29. "Ende" lies behind
  // the edit and moves by the same 8, from 23..27 to 31..35. Counting characters instead would
  // give other numbers, as ü, ß and Ü take two bytes and € takes three.
  EXPECT_EQ(stored_manifest(), manifest_of({{"h", {"a.md", 0, 9, "# Grüße"}},
                                            {"p", {"a.md", 11, 29, "Über uns und €."}},
                                            {"e", {"a.md", 31, 35, "Ende"}}}));
  // The heading's text did not change: its element keeps its content.
  EXPECT_EQ(page("site", "/a")->content, page_with("<h1 id=\"h\">x</h1><div id=\"p\"><p>Über uns und €.</p>\n</div>"));
  EXPECT_EQ(builds_, 0);
}

TEST_F(ContentSyncTest, ChangeInsideACharacterKeepsWholeCharacters) {
  // é (C3 A9) -> è (C3 A8) differ in their last byte only; the chunk "é" must stay whole.
  ASSERT_THAT(idx().set_chunk_manifest(manifest_of(
                  {{"a", {"x.txt", 0, 1, "x"}}, {"b", {"x.txt", 3, 5, "\xC3\xA9"}}, {"c", {"x.txt", 7, 8, "y"}}})),
              IsOk());
  // The texts agree up to and including the byte C3 at offset 3, so a plain byte comparison would
  // place the change at 4..5, in the middle of the character. The range has to come out as 3..5
  // again, with both bytes in the chunk's text.
  edited("x.txt", "x\n\n\xC3\xA9\n\ny", "x\n\n\xC3\xA8\n\ny");

  const std::vector<fs::path> paths{root_ / "x.txt"};
  ASSERT_THAT(content().forward_sync_content_changes(paths), IsOk());
  EXPECT_EQ(
      stored_manifest(),
      manifest_of({{"a", {"x.txt", 0, 1, "x"}}, {"b", {"x.txt", 3, 5, "\xC3\xA8"}}, {"c", {"x.txt", 7, 8, "y"}}}));
}

TEST_F(ContentSyncTest, AppendAtChunkEndGrowsIt) {
  ASSERT_THAT(idx().set_chunk_manifest(manifest_of({{"c", {"a.md", 0, 11, "# New Title"}}})), IsOk());
  ASSERT_THAT(idx().set_html_cache("pages", "/p",
                                   page_with("<div id=\"c\" data-source-start=\"0\" data-source-end=\"11\">"
                                             "<h1>New Title</h1>\n</div>"),
                                   false),
              IsOk());
  // The insertion point is offset 11, exactly the excluded end of the chunk. Were it counted as
  // text behind the chunk, the range would stay 0..11 and the heading would lose the new words.
  edited("a.md", "# New Title\n", "# New Title appended\n");

  const std::vector<fs::path> paths{root_ / "a.md"};
  ASSERT_THAT(content().forward_sync_content_changes(paths), IsOk());
  // " appended" is 9 bytes, so the end goes from 11 to 20. The line break after it belongs to no
  // chunk.
  EXPECT_EQ(stored_manifest(), manifest_of({{"c", {"a.md", 0, 20, "# New Title appended"}}}));
  // An element that carries its source range in attributes gets the new numbers along with the new
  // content, so page and manifest agree.
  EXPECT_EQ(page("pages", "/p")->content, page_with("<div id=\"c\" data-source-start=\"0\" data-source-end=\"20\">"
                                                    "<h1>New Title appended</h1>\n</div>"));
}

TEST_F(ContentSyncTest, TwoEditsInOneWriteMoveEveryChunkBetween) {
  const std::string old_text = "# A\n\none\n\ntwo\n\nthree\n";
  const std::string new_text = "# Alpha\n\none\n\ntwo\n\nthree!\n";
  ASSERT_THAT(idx().set_chunk_manifest(manifest_of({{"c0", {"a.md", 0, 3, "# A"}},
                                                    {"c1", {"a.md", 5, 8, "one"}},
                                                    {"c2", {"a.md", 10, 13, "two"}},
                                                    {"c3", {"a.md", 15, 20, "three"}}})),
              IsOk());
  // Builds an element with its range attributes, so that the old and the expected page differ only
  // in the numbers and texts passed in.
  auto wrap = [](std::string_view id, int start, int end, std::string_view inner) {
    return "<div id=\"" + std::string(id) + "\" data-source-start=\"" + std::to_string(start) +
           "\" data-source-end=\"" + std::to_string(end) + "\">" + std::string(inner) + "</div>";
  };
  ASSERT_THAT(idx().set_html_cache("pages", "/p",
                                   page_with(wrap("c0", 0, 3, "<h1>A</h1>\n") + wrap("c1", 5, 8, "<p>one</p>\n") +
                                             wrap("c2", 10, 13, "<p>two</p>\n") + wrap("c3", 15, 20, "<p>three</p>\n")),
                                   false),
              IsOk());
  edited("a.md", old_text, new_text);

  const std::vector<fs::path> paths{root_ / "a.md"};
  ASSERT_THAT(content().forward_sync_content_changes(paths), IsOk());
  // "# A" grows by 4 bytes, so the chunks behind it start 4 later: 5 becomes 9, 10 becomes 14 and
  // 15 becomes 19. The last one also gains 1 byte for "!", ending at 20 + 4 + 1 = 25.
  EXPECT_EQ(stored_manifest(), manifest_of({{"c0", {"a.md", 0, 7, "# Alpha"}},
                                            {"c1", {"a.md", 9, 12, "one"}},
                                            {"c2", {"a.md", 14, 17, "two"}},
                                            {"c3", {"a.md", 19, 25, "three!"}}}));
  // The two middle elements keep their text but must still get new ranges, since their source
  // moved from 5..8 to 9..12 and from 10..13 to 14..17.
  EXPECT_EQ(page("pages", "/p")->content,
            page_with(wrap("c0", 0, 7, "<h1>Alpha</h1>\n") + wrap("c1", 9, 12, "<p>one</p>\n") +
                      wrap("c2", 14, 17, "<p>two</p>\n") + wrap("c3", 19, 25, "<p>three!</p>\n")));
  EXPECT_EQ(builds_, 0);
}

TEST_F(ContentSyncTest, ContainerOpenerEditLeavesThePagesAndAsksForABuild) {
  CaptureLogs logs;
  const std::string old_text = "<div align=\"center\">\n\n<p>Tagline</p>\n\n</div>\n";
  ASSERT_THAT(idx().set_chunk_manifest(manifest_of({{"c0", {"a.md", 0, 20, "<div align=\"center\">"}},
                                                    {"c1", {"a.md", 22, 36, "<p>Tagline</p>"}},
                                                    {"c2", {"a.md", 38, 44, "</div>"}}})),
              IsOk());
  // The elements of c1 and c2 sit inside the element of c0. Putting new content into c0 would
  // therefore wipe out both, which is why an edit of an opening tag cannot be patched in place.
  const std::string cached = page_with(
      "<div id=\"c0\"><div align=\"center\">\n</div>\n<div id=\"c1\"><p>Tagline</p>\n"
      "</div>\n<div id=\"c2\"></div>\n</div>\n");
  ASSERT_THAT(idx().set_html_cache("pages", "/p", cached, false), IsOk());
  edited("a.md", old_text, "<div align=\"left\">\n\n<p>Tagline</p>\n\n</div>\n");

  const std::vector<fs::path> paths{root_ / "a.md"};
  ASSERT_THAT(content().forward_sync_content_changes(paths), IsOk());
  EXPECT_EQ(page("pages", "/p")->content, cached);
  EXPECT_FALSE(page("pages", "/p")->dirty);
  EXPECT_EQ(stored_manifest(), std::nullopt);  // fetched again, after the build, by the next edit
  EXPECT_EQ(builds_, 1);
  // The new text is cached although the page was not patched. The next save is thus compared with
  // this text, and the same edit does not count as a change again.
  EXPECT_EQ(cached_text("a.md"), "<div align=\"left\">\n\n<p>Tagline</p>\n\n</div>\n");
  EXPECT_THAT(logs.messages(Level::Warn, kTarget),
              ElementsAre("Edit of a.md not forwarded: chunk c0 renders to markup that stays open; a build is "
                          "requested"));
}

TEST_F(ContentSyncTest, TwoSourcesInOnePageGiveOneWriteWithBothPatches) {
  ASSERT_THAT(idx().set_chunk_manifest(manifest_of({{"one", {"a.md", 0, 1, "a"}}, {"two", {"b.md", 0, 1, "b"}}})),
              IsOk());
  ASSERT_THAT(idx().set_html_cache("pages", "/p", page_with("<div id=\"one\">a</div><div id=\"two\">b</div>"), false),
              IsOk());
  // None of the edited chunks has an element in this page. It must keep its content and its clean
  // flag, as dirty is meant for pages that a patch really changed.
  ASSERT_THAT(idx().set_html_cache("pages", "/untouched", page_with("<div id=\"three\">c</div>"), false), IsOk());
  edited("a.md", "a", "A");
  edited("b.md", "b", "B");

  const std::vector<fs::path> paths{root_ / "a.md", root_ / "b.md"};
  ASSERT_THAT(content().forward_sync_content_changes(paths), IsOk());

  const auto p = page("pages", "/p");
  // Both patches have to build on the same copy of the page. If each source started from the page
  // as first read, the later write would undo the earlier one.
  EXPECT_EQ(p->content, page_with("<div id=\"one\"><p>A</p>\n</div><div id=\"two\"><p>B</p>\n</div>"));
  EXPECT_TRUE(p->dirty);
  EXPECT_EQ(page("pages", "/untouched")->dirty, false);
  EXPECT_EQ(page("pages", "/untouched")->content, page_with("<div id=\"three\">c</div>"));
}

TEST_F(ContentSyncTest, SamePathTwiceMovesChunksOnce) {
  ASSERT_THAT(idx().set_chunk_manifest(
                  manifest_of({{"a", {"a.md", 0, 12, "Hello world!"}}, {"c", {"a.md", 14, 29, "More text here."}}})),
              IsOk());
  edited("a.md", "Hello world!\n\nMore text here.", "Hello big world!\n\nMore text here.");

  // All three entries share the key a.md, so they count as one source within the batch.
  const std::vector<fs::path> paths{root_ / "a.md", root_ / "A.md", root_ / "a.md"};
  write_file(root_ / "A.md", "Hello big world!\n\nMore text here.");  // differs in case only: the same key
  ASSERT_THAT(content().forward_sync_content_changes(paths), IsOk());
  // The edit adds 4 bytes, taking the second chunk from 14..29 to 18..33. Applying it once more
  // for a repeated path would push that chunk to 22..37, past the end of the text.
  EXPECT_EQ(stored_manifest(),
            manifest_of({{"a", {"a.md", 0, 16, "Hello big world!"}}, {"c", {"a.md", 18, 33, "More text here."}}}));
  EXPECT_EQ(cached_text("a.md"), "Hello big world!\n\nMore text here.");
}

TEST_F(ContentSyncTest, OnlyNonSourcesMeansNoIndexAccess) {
  fs::create_directories(root_ / "folder");
  write_file(root_ / "image.png", "png");
  // Neither path has a source extension. They are dropped before the manifest or the page lists
  // are asked for, so a batch like this never takes the index lock.
  const std::vector<fs::path> paths{root_ / "image.png", root_ / "folder"};
  ASSERT_THAT(content().forward_sync_content_changes(paths), IsOk());
  EXPECT_EQ(index_calls_, 0);
  EXPECT_EQ(fetches_, 0);
}

TEST_F(ContentSyncTest, PathOutsideRootFailsBeforeAnything) {
  // The good path comes first on purpose: the bad one must fail the whole batch before any work on
  // the good one starts.
  const std::vector<fs::path> paths{root_ / "a.md", "/elsewhere/b.md"};
  EXPECT_THAT(content().forward_sync_content_changes(paths),
              HasMessage("Path \"/elsewhere/b.md\" is not under root \"" + root_.string() + "\""));
  EXPECT_EQ(index_calls_, 0);
}

TEST_F(ContentSyncTest, UnchangedSourceWritesNothingForIt) {
  const ChunkManifest m = manifest_of({{"c", {"a.md", 0, 5, "Hello"}}});
  ASSERT_THAT(idx().set_chunk_manifest(m), IsOk());
  // The page says "old", unlike the source, so a needless patch would show up as a changed page.
  ASSERT_THAT(idx().set_html_cache("pages", "/p", page_with("<div id=\"c\">old</div>"), false), IsOk());
  edited("a.md", "Hello", "Hello");
  // Moves the time on after seeding, so that a rewritten row would carry a later updated_at even
  // though its text is the same.
  clock_->advance(std::chrono::seconds(60));

  const std::vector<fs::path> paths{root_ / "a.md"};
  ASSERT_THAT(content().forward_sync_content_changes(paths), IsOk());
  EXPECT_EQ(stored_manifest(), m);
  EXPECT_EQ(page("pages", "/p")->content, page_with("<div id=\"c\">old</div>"));
  EXPECT_EQ(idx().get_source_cache("a.md")->value().updated_at, clock_->unix_seconds() - 60);
}

TEST_F(ContentSyncTest, FirstSightStoresTheTextAndPatchesNothing) {
  const ChunkManifest m = manifest_of({{"c", {"a.md", 0, 5, "Hello"}}});
  ASSERT_THAT(idx().set_chunk_manifest(m), IsOk());
  ASSERT_THAT(idx().set_html_cache("pages", "/p", page_with("<div id=\"c\">old</div>"), false), IsOk());
  // The file is on disk but has no cached row. With no old text to compare there is no telling
  // what changed, so the text is only stored.
  write_file(root_ / "a.md", "Hello");

  const std::vector<fs::path> paths{root_ / "a.md"};
  ASSERT_THAT(content().forward_sync_content_changes(paths), IsOk());
  EXPECT_EQ(cached_text("a.md"), "Hello");
  EXPECT_EQ(stored_manifest(), m);
  EXPECT_FALSE(page("pages", "/p")->dirty);

  // The next edit is forwarded.
  write_file(root_ / "a.md", "Hey you");
  ASSERT_THAT(content().forward_sync_content_changes(paths), IsOk());
  // The first sync stored "Hello", so this one has a base to compare with: 5 bytes become 7, and
  // the range ends at 7.
  EXPECT_EQ(stored_manifest(), manifest_of({{"c", {"a.md", 0, 7, "Hey you"}}}));
  EXPECT_EQ(page("pages", "/p")->content, page_with("<div id=\"c\"><p>Hey you</p>\n</div>"));
}

TEST_F(ContentSyncTest, SourceWithoutChunksOnlyUpdatesItsCachedText) {
  const ChunkManifest m = manifest_of({{"c", {"other.md", 0, 5, "Hello"}}});
  ASSERT_THAT(idx().set_chunk_manifest(m), IsOk());
  ASSERT_THAT(idx().set_html_cache("pages", "/p", page_with("<div id=\"c\">old</div>"), false), IsOk());
  edited("Notes.TXT", "one", "two");  // the key of this file is notes.txt
  // Sets the old text under the lower-case key by hand, so the test does not depend on what the
  // index does with the capitals passed by edited().
  ASSERT_THAT(idx().set_source_cache("notes.txt", "one", hash_content("one")), IsOk());

  const std::vector<fs::path> paths{root_ / "Notes.TXT"};
  ASSERT_THAT(content().forward_sync_content_changes(paths), IsOk());
  EXPECT_EQ(cached_text("notes.txt"), "two");
  EXPECT_EQ(stored_manifest(), m);
  EXPECT_FALSE(page("pages", "/p")->dirty);
}

TEST_F(ContentSyncTest, EmptyPageCacheStillMovesChunksAndLogs) {
  CaptureLogs logs;
  ASSERT_THAT(idx().set_chunk_manifest(manifest_of({{"b", {"a.md", 0, 3, "Big"}}, {"c", {"a.md", 5, 10, "world"}}})),
              IsOk());
  edited("a.md", "Big\n\nworld", "A\n\nworld");

  const std::vector<fs::path> paths{root_ / "a.md"};
  ASSERT_THAT(content().forward_sync_content_changes(paths), IsOk());
  EXPECT_THAT(logs.messages(Level::Debug, kTarget), ElementsAre("No cached HTML pages available for forward sync"));
  // "Big" shrinks to "A", 2 bytes less, so the next chunk moves back from 5..10 to 3..8. The
  // manifest has to follow even without pages, or it would no longer fit the text cached below.
  EXPECT_EQ(stored_manifest(), manifest_of({{"b", {"a.md", 0, 1, "A"}}, {"c", {"a.md", 3, 8, "world"}}}));
  EXPECT_EQ(cached_text("a.md"), "A\n\nworld");
}

TEST_F(ContentSyncTest, FetchesAndStoresTheManifestWhenNoneIsStored) {
  remote_manifest_ = manifest_of({{"c", {"a.md", 0, 2, "ab"}}});
  ASSERT_THAT(idx().set_html_cache("site", "/s", page_with("<p id=\"c\">ab</p>"), false), IsOk());
  // The remote manifest describes the old text "ab", the same text as the cached row, so its range
  // 0..2 can be moved to 0..3.
  edited("a.md", "ab", "aXb");

  const std::vector<fs::path> paths{root_ / "a.md"};
  ASSERT_THAT(content().forward_sync_content_changes(paths), IsOk());
  EXPECT_EQ(fetches_, 1);
  EXPECT_EQ(stored_manifest(), manifest_of({{"c", {"a.md", 0, 3, "aXb"}}}));
  // The element is found by its id, whatever its tag. Only its inside is replaced, so a paragraph
  // ends up in a paragraph here and the text is kept just like that.
  EXPECT_EQ(page("site", "/s")->content, page_with("<p id=\"c\"><p>aXb</p>\n</p>"));
  EXPECT_TRUE(page("site", "/s")->dirty);

  // From now on the stored copy is the working copy.
  write_file(root_ / "a.md", "aXYb");
  ASSERT_THAT(content().forward_sync_content_changes(paths), IsOk());
  // The remote copy still gives the range 0..2 of the first text. Fetching it again would replace
  // ranges that already follow the edits.
  EXPECT_EQ(fetches_, 1);
}

TEST_F(ContentSyncTest, UnavailableManifestSeedsTheCacheAndPatchesNothing) {
  CaptureLogs logs;
  ASSERT_THAT(idx().set_html_cache("pages", "/p", page_with("<div id=\"c\">old</div>"), false), IsOk());
  edited("Docs/A.md", "old", "new");
  write_file(root_ / "b.md", "bee");

  const std::vector<fs::path> paths{root_ / "Docs/A.md", root_ / "b.md"};
  ASSERT_THAT(content().forward_sync_content_changes(paths), IsOk());
  // Two sources are in the batch, but the manifest is a matter of the whole batch: one warning,
  // not one for each file.
  EXPECT_THAT(logs.messages(Level::Warn, kTarget),
              ElementsAre("Chunk manifest unavailable: Network error: connection refused"));
  // The cached text moves on to "new" without the edit reaching a page, and the call still
  // succeeds. A later sync compares with "new", so this edit is not caught up on by itself.
  EXPECT_EQ(cached_text("docs/a.md"), "new");
  EXPECT_EQ(cached_text("b.md"), "bee");
  EXPECT_EQ(stored_manifest(), std::nullopt);
  EXPECT_FALSE(page("pages", "/p")->dirty);
}

TEST_F(ContentSyncTest, UnreadableSourceIsSkippedWithAWarning) {
  CaptureLogs logs;
  ASSERT_THAT(idx().set_chunk_manifest(manifest_of({{"c", {"gone.md", 0, 3, "old"}}, {"d", {"b.md", 0, 1, "b"}}})),
              IsOk());
  ASSERT_THAT(idx().set_source_cache("gone.md", "old", hash_content("old")), IsOk());
  // A folder whose name ends in .md passes the extension test and fails only when it is read.
  fs::create_directories(root_ / "dir.md");
  edited("b.md", "b", "B");

  const std::vector<fs::path> paths{root_ / "gone.md", root_ / "dir.md", root_ / "b.md"};
  ASSERT_THAT(content().forward_sync_content_changes(paths), IsOk());
  // The warnings follow the order of the paths, and the readable b.md behind them is still
  // forwarded.
  EXPECT_THAT(logs.messages(Level::Warn, kTarget),
              ElementsAre("Failed to read gone.md: No such file or directory (os error 2)",
                          "Failed to read dir.md: Is a directory (os error 21)"));
  EXPECT_EQ(stored_manifest(), manifest_of({{"c", {"gone.md", 0, 3, "old"}}, {"d", {"b.md", 0, 1, "B"}}}));
  // A file that cannot be read keeps its old row and chunks; the forward sync does not treat it as
  // emptied or removed.
  EXPECT_EQ(cached_text("gone.md"), "old");
}

// One broken chunk range and the suffix for its test name. The bounds are 64 bits wide so that the
// table can reach the largest values.
struct BadRangeCase {
  const char* name;
  std::uint64_t start;
  std::uint64_t end;
};

// Takes the whole fixture over and adds the range, so each row of the table runs against its own
// fresh folder and index.
class BadManifestRange : public ContentSyncTest, public ::testing::WithParamInterface<BadRangeCase> {};

TEST_P(BadManifestRange, LeavesThePagesAndAsksForABuild) {
  const BadRangeCase& c = GetParam();
  CaptureLogs logs;
  // "aéb": é occupies bytes 1..3.
  ASSERT_THAT(idx().set_chunk_manifest(manifest_of({{"bad", {"a.md", c.start, c.end, "?"}},
                                                    {"good",
                                                     {"a.md", 0, 4,
                                                      "a\xC3\xA9"
                                                      "b"}}})),
              IsOk());
  ASSERT_THAT(idx().set_html_cache("pages", "/p", page_with("<div id=\"bad\">keep</div>"), false), IsOk());
  // Inserting one byte at the front would move both chunks by 1. The second chunk, 0..4, is valid
  // for the old text, so the broken one alone must be enough to stop the forwarding.
  edited("a.md",
         "a\xC3\xA9"
         "b",
         "xa\xC3\xA9"
         "b");

  const std::vector<fs::path> paths{root_ / "a.md"};
  ASSERT_THAT(content().forward_sync_content_changes(paths), IsOk());
  EXPECT_THAT(logs.messages(Level::Warn, kTarget),
              ElementsAre("Edit of a.md not forwarded: the chunk manifest does not describe its cached text; a "
                          "build is requested"));
  // The manifest is dropped and not repaired. With none stored, the next edit fetches one again
  // instead of meeting the same bad range.
  EXPECT_EQ(stored_manifest(), std::nullopt);
  EXPECT_EQ(page("pages", "/p")->content, page_with("<div id=\"bad\">keep</div>"));
  EXPECT_FALSE(page("pages", "/p")->dirty);
  EXPECT_EQ(builds_, 1);
}

// The old text is 4 bytes long, with é at 1..3, so offset 2 falls inside a character and 9 lies
// past the end. In the last row, moving the end by the edit's 1 byte would wrap it round to 0, so
// a bounds check made after the move could miss it.
INSTANTIATE_TEST_SUITE_P(Table, BadManifestRange,
                         ::testing::Values(BadRangeCase{"start_after_end", 3, 1}, BadRangeCase{"past_end", 2, 9},
                                           BadRangeCase{"start_inside_character", 2, 4},
                                           BadRangeCase{"end_inside_character", 0, 2},
                                           BadRangeCase{"huge", 18446744073709551614ULL, 18446744073709551615ULL}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ContentSyncTest, PageSavedMeanwhileIsPatchedOnItsNewContent) {
  CaptureLogs logs;
  ASSERT_THAT(idx().set_chunk_manifest(manifest_of({{"c", {"a.md", 0, 1, "a"}}})), IsOk());
  ASSERT_THAT(idx().set_html_cache("pages", "/p", page_with("<div id=\"c\">a</div>"), false), IsOk());
  edited("a.md", "a", "A");
  // Calls: manifest, page lists, source row, write-back. The editor saves just before the last.
  before_call_at_ = 4;
  // Replaces the page after the sync has read it and before the sync writes. The new content has a
  // heading the sync has not seen, and the element with id c is still there to be patched.
  before_call_ = [](Indexer& idx) {
    ASSERT_THAT(idx.set_html_cache("pages", "/p", "<h2>Edited</h2><div id=\"c\">a</div>", false), IsOk());
  };

  const std::vector<fs::path> paths{root_ / "a.md"};
  ASSERT_THAT(content().forward_sync_content_changes(paths), IsOk());
  // Writing back the copy read earlier would lose the heading. The patch is applied again to what
  // the index holds now, and the page becomes dirty although the other writer saved it clean.
  EXPECT_EQ(page("pages", "/p")->content, "<h2>Edited</h2><div id=\"c\"><p>A</p>\n</div>");
  EXPECT_TRUE(page("pages", "/p")->dirty);
  EXPECT_THAT(logs.messages(Level::Info, kTarget),
              ElementsAre("Cached page /p in pages changed during forward sync; patched its new content"));
}

TEST_F(ContentSyncTest, PageSavedMeanwhileWithoutTheElementIsLeftAlone) {
  CaptureLogs logs;
  ASSERT_THAT(idx().set_chunk_manifest(manifest_of({{"c", {"a.md", 0, 1, "a"}}})), IsOk());
  ASSERT_THAT(idx().set_html_cache("pages", "/p", page_with("<div id=\"c\">a</div>"), false), IsOk());
  edited("a.md", "a", "A");
  // The fourth index call is again the write-back, so the sync has already worked out a patch for
  // a page that is about to change.
  before_call_at_ = 4;
  before_call_ = [](Indexer& idx) {
    ASSERT_THAT(idx.set_html_cache("pages", "/p", "<p>rewritten by the editor</p>", true), IsOk());
  };

  const std::vector<fs::path> paths{root_ / "a.md"};
  ASSERT_THAT(content().forward_sync_content_changes(paths), IsOk());
  // With the element gone there is no place for the patch, and the content computed earlier would
  // overwrite the other writer's text, so the page is left as it is.
  EXPECT_EQ(page("pages", "/p")->content, "<p>rewritten by the editor</p>");
  EXPECT_THAT(logs.messages(Level::Warn, kTarget),
              ElementsAre("Cached page /p in pages changed during forward sync and holds none of the edited "
                          "elements; not written"));
  // The rest of the write-back still happened.
  EXPECT_EQ(cached_text("a.md"), "A");
  EXPECT_EQ(stored_manifest(), manifest_of({{"c", {"a.md", 0, 1, "A"}}}));
}

TEST_F(ContentSyncTest, PageRemovedMeanwhileIsNotRecreated) {
  ASSERT_THAT(idx().set_chunk_manifest(manifest_of({{"c", {"a.md", 0, 1, "a"}}})), IsOk());
  ASSERT_THAT(idx().set_html_cache("site", "/p", page_with("<div id=\"c\">a</div>"), false), IsOk());
  edited("a.md", "a", "A");
  // Removes the page at the same moment, between the read and the write-back.
  before_call_at_ = 4;
  before_call_ = [this](Indexer&) {
    const std::string sql = "DELETE FROM html_pages";
    char* err = nullptr;
    sqlite3* raw = nullptr;
    // Opens a second connection to the same database file, as another process would, and deletes
    // the rows past the Indexer.
    ASSERT_EQ(sqlite3_open((dir_.path() / "index.db").c_str(), &raw), SQLITE_OK);
    // EXPECT and not ASSERT, so that a failed delete still reaches the two lines that free the
    // message and close the connection. sqlite3_free accepts the null left by a successful call.
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(raw);
  };

  const std::vector<fs::path> paths{root_ / "a.md"};
  ASSERT_THAT(content().forward_sync_content_changes(paths), IsOk());
  // The write-back may update only a row that still exists. Inserting one would bring back a page
  // that was deleted on purpose.
  EXPECT_EQ(page("site", "/p"), std::nullopt);
}

// ---- source cache upkeep ----

TEST_F(ContentSyncTest, CacheSourceFileUsesTheIndexKey) {
  write_file(root_ / "Docs/Intro.md", "# Intro");
  ASSERT_THAT(content().cache_source_file("Docs/Intro.md"), IsOk());
  EXPECT_EQ(cached_text("docs/intro.md"), "# Intro");
  ASSERT_THAT(content().remove_source_cache("Docs/Intro.md"), IsOk());
  EXPECT_EQ(cached_text("docs/intro.md"), std::nullopt);
  // Removing a row that was never there is a success, so callers need not check for it first.
  EXPECT_THAT(content().remove_source_cache("never/there.md"), IsOk());
}

TEST_F(ContentSyncTest, CacheSourceFileFindsTheFileByItsKey) {
  write_file(root_ / "Docs/Intro.md", "# Intro");
  // The argument is the lower-case key, while the folder on disk is named Docs. Where file names
  // are case-sensitive, opening the key as a path finds nothing, so the real name has to be
  // matched without regard to case.
  ASSERT_THAT(content().cache_source_file("docs/intro.md"), IsOk());
  EXPECT_EQ(cached_text("docs/intro.md"), "# Intro");
}

TEST_F(ContentSyncTest, CacheSourceFileSkipsMissingFilesAndNonSources) {
  write_file(root_ / "image.png", "png");
  // A file that is gone by the time it is to be cached is no error, and neither is a file of
  // another type; both calls succeed and store nothing.
  EXPECT_THAT(content().cache_source_file("gone.md"), IsOk());
  EXPECT_THAT(content().cache_source_file("image.png"), IsOk());
  EXPECT_EQ(cached_text("gone.md"), std::nullopt);
  EXPECT_EQ(cached_text("image.png"), std::nullopt);
}

TEST_F(ContentSyncTest, CacheSourceFileFailsOnTextThatIsNotUtf8) {
  // The byte FF never occurs in valid UTF-8.
  write_file(root_ / "bad.md", "a\xFF");
  fs::create_directories(root_ / "folder.md");
  // Here a read failure goes back to the caller, while the forward sync logs it as a warning and
  // carries on with the other files.
  EXPECT_THAT(content().cache_source_file("bad.md"), HasMessage("File content is not valid UTF-8"));
  EXPECT_THAT(content().cache_source_file("folder.md"), HasMessage("Is a directory (os error 21)"));
  EXPECT_EQ(cached_text("bad.md"), std::nullopt);
}

TEST_F(ContentSyncTest, FullScanSeedsSourcesAndReturnsEveryEntry) {
  CaptureLogs logs;
  write_file(root_ / "a.md", "A");
  write_file(root_ / "b.txt", "B");
  write_file(root_ / "c.html", "<p>C</p>");
  write_file(root_ / "Sub/README.MD", "R");
  // C0 AF is an overlong form that UTF-8 forbids. The file can still be hashed and listed as
  // bytes, but it cannot be cached as text.
  write_file(root_ / "bad.md", "\xC0\xAF");

  auto entries = content().full_scan();
  ASSERT_THAT(entries, IsOk());
  std::vector<std::string> keys;
  for (const auto& e : *entries) keys.push_back(e.relative_path);
  // Sorted first, so the test does not depend on the order in which the scan returns its entries.
  std::sort(keys.begin(), keys.end());
  // The result covers each file, also the HTML page and the unreadable source, with keys in lower
  // case. Only the source cache is limited to readable .md and .txt files.
  EXPECT_THAT(keys, ElementsAre("a.md", "b.txt", "bad.md", "c.html", "sub/readme.md"));
  EXPECT_EQ(cached_text("a.md"), "A");
  EXPECT_EQ(cached_text("b.txt"), "B");
  EXPECT_EQ(cached_text("sub/readme.md"), "R");
  EXPECT_EQ(cached_text("c.html"), std::nullopt);
  EXPECT_EQ(cached_text("bad.md"), std::nullopt);
  EXPECT_THAT(logs.messages(Level::Warn, kTarget),
              ElementsAre("Failed to read bad.md for cache seed: File content is not valid UTF-8"));
}

TEST_F(ContentSyncTest, FullScanOfAMissingFolderSeedsNothing) {
  fs::remove_all(root_);
  EXPECT_FALSE(content().full_scan().has_value());
  // The single call is the scan itself. Its failure ends the work before a second call could seed
  // the cache.
  EXPECT_EQ(index_calls_, 1);
}

// ---- helpers ----

TEST(IsForwardSyncSource, ExtensionsMdAndTxtInAnyCase) {
  struct Case {
    const char* path;
    bool want;
  };
  // A name that starts with its only dot has no extension, so ".md" is refused, while "..md" has a
  // dot before the last one and counts. "dir.md/.." is refused because only the last part of the
  // path matters.
  for (const Case& c :
       {Case{"a.md", true}, Case{"README.MD", true}, Case{"notes.Txt", true}, Case{"/abs/dir/x.txt", true},
        Case{"..md", true}, Case{"page.markdown", false}, Case{"a.md.bak", false}, Case{".md", false},
        Case{"md", false}, Case{"a.", false}, Case{"dir.md/..", false}, Case{"x.m\xFF", false}, Case{"", false}}) {
    // Adds the path to a failure message, which would otherwise show only two booleans.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_forward_sync_source(c.path), c.want);
  }
}

TEST(HashContent, EqualsTheIndexHashOfTheSameBytes) {
  TempDir dir{"kelvo-content"};
  const std::string text = "Grüße\n";
  write_file(dir.path() / "f.md", text);
  // The hash of a string in memory must equal that of the same bytes on disk, line break included.
  // Otherwise the hashes stored by the sync could not be compared with those of the index.
  EXPECT_EQ(hash_content(text), *indexer::compute_sha256(dir.path() / "f.md"));
  EXPECT_EQ(hash_content(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace kelvo_client::syncer
