// Single local changes: indexing one entry, deleting a file or a folder.
#include "engine_fixture.h"

namespace kelvo_client::syncer::testing {
namespace {

using support::testing::HasMessage;
using support::testing::IsOk;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Helpers around the engine and the service of the fixture. They turn its rows and recorded
// requests into plain lists of paths that a test can compare in one line.
class LocalChangeTest : public EngineTest {
 protected:
  // A failure is reported, but the test goes on with a default outcome, in which nothing changed
  // and nothing is new.
  IndexOutcome index(const fs::path& relative) {
    auto outcome = engine_->index_file(root_ / relative);
    EXPECT_THAT(outcome, IsOk());
    return outcome.value_or(IndexOutcome{});
  }
  // Sorted, so tests don't depend on the order in which the index returns its rows.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const auto& r : rows()) out.push_back(r.relative_path);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Kept in the order in which the service received the requests; one test relies on that.
  std::vector<std::string> delete_requests() const {
    std::vector<std::string> paths;
    for (const auto& r : service_.requests("POST", "/api/sync/delete")) paths.push_back((*r.json())["path"]);
    return paths;
  }
  // A failed ASSERT leaves only this helper, not the test that called it; the failure is still
  // recorded.
  void sync() { ASSERT_THAT(engine_->sync_all(), IsOk()); }
};

TEST_F(LocalChangeTest, APathOutsideTheFolderIsRefused) {
  // The sibling's path starts with the characters of the root path but lies beside it. A check by
  // text prefix instead of by path component would let it in.
  const fs::path sibling = fs::path(root_.string() + "x") / "file.md";
  for (const fs::path& outside : {fs::path("/elsewhere/x.md"), sibling}) {
    SCOPED_TRACE(outside.string());
    EXPECT_THAT(engine_->index_file(outside), HasMessage("Path " + support::debug_path(outside) +
                                                         " is not under root " + support::debug_path(root_)));
  }
  EXPECT_THAT(rows(), IsEmpty());
}

TEST_F(LocalChangeTest, OutcomesFollowTheRowState) {
  write("New.md", "v1");
  EXPECT_EQ(index("New.md"), (IndexOutcome{.changed = true, .is_new = true}));
  // Nothing was written in between, yet changed stays true: it tells whether the row still needs
  // an upload, not whether this call found an edit.
  EXPECT_EQ(index("New.md"), (IndexOutcome{.changed = true, .is_new = false})) << "still waiting for upload";

  sync();
  // Only the time stamp moves. The content is the same as the synced one, so the row must not
  // become pending again.
  fs::last_write_time(root_ / "New.md", fs::last_write_time(root_ / "New.md") - std::chrono::hours(1));
  EXPECT_EQ(index("New.md"), (IndexOutcome{.changed = false, .is_new = false})) << "touched, same content";

  // As long as "v1", so the size alone would not reveal the edit.
  write("New.md", "v2");
  EXPECT_EQ(index("New.md"), (IndexOutcome{.changed = true, .is_new = false}));

  // Keys are lower case, so both spellings lead to the row that already exists.
  fs::rename(root_ / "New.md", root_ / "NEW.md");
  EXPECT_EQ(index("NEW.md").is_new, false) << "same key, other case";
}

TEST_F(LocalChangeTest, AnEditReachesEveryPathOfAFileBehindFolderLinks) {
  write("docs/readme.md", "one");
  // Has the same file name as the edited one but is a separate file, so it must stay synced below.
  write("other/readme.md", "not the same file");
  fs::create_directory_symlink("docs", root_ / "mirror");
  // A relative link target is resolved from the folder that holds the link, hence the extra step
  // up.
  fs::create_directory_symlink("../docs", root_ / "other" / "nested");
  scan();
  sync();
  ASSERT_THAT(keys(),
              ElementsAreArray({"docs/readme.md", "mirror/readme.md", "other/nested/readme.md", "other/readme.md"}));
  ASSERT_THAT(unsynced_keys(), IsEmpty());

  write("docs/readme.md", "two, longer");
  // Only the real path is reported as changed. The rows that reach the file through the two links
  // have to be marked by the engine itself.
  index("docs/readme.md");

  EXPECT_THAT(unsynced_keys(),
              UnorderedElementsAreArray({"docs/readme.md", "mirror/readme.md", "other/nested/readme.md"}));
}

// Both calls succeed with the default outcome; neither a folder nor a file that vanished before it
// could be read counts as an error.
TEST_F(LocalChangeTest, AFolderOrAVanishedFileWritesNoRow) {
  fs::create_directories(root_ / "docs");
  EXPECT_EQ(index("docs"), (IndexOutcome{}));
  EXPECT_EQ(index("vanished.md"), (IndexOutcome{}));
  EXPECT_THAT(rows(), IsEmpty());
}

TEST_F(LocalChangeTest, ADeletedFolderRemovesEveryRowBelowItAndEachFileOnTheService) {
  write("docs/a.md", "a");
  write("docs/sub/b.md", "b");
  // Begins with "docs" but is not below docs/, so the removal of the folder must spare it.
  write("docsx.md", "x");
  scan();
  sync();
  // Noted before the deletion, as the rows are gone afterwards. The service expects a leading
  // slash that the keys don't have.
  std::vector<std::string> in_row_order;
  for (const auto& r : rows()) {
    if (r.relative_path.starts_with("docs/")) in_row_order.push_back("/" + r.relative_path);
  }
  fs::remove_all(root_ / "docs");
  service_.clear_requests();

  // The folder is named in another case than on disk; the lookup uses the lower-case key, as the
  // log line shows.
  ASSERT_THAT(engine_->remove_file("Docs"), IsOk());

  EXPECT_THAT(logged(Level::Info), Contains("Folder deleted: docs - removing 2 files"));
  EXPECT_THAT(delete_requests(), ElementsAreArray(in_row_order));
  EXPECT_THAT(keys(), ElementsAreArray({"docsx.md"}));
  EXPECT_EQ(remote_hashes().size(), 1u);
}

TEST_F(LocalChangeTest, ADeletedFileIsDeletedByItsLowerCaseServicePath) {
  write("Notes.MD", "n");
  scan();
  sync();
  // The file has to be gone from disk first, since a name that still exists is not deleted.
  fs::remove(root_ / "Notes.MD");

  ASSERT_THAT(engine_->remove_file("Notes.MD"), IsOk());

  EXPECT_THAT(delete_requests(), ElementsAreArray({"/notes.md"}));
  EXPECT_THAT(rows(), IsEmpty());
  EXPECT_THAT(remote_hashes(), IsEmpty());
}

// No row lies at or below this name, so nothing in the index tells that it was a folder. The
// request is sent for the name itself and the other row is left alone.
TEST_F(LocalChangeTest, AnEmptyFolderIsDeletedAsOneFile) {
  write("kept.md", "k");
  scan();

  ASSERT_THAT(engine_->remove_file("empty"), IsOk());

  EXPECT_THAT(delete_requests(), ElementsAreArray({"/empty"}));
  EXPECT_THAT(keys(), ElementsAreArray({"kept.md"}));
}

TEST_F(LocalChangeTest, RefusedDeletionsAreLoggedAndTheRowsStillGo) {
  write("docs/a.md", "a");
  write("docs/b.md", "b");
  scan();
  fs::remove_all(root_ / "docs");
  // The fault is used twice, once for each of the two files.
  service_.inject_fault("POST", "/api/sync/delete", Fault::with_status(500, "no", "text/plain"), 2);

  // A refusal by the service is only a warning: the call succeeds, the second file is still tried
  // and both rows are dropped, so the index follows the disk.
  ASSERT_THAT(engine_->remove_file("docs"), IsOk());

  EXPECT_THAT(logged(Level::Warn),
              UnorderedElementsAreArray({"Failed to delete docs/a.md from server: Request failed: 500 Internal Server "
                                         "Error - no",
                                         "Failed to delete docs/b.md from server: Request failed: 500 Internal Server "
                                         "Error - no"}));
  EXPECT_THAT(rows(), IsEmpty());
}

// A missing row doesn't prove that the service has no copy, so the request goes out anyway.
TEST_F(LocalChangeTest, AFileWhoseRowIsGoneIsStillDeletedOnTheService) {
  ASSERT_THAT(engine_->remove_file("never-indexed.md"), IsOk());

  EXPECT_THAT(delete_requests(), ElementsAreArray({"/never-indexed.md"}));
}

TEST_F(LocalChangeTest, TheProjectFolderItselfIsNeverDeleted) {
  write("a.md", "a");
  scan();
  // None of these names an entry inside the folder. The last one first cancels out "a" and then
  // climbs above the root.
  for (const std::string path : {"", "/", "\\", "a/../.."}) {
    SCOPED_TRACE(path);
    ASSERT_THAT(engine_->remove_file(path), IsOk());
  }
  // The lower-level call refuses with an error, while remove_file above logs a warning and
  // succeeds.
  EXPECT_THAT(engine_->delete_file(""), HasMessage("Refusing to delete the project folder itself on the service"));

  EXPECT_THAT(delete_requests(), IsEmpty());
  EXPECT_THAT(keys(), ElementsAreArray({"a.md"}));
  EXPECT_THAT(logged(Level::Warn),
              Contains("Ignoring deletion of \"\": it does not name an entry inside the project folder"));
}

// A folder renamed, removed or unmounted under a watch run makes every name in it look
// deleted; that is no reason to delete the site's files.
TEST_F(LocalChangeTest, NothingIsDeletedWhileTheProjectFolderIsGone) {
  write("a.md", "a");
  write("docs/b.md", "b");
  scan();
  sync();
  const fs::path moved = root_.string() + "-moved";
  // From here on each name below the root looks deleted, although the files still exist elsewhere.
  fs::rename(root_, moved);

  for (const std::string path : {"a.md", "docs"}) {
    SCOPED_TRACE(path);
    ASSERT_THAT(engine_->remove_file(path), IsOk());
  }

  EXPECT_THAT(delete_requests(), IsEmpty());
  // Rows and remote files both stay, so nothing has to be uploaded again once the folder is back.
  EXPECT_THAT(keys(), ElementsAreArray({"a.md", "docs/b.md"}));
  EXPECT_EQ(remote_hashes().size(), 2u);
  const std::string missing = "Project folder " + support::debug_path(root_) +
                              " is missing or unreadable: No such file or directory (os error 2)";
  EXPECT_THAT(logged(Level::Warn),
              ElementsAreArray({"Ignoring deletion of a.md: " + missing, "Ignoring deletion of docs: " + missing}));
}

// Needs a file system that tells the two names apart. They share the key readme.md, so deleting it
// on the service would take away the file that remains.
TEST_F(LocalChangeTest, ANameStillPresentInAnotherCaseIsReindexedNotDeleted) {
  write("Readme.md", "the one that stays");
  write("README.md", "the one that goes");
  scan();
  sync();
  fs::remove(root_ / "README.md");

  ASSERT_THAT(engine_->remove_file("README.md"), IsOk());

  EXPECT_THAT(delete_requests(), IsEmpty());
  EXPECT_THAT(keys(), ElementsAreArray({"readme.md"}));
  auto row = open_index().get_file("readme.md");
  ASSERT_TRUE(row.has_value() && row->has_value());
  // The row must now describe the remaining file. Keeping the hash of the removed one would leave
  // the index with a content that no longer exists on disk.
  EXPECT_EQ((*row)->sha256_hash, sha256("the one that stays"));
  EXPECT_THAT(logged(Level::Info),
              Contains("readme.md still exists locally as " + support::debug_path(root_ / "Readme.md") +
                       "; re-indexing instead of deleting"));
}

// Of two names that share a key the scan indexes one; an edit of the other must not give
// the row a content that the upload, which reads the chosen one, can never send.
TEST_F(LocalChangeTest, AnEditOfTheCaseVariantTheScanSkipsLeavesTheRowToTheChosenOne) {
  write("README.md", "chosen");
  write("Readme.md", "skipped");
  scan();
  sync();
  ASSERT_THAT(unsynced_keys(), IsEmpty());
  // Pins down which of the two names the scan chose, as the rest of the test depends on it.
  ASSERT_EQ(remote_hashes().at("/readme.md"), sha256("chosen"));

  write("Readme.md", "skipped, edited");
  // The edited name has the same key as the chosen file. If its hash went into the row, the row
  // and the uploaded content could never agree.
  index("Readme.md");
  ASSERT_THAT(engine_->sync_all(), IsOk());

  EXPECT_THAT(unsynced_keys(), IsEmpty());
  EXPECT_EQ(remote_hashes().at("/readme.md"), sha256("chosen"));
  EXPECT_THAT(logged(Level::Error), IsEmpty());
  auto row = open_index().get_file("readme.md");
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->sha256_hash, sha256("chosen"));
}

// Calls take the name as spelled on disk, while the cache is read by its lower-case key. Removing
// the entry and caching the file again shows that both ways lead to the same entry.
TEST_F(LocalChangeTest, TheSourceCacheIsKeptThroughTheEngine) {
  write("Posts/Hello.md", "Hello world");
  write("logo.png", "binary");

  auto scanned = engine_->full_scan();
  ASSERT_THAT(scanned, IsOk());
  EXPECT_EQ(scanned->size(), 2u);
  auto cached = open_index().get_source_cache("posts/hello.md");
  // Two checks, because the read itself can fail and, when it works, may find no entry.
  ASSERT_TRUE(cached.has_value() && cached->has_value());
  EXPECT_EQ((*cached)->content, "Hello world");

  ASSERT_THAT(engine_->remove_source_cache("Posts/Hello.md"), IsOk());
  EXPECT_EQ(open_index().get_source_cache("posts/hello.md").value(), std::nullopt);
  ASSERT_THAT(engine_->cache_source_file("Posts/Hello.md"), IsOk());
  EXPECT_NE(open_index().get_source_cache("posts/hello.md").value(), std::nullopt);
}

TEST_F(LocalChangeTest, ASourceEditReachesTheCachedPageAndThePassSendsBoth) {
  const std::string page =
      "<!DOCTYPE html><html><head><title>P</title></head><body>"
      "<div id=\"intro\"><p>Hello world</p></div></body></html>";
  // The manifest ties the page element "intro" to the bytes 0 to 11 of docs/a.md, which is the
  // length of "Hello world". This link lets an edit of the source find its place in the page.
  service_.set_chunk_manifest(kEmail, Json::parse(R"({"version":3,"buildId":"b1","builtAt":"2026-12-01T00:00:00Z",)"
                                                  R"("chunks":{"intro":{"file":"docs/a.md","start":0,"end":11,)"
                                                  R"("content":"Hello world"}}})"));
  write("docs/a.md", "Hello world");
  ASSERT_THAT(engine_->full_scan(), IsOk());
  // The page has to be in the cache before the edit, since the edit is carried into the cached
  // copy.
  ASSERT_THAT(open_index().set_html_cache("pages", "/index.html", page, false), IsOk());
  sync();

  write("docs/a.md", "Hello big world");
  const fs::path changed = root_ / "docs/a.md";
  EXPECT_EQ(index("docs/a.md"), (IndexOutcome{.changed = true, .is_new = false}));
  // Changes the cached page only; the service gets the new page and the new source in the sync
  // that follows. The span wraps the single path without building a list.
  ASSERT_THAT(engine_->forward_sync_content_changes(std::span(&changed, 1)), IsOk());
  ASSERT_THAT(engine_->sync_all(), IsOk());

  EXPECT_EQ(remote_hashes().at("/docs/a.md"), sha256("Hello big world"));
  const auto pages = service_.html_pages(kEmail);
  ASSERT_TRUE(pages.contains("/index.html"));
  EXPECT_NE(pages.at("/index.html").content.find("Hello big world"), std::string::npos);
  auto cached = open_index().get_html_cache("pages", "/index.html");
  ASSERT_TRUE(cached.has_value() && cached->has_value());
  // Once the page has been sent it no longer counts as waiting for upload, so a later pass need
  // not send it again.
  EXPECT_FALSE((*cached)->dirty);
}

TEST_F(LocalChangeTest, ADeletionThatCannotBeCheckedDeletesNothing) {
  // A link that points to itself. Looking below it fails with an error other than "not found", so
  // the engine can't tell whether the file is gone and has to leave the service alone.
  fs::create_symlink("loop", root_ / "loop");

  ASSERT_THAT(engine_->remove_file("loop/x.md"), IsOk());

  EXPECT_THAT(delete_requests(), IsEmpty());
  EXPECT_THAT(logged(Level::Warn), ElementsAreArray({"Ignoring deletion of loop/x.md: cannot check the folder: Too "
                                                     "many levels of symbolic links (os error 40)"}));
}

}  // namespace
}  // namespace kelvo_client::syncer::testing
