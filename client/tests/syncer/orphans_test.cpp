// Remote orphan cleanup: what counts as missing locally, what is never deleted, failures.
#include <algorithm>
#include <functional>
#include <map>

#include "api/limits.h"
#include "engine_fixture.h"
#include "support/testing.h"

namespace kelvo_client::syncer::testing {
namespace {

using ::kelvo_client::support::testing::PrintTo;

using support::testing::HasMessage;
using support::testing::IsOk;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

// One local folder, one remote listing and the requests a single cleanup must send for them. An
// empty deleted list means no request may go out at all.
struct OrphanCase {
  std::string name;
  std::vector<std::string> local_files;                    // written under the folder
  std::vector<std::string> local_dirs;                     // created under the folder
  std::vector<std::pair<std::string, std::string>> links;  // name -> target (may dangle)
  std::vector<std::string> remote;                         // paths the service lists
  // In the form the client sends: lower case, forward slashes and a leading slash, which can
  // differ from the entry in remote.
  std::vector<std::string> deleted;                        // paths of the delete requests, in order
};

class OrphanCleanup : public EngineTest, public ::testing::WithParamInterface<OrphanCase> {
 protected:
  // Reads the requests the service recorded, so a deletion that was answered with an error is
  // included.
  std::vector<std::string> delete_requests() const {
    std::vector<std::string> paths;
    for (const auto& r : service_.requests("POST", "/api/sync/delete")) paths.push_back((*r.json())["path"]);
    return paths;
  }
  // Replaces what the service holds for kEmail with one entry per path. The map sorts the paths
  // and merges equal ones; /x.md and /X.md stay two entries here, although the client sends the
  // same lower-case path for both.
  void serve(const std::vector<std::string>& paths) {
    std::map<std::string, kelvo::standin::StoredFile> files;
    for (const auto& p : paths) {
      kelvo::standin::StoredFile file;
      // The hash comes from the path, not from any content. Local files with other bytes still
      // count as present in the table, so the cleanup has to go by path alone.
      file.sha256 = sha256(p);
      file.size = 1;
      files[p] = file;
    }
    service_.set_files(kEmail, std::move(files));
  }
};

TEST_P(OrphanCleanup, DeletesOnlyWhatIsMissingLocally) {
  const OrphanCase& c = GetParam();
  write("always-here.txt", "x");  // the folder is never empty in these cases
  for (const auto& f : c.local_files) write(f, "local");
  for (const auto& d : c.local_dirs) fs::create_directories(root_ / d);
  // The target need not exist: create_symlink stores the text as given, and a relative target is
  // resolved from the folder that holds the link. So ../drive/docs points beside root_, where this
  // test creates nothing.
  for (const auto& [name, target] : c.links) fs::create_symlink(target, root_ / name);
  serve(c.remote);

  auto deleted = engine_->delete_orphaned_remote_files();

  ASSERT_THAT(deleted, IsOk());
  // Counts deletions, not distinct files: listed_twice_deleted_twice expects 2 for one path sent
  // twice.
  EXPECT_EQ(*deleted, c.deleted.size());
  EXPECT_THAT(delete_requests(), ElementsAreArray(c.deleted));
}

// Local names match without regard to case, so Docs/ReadMe.MD covers /docs/readme.md. Paths that
// name the root, contain a dot-dot component or hold a NUL byte are left alone even though nothing
// local matches them. A dangling link counts as missing when the path names the link itself, but
// what lies below a dangling folder link is kept. The NUL case passes the length 10 (5 + 1 + 4),
// because a string built from the literal alone would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, OrphanCleanup,
    ::testing::Values(
        OrphanCase{"all_present", {"a.md", "docs/b.md"}, {}, {}, {"/a.md", "/docs/b.md"}, {}},
        OrphanCase{"missing_in_list_order", {"b.md"}, {}, {}, {"/a.md", "/b.md", "/c.md"}, {"/a.md", "/c.md"}},
        OrphanCase{"local_name_differs_in_case",
                   {"Docs/ReadMe.MD", "Photo.JPG"},
                   {},
                   {},
                   {"/docs/readme.md", "/photo.jpg"},
                   {}},
        OrphanCase{"backslashes_and_capitals_missing", {}, {}, {}, {"\\Docs\\Readme.md"}, {"/docs/readme.md"}},
        OrphanCase{"a_listed_folder_present", {}, {"docs"}, {}, {"/docs"}, {}},
        OrphanCase{"root_path_never_looked_up", {}, {}, {}, {"/", ""}, {}},
        OrphanCase{"parent_components_never_deleted", {}, {}, {}, {"/../outside.md", "/a/../../b.md", "/.."}, {}},
        OrphanCase{"dangling_link_is_missing", {}, {}, {{"link.md", "nowhere.md"}}, {"/link.md"}, {"/link.md"}},
        // An unplugged drive, an unmounted share: what lies below is unknown, not deleted.
        OrphanCase{"below_a_folder_link_away_kept",
                   {"docsx.md"},
                   {},
                   {{"docs", "../drive/docs"}},
                   {"/docs/faq.md", "/Docs/Guide/Intro.md", "/docsx.md", "/gone.md"},
                   {"/gone.md"}},
        OrphanCase{"link_to_a_file_is_present", {"target.md"}, {}, {{"alias.md", "target.md"}}, {"/alias.md"}, {}},
        OrphanCase{"hidden_names_are_not_special", {".keep"}, {}, {}, {"/.env", "/.keep"}, {"/.env"}},
        OrphanCase{"listed_twice_deleted_twice", {}, {}, {}, {"/x.md", "/X.md"}, {"/x.md", "/x.md"}},
        // A service reading the path as a C string would delete "/a.md".
        OrphanCase{"nul_byte_never_deleted", {}, {}, {}, {std::string("/a.md\0.txt", 10)}, {}}),
    [](const auto& info) { return info.param.name; });

// A suite name of its own for tests that set up their own state. The helpers come with the
// parameter interface, but TEST_F supplies no parameter, so GetParam must not be called in these
// tests.
class OrphanCleanupTest : public OrphanCleanup {};

TEST_F(OrphanCleanupTest, AnEmptyListChecksNothing) {
  // No local file has been written either, yet this succeeds: an empty list ends the cleanup
  // before an empty folder is refused as an error.
  auto deleted = engine_->delete_orphaned_remote_files();

  ASSERT_THAT(deleted, IsOk());
  EXPECT_EQ(*deleted, 0u);
  EXPECT_THAT(logged(Level::Debug), Contains("No remote files to check"));
  EXPECT_THAT(logged(Level::Debug), Not(Contains("No orphaned remote files found")));
  EXPECT_EQ(count("GET", "/api/sync/manifest"), 1u);
}

TEST_F(OrphanCleanupTest, AFailedDeletionIsLoggedAndTheRestGoOn) {
  write("keep.md", "k");
  serve({"/a.md", "/b.md", "/c.md", "/keep.md"});
  // Faults are used up one per request, in the order they were added. The zero delay lets the
  // deletion of /a.md through, so the 500 hits /b.md, and /c.md finds no fault left.
  service_.inject_fault("POST", "/api/sync/delete", Fault::delayed(std::chrono::milliseconds(0)));
  service_.inject_fault("POST", "/api/sync/delete", Fault::with_status(500, "nope", "text/plain"));

  auto deleted = engine_->delete_orphaned_remote_files();

  ASSERT_THAT(deleted, IsOk());
  EXPECT_EQ(*deleted, 2u);
  EXPECT_THAT(delete_requests(), ElementsAreArray({"/a.md", "/b.md", "/c.md"}));
  EXPECT_THAT(logged(Level::Warn), ElementsAreArray({"Failed to delete /b.md: Request failed: 500 Internal Server "
                                                     "Error - nope"}));
  EXPECT_THAT(logged(Level::Info), Contains("Deleted 2 orphaned remote file(s)"));
  EXPECT_THAT(logged(Level::Info), Contains("Deleting orphaned remote file: /a.md"));
  EXPECT_THAT(logged(Level::Debug), Contains("Remote has 4 files, checking against local folder"));
  // 4 files less 2 deletions: /b.md, whose deletion failed, and /keep.md.
  EXPECT_EQ(remote_hashes().size(), 2u);
}

TEST_F(OrphanCleanupTest, AListOverSeveralPagesIsTestedWhole) {
  write("keep.md", "k");
  service_.set_manifest_page_size(2);
  serve({"/a.md", "/b.md", "/keep.md"});

  auto deleted = engine_->delete_orphaned_remote_files();

  ASSERT_THAT(deleted, IsOk());
  EXPECT_EQ(*deleted, 2u);
  // Three files at two per page make two pages, and an orphan on either page has to be found.
  EXPECT_EQ(count("GET", "/api/sync/manifest"), 2u);
}

TEST_F(OrphanCleanupTest, AFailedPageDeletesNothing) {
  write("keep.md", "k");
  service_.set_manifest_page_size(1);
  serve({"/a.md", "/b.md", "/keep.md"});
  // Lets the first page through, so the failure comes when one of the three paths is already
  // known. A cleanup that deleted page by page could have removed a file by then.
  service_.inject_fault("GET", "/api/sync/manifest", Fault::delayed(std::chrono::milliseconds(0)));
  service_.inject_fault("GET", "/api/sync/manifest", Fault::with_status(500, "page", "text/plain"));

  EXPECT_THAT(engine_->delete_orphaned_remote_files(), HasMessage("Request failed: 500 Internal Server Error - page"));
  EXPECT_THAT(delete_requests(), IsEmpty());
}

TEST_F(OrphanCleanupTest, AMissingProjectFolderDeletesNothing) {
  write("a.md", "a");
  serve({"/a.md", "/b.md"});
  // Takes a.md along with the folder, so without a check of the folder itself both remote files
  // would look like orphans.
  fs::remove_all(root_);

  EXPECT_THAT(engine_->delete_orphaned_remote_files(),
              HasMessage("Project folder " + support::debug_path(root_) +
                         " is missing or unreadable: No such file or directory (os error 2)"));
  EXPECT_THAT(delete_requests(), IsEmpty());
  EXPECT_EQ(remote_hashes().size(), 2u);
}

TEST_F(OrphanCleanupTest, AFileInPlaceOfTheProjectFolderDeletesNothing) {
  serve({"/a.md"});
  fs::remove_all(root_);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // engine looks. The path now exists but is no folder, which gives error 20 where a missing one
  // gives error 2.
  std::ofstream(root_) << "not a folder";

  EXPECT_THAT(engine_->delete_orphaned_remote_files(),
              HasMessage("Project folder " + support::debug_path(root_) +
                         " is missing or unreadable: Not a directory (os error 20)"));
  EXPECT_THAT(delete_requests(), IsEmpty());
}

TEST_F(OrphanCleanupTest, AnEmptyProjectFolderDeletesNothing) {
  serve({"/a.md", "/b.md"});

  // An empty folder can also be a mount point with nothing mounted. With files listed on the
  // service it is therefore an error, not a licence to delete them all.
  EXPECT_THAT(engine_->delete_orphaned_remote_files(),
              HasMessage("Project folder " + support::debug_path(root_) + " is empty; not deleting 2 remote file(s)"));
  EXPECT_THAT(delete_requests(), IsEmpty());
}

TEST_F(OrphanCleanupTest, AnEntryThatCannotBeExaminedIsKept) {
  write("open.md", "o");
  // A link to itself: looking below it fails with "too many levels", which is neither
  // present nor absent.
  fs::create_symlink("loop", root_ / "loop");
  serve({"/loop/inner.md", "/open.md", "/gone.md"});

  auto deleted = engine_->delete_orphaned_remote_files();

  ASSERT_THAT(deleted, IsOk());
  // The undecided entry does not stop the run: /gone.md is plainly missing and is still deleted,
  // while /loop/inner.md costs a warning.
  EXPECT_THAT(delete_requests(), ElementsAreArray({"/gone.md"}));
  EXPECT_THAT(logged(Level::Warn),
              ElementsAreArray({"Keeping remote file /loop/inner.md: cannot check the local copy: Too many levels of "
                                "symbolic links (os error 40)"}));
}

TEST_F(OrphanCleanupTest, AFileThatComesBackAfterItsDeletionIsUploadedAgain) {
  write("keep.md", "k");
  write("away.md", "same bytes");
  scan();
  ASSERT_THAT(engine_->sync_all(), IsOk());
  // Away during one pass (moved out, or on a drive that was unplugged), then back unchanged:
  // same size and modification time, so its row is trusted without a new hash.
  const fs::path outside = scratch_.path() / "away.md";
  fs::rename(root_ / "away.md", outside);
  ASSERT_THAT(engine_->delete_orphaned_remote_files(), IsOk());
  // Makes sure the remote copy is really gone; otherwise the upload checked at the end would prove
  // nothing.
  ASSERT_FALSE(remote_hashes().contains("/away.md"));
  fs::rename(outside, root_ / "away.md");

  ASSERT_THAT(engine_->index_file(root_ / "away.md"), IsOk());
  // Index keys have no leading slash, so away.md here is /away.md on the service. A row still
  // marked synced at this point would keep the unchanged file from being sent again.
  EXPECT_THAT(unsynced_keys(), ElementsAreArray({"away.md"}));
  ASSERT_THAT(engine_->sync_all(), IsOk());

  EXPECT_EQ(remote_hashes()["/away.md"], sha256("same bytes"));
  EXPECT_THAT(unsynced_keys(), IsEmpty());
}

TEST_F(OrphanCleanupTest, ADeletedFileLeavesNoRowForAPassToUpload) {
  write("keep.md", "k");
  write("away.md", "a");
  scan();
  ASSERT_THAT(engine_->sync_all(), IsOk());
  fs::remove(root_ / "away.md");

  ASSERT_THAT(engine_->delete_orphaned_remote_files(), IsOk());

  EXPECT_THAT(unsynced_keys(), IsEmpty());
  // Asks the index itself, since an empty unsynced list would also fit a row that is still there
  // and marked synced.
  auto row = engine_->with_index([](indexer::Indexer& idx) { return idx.get_file("away.md"); });
  ASSERT_THAT(row, IsOk());
  EXPECT_EQ(*row, std::nullopt);
}

TEST_F(OrphanCleanupTest, AFileGoneBeforeItsUploadIsNoFailure) {
  write("keep.md", "k");
  write("gone.md", "g");
  scan();
  // Removed between scan and upload, so the index still lists the file as unsynced when the pass
  // begins.
  fs::remove(root_ / "gone.md");
  logs_.clear();

  auto synced = engine_->sync_all();

  ASSERT_THAT(synced, IsOk());
  EXPECT_EQ(*synced, 1u);
  EXPECT_THAT(logged(Level::Error), IsEmpty());
  EXPECT_THAT(logged(Level::Info), Contains("Not uploading gone.md: the file is gone"));
  // Searches the raw body, so the name fails the test wherever it appears in a batch, not just as
  // an operation's path.
  for (const auto& r : service_.requests("POST", "/api/sync/batch")) {
    EXPECT_EQ(r.body.find("gone.md"), std::string::npos) << r.body;
  }
  EXPECT_THAT(unsynced_keys(), IsEmpty());
  // A skipped file has to be taken off the counters too, or the upload would look unfinished for
  // good.
  EXPECT_EQ(engine_->upload_state().pending.load(), 0u);
  EXPECT_EQ(engine_->upload_state().in_flight.load(), 0u);
}

TEST_F(OrphanCleanupTest, ThePassGoesOnWhenTheFolderIsMissing) {
  write("a.md", "a");
  scan();
  ASSERT_THAT(engine_->sync_all(), IsOk());
  fs::remove_all(root_);
  logs_.clear();

  // The cleanup within the pass fails, but its error becomes a warning and sync_all still returns
  // success.
  ASSERT_THAT(engine_->sync_all(), IsOk());

  EXPECT_THAT(logged(Level::Warn),
              Contains("Failed to clean up orphaned remote files: Project folder " + support::debug_path(root_) +
                       " is missing or unreadable: No such file or directory (os error 2)"));
  EXPECT_EQ(remote_hashes().size(), 1u);
}

// A service whose manifest pages never end: the pass stops asking at the page limit, deletes
// nothing and goes on with the upload.
TEST_F(OrphanCleanupTest, EndlessManifestPagesStopThePassCleanly) {
  write("a.md", "a");
  scan();
  // Armed once more than the limit, here 10001 times for 10000 pages. A client that asked for one
  // page too many would still get an endless page, and the exact count below would show it.
  service_.inject_fault("GET", "/api/sync/manifest", Fault::endless_pages(0), api::client::kMaxManifestPages + 1);
  logs_.clear();

  ASSERT_THAT(engine_->sync_all(), IsOk());

  EXPECT_THAT(logged(Level::Warn),
              Contains("Failed to clean up orphaned remote files: Manifest has more than 10000 pages"));
  EXPECT_EQ(count("GET", "/api/sync/manifest"), api::client::kMaxManifestPages);
  EXPECT_THAT(delete_requests(), IsEmpty());
  // a.md had only been scanned before, so its remote copy comes from this pass, after the failed
  // cleanup.
  EXPECT_EQ(remote_hashes().size(), 1u);
}

// A file the index marks synced but the service does not hold with that content is sent
// again by the same pass; what the service holds as it is is not sent at all.
struct NotHeldCase {
  std::string name;
  // Touches the service alone, so the local index goes on marking both files synced.
  std::function<void(StandIn&)> change;  // what happened on the service after the first pass
  // Must be sorted, as announced_paths sorts its result. Its length is also the count expected
  // from sync_all.
  std::vector<std::string> resent;       // the paths the second pass announces
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NotHeldCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const NotHeldCase& c, std::ostream* os) { *os << c.name; }

class SyncedButNotHeld : public EngineTest, public ::testing::WithParamInterface<NotHeldCase> {
 protected:
  // Flattens the operations of the recorded batch requests into one sorted list, so the result
  // does not depend on how the files were divided into batches or in which order they were sent.
  std::vector<std::string> announced_paths() const {
    std::vector<std::string> paths;
    for (const auto& request : service_.requests("POST", "/api/sync/batch")) {
      const auto body = request.json();
      if (!body) continue;
      for (const auto& op : (*body)["operations"]) paths.push_back(op["path"]);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }
};

TEST_P(SyncedButNotHeld, ThePassSendsItAgain) {
  write("a.md", "alpha");
  write("docs/b.md", "beta");
  scan();
  ASSERT_THAT(engine_->sync_all(), IsOk());
  GetParam().change(service_);
  // Without this the first pass's batch would count as sent again, and nothing_changed would fail.
  service_.clear_requests();

  auto synced = engine_->sync_all();

  ASSERT_THAT(synced, IsOk());
  EXPECT_EQ(*synced, GetParam().resent.size());
  EXPECT_THAT(announced_paths(), ElementsAreArray(GetParam().resent));
  EXPECT_EQ(remote_hashes(),
            (std::map<std::string, std::string>{{"/a.md", sha256("alpha")}, {"/docs/b.md", sha256("beta")}}));
  EXPECT_THAT(unsynced_keys(), IsEmpty());
  EXPECT_EQ(count("POST", "/api/sync/delete"), 0u);
}

// Starting from two synced files, the rows lose none, both or one, and the pass must resend 0, 2
// or 1. The first row guards against the easy wrong answer of sending everything each time.
INSTANTIATE_TEST_SUITE_P(Table, SyncedButNotHeld,
                         ::testing::Values(NotHeldCase{"nothing_changed", [](StandIn&) {}, {}},
                                           NotHeldCase{"service_lost_everything",
                                                       [](StandIn& service) { service.set_files(kEmail, {}); },
                                                       {"/a.md", "/docs/b.md"}},
                                           NotHeldCase{"service_lost_one_file",
                                                       [](StandIn& service) {
                                                         // auto makes a copy, and set_files replaces the
                                                         // whole set, so the file is erased from the copy and
                                                         // the remaining ones are handed back.
                                                         auto files = service.files(kEmail);
                                                         files.erase("/docs/b.md");
                                                         service.set_files(kEmail, std::move(files));
                                                       },
                                                       {"/docs/b.md"}}),
                         [](const auto& info) { return info.param.name; });

// The index is the machine's, not the account's: a second account signed in on the same
// folder gets every file, though the first account's passes marked them all synced.
TEST_F(OrphanCleanupTest, ASecondAccountOnTheSameFolderGetsEveryFile) {
  write("a.md", "alpha");
  write("docs/b.md", "beta");
  scan();
  ASSERT_THAT(engine_->sync_all(), IsOk());
  ASSERT_EQ(remote_hashes().size(), 2u);

  const std::string other = "second@kelvo.test";
  ASSERT_THAT(
      test_support::stored_session(other, service_.create_account(other, "password123")).save(credentials_path_),
      IsOk());
  engine_ = make_engine();
  auto synced = engine_->sync_all();

  ASSERT_THAT(synced, IsOk());
  // Both rows were marked synced by the first account's pass, so a count of 2 shows that the mark
  // alone does not hold a file back.
  EXPECT_EQ(*synced, 2u);
  std::map<std::string, std::string> held;
  for (const auto& [path, file] : service_.files(other)) held[path] = file.sha256;
  EXPECT_EQ(held, (std::map<std::string, std::string>{{"/a.md", sha256("alpha")}, {"/docs/b.md", sha256("beta")}}));
  EXPECT_EQ(remote_hashes().size(), 2u) << "the first account's files were touched";
}

// Deletions the service did not take are owed until an orphan cleanup gets through: one
// that cannot fetch the list keeps them, one that deletes them clears them.
TEST_F(OrphanCleanupTest, FailedDeletionsStayOwedUntilACleanupGetsThrough) {
  write("keep.md", "k");
  write("gone.md", "g");
  write("old/one.md", "1");
  write("old/two.md", "2");
  scan();
  ASSERT_THAT(engine_->sync_all(), IsOk());
  ASSERT_EQ(remote_hashes().size(), 4u);
  fs::remove(root_ / "gone.md");
  fs::remove_all(root_ / "old");
  // Three failures for three deletions: one for gone.md and one for each file that was under old.
  // remove_file still returns success, and the paths are counted as pending instead.
  service_.inject_fault("POST", "/api/sync/delete", Fault::with_status(503, "down", "text/plain"), 3);

  ASSERT_THAT(engine_->remove_file("gone.md"), IsOk());
  ASSERT_THAT(engine_->remove_file("old"), IsOk());
  EXPECT_EQ(engine_->pending_deletions(), 3u);

  service_.inject_fault("GET", "/api/sync/manifest", Fault::with_status(503, "down", "text/plain"));
  ASSERT_THAT(engine_->sync_all(), IsOk());
  EXPECT_EQ(engine_->pending_deletions(), 3u);
  EXPECT_EQ(remote_hashes().size(), 4u);

  // One of the three deletions fails this time: 3 - 2 = 1 is still owed, and 4 - 2 = 2 files
  // remain, the failed one and keep.md.
  service_.inject_fault("POST", "/api/sync/delete", Fault::with_status(503, "down", "text/plain"));
  ASSERT_THAT(engine_->sync_all(), IsOk());
  EXPECT_EQ(engine_->pending_deletions(), 1u);
  EXPECT_EQ(remote_hashes().size(), 2u);

  ASSERT_THAT(engine_->sync_all(), IsOk());
  EXPECT_EQ(engine_->pending_deletions(), 0u);
  EXPECT_EQ(remote_hashes(), (std::map<std::string, std::string>{{"/keep.md", sha256("k")}}));
}

// A cleanup that cannot fetch the list owes the whole comparison, also when no deletion was
// known to be owed (files deleted while nothing watched, whose rows the start's scan
// dropped): the count stays above 0 until a cleanup gets through.
TEST_F(OrphanCleanupTest, AFailedCleanupOwesItsWholeComparison) {
  write("keep.md", "k");
  write("gone.md", "g");
  scan();
  ASSERT_THAT(engine_->sync_all(), IsOk());
  fs::remove(root_ / "gone.md");
  scan();
  ASSERT_FALSE(engine_->comparison_owed());

  service_.inject_fault("GET", "/api/sync/manifest", Fault::with_status(503, "down", "text/plain"));
  ASSERT_THAT(engine_->sync_all(), IsOk());
  EXPECT_TRUE(engine_->comparison_owed());
  EXPECT_EQ(remote_hashes().size(), 2u);

  // With the row of gone.md dropped, comparing the service's list with the folder is the one way
  // left to find it. This pass gets the list, deletes the file and clears the debt.
  ASSERT_THAT(engine_->sync_all(), IsOk());
  EXPECT_FALSE(engine_->comparison_owed());
  EXPECT_EQ(remote_hashes(), (std::map<std::string, std::string>{{"/keep.md", sha256("k")}}));
}

// A folder link whose target is away (an unplugged drive, an unmounted share) deletes
// nothing, and a scan meanwhile keeps its rows; the comparison stays owed. Once the link
// leads to a folder again the cleanup indexes that folder, so the pass sends what changed
// while it was away and deletes what went.
TEST_F(OrphanCleanupTest, AFolderLinkAwayDeletesNothingAndItsFilesAreCheckedWhenItIsBack) {
  const fs::path target = scratch_.path() / "drive" / "docs";
  const fs::path away = scratch_.path() / "drive" / "away";
  write("index.md", "home");
  for (const char* name : {"faq.md", "guide.md", "old.md"}) {
    fs::create_directories(target);
    // The content of each file is its own name, so sha256("guide.md") below is the hash of an
    // untouched file.
    std::ofstream(target / name) << name;
  }
  fs::create_directory_symlink(target, root_ / "docs");
  scan();
  ASSERT_THAT(engine_->sync_all(), IsOk());
  ASSERT_EQ(remote_hashes().size(), 4u);

  fs::rename(target, away);
  ASSERT_THAT(engine_->sync_all(), IsOk());
  EXPECT_THAT(delete_requests(), IsEmpty());
  EXPECT_EQ(remote_hashes().size(), 4u);
  EXPECT_TRUE(engine_->comparison_owed());
  scan();
  // index.md and the three files behind the link. Their rows must outlast a scan that cannot reach
  // them.
  EXPECT_EQ(rows().size(), 4u);

  std::ofstream(away / "faq.md", std::ios::trunc) << "faq, edited while away";
  fs::remove(away / "old.md");
  fs::rename(away, target);
  // No scan is called after the folder returns, so the pass itself has to notice the edited faq.md
  // and the missing old.md, and leave guide.md in place.
  ASSERT_THAT(engine_->sync_all(), IsOk());

  EXPECT_EQ(remote_hashes(), (std::map<std::string, std::string>{{"/docs/faq.md", sha256("faq, edited while away")},
                                                                 {"/docs/guide.md", sha256("guide.md")},
                                                                 {"/index.md", sha256("home")}}));
  EXPECT_FALSE(engine_->comparison_owed());
  EXPECT_THAT(unsynced_keys(), IsEmpty());
}

}  // namespace
}  // namespace kelvo_client::syncer::testing
