// The sync pass against the stand-in: what reaches the service, batching and its log lines,
// the upload counters, and faults per route that a later pass recovers from.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>

#include "engine_fixture.h"
#include "support/testing.h"

namespace kelvo_client::syncer::testing {
namespace {

using ::kelvo_client::support::testing::PrintTo;

using support::testing::HasMessage;
using support::testing::IsOk;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class SyncPassTest : public EngineTest {
 protected:
  // A stored document with content of its own. Set as a local edit, it gives a pass something to
  // push, so that the structure's PUT takes place.
  static structure::ProjectStructure doc_with_pattern() {
    structure::ProjectStructure doc;
    doc.add_ignore_pattern("*.draft.md");
    return doc;
  }

  // The number of operations of each batch request, in order.
  std::vector<std::size_t> batch_request_sizes() const {
    std::vector<std::size_t> sizes;
    for (const auto& request : service_.requests("POST", "/api/sync/batch")) {
      auto body = request.json();
      // A body that cannot be read counts as 0 instead of being skipped, so the sizes keep their
      // positions and the comparison fails visibly.
      sizes.push_back(body ? (*body)["operations"].size() : 0);
    }
    return sizes;
  }

  // Every row marked synced is held by the service with exactly the row's hash.
  void expect_synced_rows_are_on_service() {
    const auto remote = remote_hashes();
    for (const auto& row : rows()) {
      if (!row.synced) continue;
      auto it = remote.find("/" + row.relative_path);
      ASSERT_NE(it, remote.end()) << row.relative_path << " is marked synced but not on the service";
      EXPECT_EQ(it->second, row.sha256_hash) << row.relative_path;
    }
  }

  // The pass moves each file from pending to in flight and then out. Both counters must be back at
  // zero however the pass ends, or the upload state would show work that no longer exists.
  void expect_counters_idle() {
    EXPECT_EQ(engine_->upload_state().pending.load(), 0u);
    EXPECT_EQ(engine_->upload_state().in_flight.load(), 0u);
  }
};

TEST_F(SyncPassTest, FirstPassUploadsExactlyTheVisibleFilesAndSecondSendsNothing) {
  write("About.md", "# About us\n");
  write("docs/Guide.MD", "guide");
  write("docs/sub/Deep Notes.txt", "deep");
  // The length is given because the text holds a NUL byte; built from the pointer alone, the
  // string would end after "PNG". It also checks that binary content is hashed and sent whole.
  write("img/Logo.PNG", std::string("\x89PNG\0\x01", 6));
  write(".env", "SECRET=1");
  write(".hidden/inside.txt", "hidden");
  write("docs/.draft.md", "draft");
  scan();

  auto first = engine_->sync_all();
  ASSERT_THAT(first, IsOk());
  // Seven files are written and four count. A dot at the start of the name or of a folder on the
  // path hides a file, which rules out .env, .hidden/inside.txt and docs/.draft.md.
  EXPECT_EQ(*first, 4u);
  EXPECT_EQ(remote_hashes(), (std::map<std::string, std::string>{
                                 {"/about.md", sha256("# About us\n")},
                                 {"/docs/guide.md", sha256("guide")},
                                 {"/docs/sub/deep notes.txt", sha256("deep")},
                                 {"/img/logo.png", sha256(std::string("\x89PNG\0\x01", 6))},
                             }));
  EXPECT_THAT(unsynced_keys(), IsEmpty());
  EXPECT_EQ(rows().size(), 4u);
  expect_counters_idle();

  // Log and journal are emptied so that the checks below see the second pass alone; otherwise the
  // first pass's "Syncing" line would fail them.
  logs_.clear();
  service_.clear_requests();
  auto second = engine_->sync_all();
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(*second, 0u);
  EXPECT_EQ(count("POST", "/api/sync/batch"), 0u);
  EXPECT_THAT(logged(Level::Debug), Contains("No files to sync"));
  EXPECT_THAT(logged(Level::Info), Not(Contains(HasSubstr("Syncing"))));
  expect_counters_idle();
}

TEST_F(SyncPassTest, SevenFilesGoAsRequestsOfFourAndThreeWithTheProgressLines) {
  // Seven files of 1024 bytes are 7168 bytes, about 0.0068 MB, which the progress line rounds to
  // 0.01.
  for (int i = 0; i < 7; ++i) write("f" + std::to_string(i) + ".txt", std::string(1024, static_cast<char>('a' + i)));
  scan();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  on_request([&](std::string_view method, std::string_view path) {
    if (method == "POST" && path == "/api/sync/batch") {
      // Read while the request is open, which is the one moment the split can be seen. The first
      // request has 4 in flight and 7 - 4 = 3 pending; at the second, the first four are gone and
      // the last 3 are in flight.
      seen.emplace_back(engine_->upload_state().pending.load(), engine_->upload_state().in_flight.load());
    }
  });

  auto synced = engine_->sync_all();

  ASSERT_THAT(synced, IsOk());
  EXPECT_EQ(*synced, 7u);
  EXPECT_EQ(batch_request_sizes(), (std::vector<std::size_t>{4, 3}));
  EXPECT_THAT(
      seen, ElementsAre(std::pair<std::uint64_t, std::uint64_t>{3, 4}, std::pair<std::uint64_t, std::uint64_t>{0, 3}));
  const auto info = logged(Level::Info);
  EXPECT_THAT(info, Contains("Syncing 7 files"));
  // A batch in the log is not a request: these seven files are one batch by the size and count
  // limits, and that batch is sent as requests of four and three.
  EXPECT_THAT(info, Contains("Split 7 files into 1 batch(es) based on size/count limits"));
  EXPECT_THAT(info, Contains("Processing batch 1/1: 7 files, 0.01 MB"));
  EXPECT_THAT(info, Contains("Synced 7/7 files"));
  EXPECT_THAT(logged(Level::Debug), Contains("Upload state: 7 pending, 0 in-flight"));
  expect_counters_idle();
}

TEST_F(SyncPassTest, TwoHundredFiftyFilesMakeThreeBatchesOfRequests) {
  for (int i = 0; i < 250; ++i) write("n/" + std::to_string(i) + ".md", std::to_string(i));
  scan();

  auto synced = engine_->sync_all();

  ASSERT_THAT(synced, IsOk());
  EXPECT_EQ(*synced, 250u);
  const auto sizes = batch_request_sizes();
  // 250 files make batches of 100, 100 and 50. In requests of four that is 25, 25 and 13, or 63 in
  // all. Requests do not reach across batches: the 25th holds a full 4, and the last holds 50 - 12
  // * 4 = 2.
  ASSERT_EQ(sizes.size(), 25u + 25u + 13u);
  EXPECT_EQ(sizes[24], 4u);
  EXPECT_EQ(sizes.back(), 2u);
  const auto info = logged(Level::Info);
  EXPECT_THAT(info, Contains("Split 250 files into 3 batch(es) based on size/count limits"));
  EXPECT_THAT(info, Contains("Processing batch 3/3: 50 files, 0.00 MB"));
  EXPECT_EQ(remote_hashes().size(), 250u);
}

// ---- faults per route -----------------------------------------------------------------

struct FaultCase {
  std::string name;
  std::string method;
  std::string path;
  Fault fault;
  // How many matching requests meet the fault before the route behaves normally again.
  std::size_t fault_count;
  std::uint64_t synced_first;  // of the six files
  std::string failure;         // start of each "Failed to sync" message; empty: none
  std::string warning;         // a warn line of the pass that must appear; empty: none
};

class SyncPassFaults : public SyncPassTest, public ::testing::WithParamInterface<FaultCase> {};

// Two promises are checked for each fault: after the broken pass, the rows marked synced are truly
// on the service, and the next pass sends just the rest. With batch_500, for example, 2 go up
// first and 4 follow.
TEST_P(SyncPassFaults, NothingIsLostAndALaterPassConverges) {
  const FaultCase& c = GetParam();
  std::map<std::string, std::string> want;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "page" + std::to_string(i) + ".md";
    write(name, "content " + std::to_string(i));
    want["/" + name] = sha256("content " + std::to_string(i));
  }
  scan();
  service_.inject_fault(c.method, c.path, c.fault, c.fault_count);

  auto first = engine_->sync_all();

  // Failures of single files do not make the pass fail. A caller learns of them from the count and
  // the log, not from the returned status.
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(*first, c.synced_first);
  expect_counters_idle();
  expect_synced_rows_are_on_service();
  const auto errors = logged(Level::Error);
  // The trailing space and the wording matter: "Failed to sync " is logged once per file by the
  // pass, while the upload step has its own "Failed to upload" line, which must not be counted as
  // well.
  const auto failed = std::count_if(errors.begin(), errors.end(),
                                    [](const std::string& m) { return m.starts_with("Failed to sync "); });
  EXPECT_EQ(static_cast<std::uint64_t>(failed), 6 - c.synced_first);
  if (!c.failure.empty()) {
    // Both conditions must hold for the same line, so a file name in one message and the reason in
    // another do not satisfy it.
    EXPECT_THAT(errors, Contains(AllOf(StartsWith("Failed to sync page"), HasSubstr(".md: " + c.failure))));
  }
  if (!c.warning.empty()) {
    EXPECT_THAT(logged(Level::Warn), Contains(StartsWith(c.warning)));
  }

  // Takes away whatever the first pass left unused, so the second pass meets a healthy service.
  service_.clear_faults();
  auto second = engine_->sync_all();
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(*second, 6 - c.synced_first);
  EXPECT_EQ(remote_hashes(), want);
  EXPECT_THAT(unsynced_keys(), IsEmpty());
}

// Six files go as requests of four and two. A fault on the first request costs four files, which
// leaves 2; a 503 on both leaves 0. A fault on one PUT costs one file, which leaves 5. The
// structure and manifest steps are separate from the upload, so their failures are warnings and
// all six go up.
INSTANTIATE_TEST_SUITE_P(
    Routes, SyncPassFaults,
    ::testing::Values(
        FaultCase{"batch_500", "POST", "/api/sync/batch", Fault::with_status(500, "boom", "text/plain"), 1, 2,
                  "Batch request failed: Request failed: 500 Internal Server Error - boom", ""},
        // A dropped reused connection is retried once by the HTTP layer; both attempts drop.
        FaultCase{"batch_dropped", "POST", "/api/sync/batch", Fault::dropped(), 2, 2,
                  "Batch request failed: error sending request", ""},
        FaultCase{"batch_unsuccessful", "POST", "/api/sync/batch", Fault::unsuccessful("quota exceeded"), 1, 2,
                  "Batch request failed: API error: quota exceeded", ""},
        FaultCase{"batch_malformed", "POST", "/api/sync/batch", Fault::malformed(), 1, 2,
                  "Batch request failed: error decoding response body", ""},
        FaultCase{"batch_5xx_every_time", "POST", "/api/sync/batch", Fault::with_status(503, "", "text/plain"), 2, 0,
                  "Batch request failed: Request failed: 503 Service Unavailable - ", ""},
        FaultCase{"upload_refused", "PUT", "/upload/*", Fault::with_status(403, "Request has expired", "text/plain"), 1,
                  5, "File upload failed: 403 Forbidden - Request has expired", ""},
        FaultCase{"upload_dropped", "PUT", "/upload/*", Fault::dropped(), 1, 5, "error sending request", ""},
        FaultCase{"structure_fetch_500", "GET", "/api/sync/project-structure",
                  Fault::with_status(500, "down", "text/plain"), 1, 6, "",
                  "Failed to fetch project structure from server: Request failed: 500 Internal Server Error - down"},
        FaultCase{"manifest_500", "GET", "/api/sync/manifest", Fault::with_status(500, "down", "text/plain"), 1, 6, "",
                  "Failed to clean up orphaned remote files: Request failed: 500 Internal Server Error - down"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SyncPassTest, ARefreshCuresA401AndEverythingGoesUp) {
  write("a.md", "a");
  write("b.md", "b");
  scan();
  // Only the access tokens expire, so the refresh still works. The pass must renew and repeat by
  // itself, with no file failing on the way.
  service_.expire_access_tokens(kEmail);

  auto synced = engine_->sync_all();

  ASSERT_THAT(synced, IsOk());
  EXPECT_EQ(*synced, 2u);
  EXPECT_EQ(remote_hashes().size(), 2u);
}

// Even an ended session is not returned as an error by the whole pass, though the structure step
// on its own returns one. The steps log it and go on, the count is 0, and the rows stay unsynced,
// ready for the pass after the next sign-in.
TEST_F(SyncPassTest, ARefusedRefreshFailsEveryStepAndMarksNothing) {
  write("a.md", "a");
  write("b.md", "b");
  scan();
  service_.expire_access_tokens(kEmail);
  service_.expire_refresh_tokens(kEmail);

  auto synced = engine_->sync_all();

  ASSERT_THAT(synced, IsOk());
  EXPECT_EQ(*synced, 0u);
  EXPECT_THAT(logged(Level::Warn),
              Contains("Failed to sync project structure: Session expired. Please run `kelvo login` again."));
  // The upload reports "Not authenticated" where the structure step reports the expired session,
  // so the texts of the two steps are not interchangeable.
  EXPECT_THAT(logged(Level::Error), Contains("Failed to sync a.md: Batch request failed: Not authenticated"));
  EXPECT_THAT(unsynced_keys(), ElementsAre("a.md", "b.md"));
  EXPECT_THAT(remote_hashes(), IsEmpty());
  expect_counters_idle();
}

// A file that is no longer a readable regular file when its bytes are sent fails alone, and
// the pass goes on (a named pipe must not block the open for ever). A file that is gone
// altogether is no failure (orphans_test: AFileGoneBeforeItsUploadIsNoFailure).
struct GoneCase {
  std::string name;
  // Runs after the scan, so the index still describes the regular file when the pass comes to read
  // it.
  std::function<void(const fs::path&)> replace;
};

class SyncPassGoneFile : public SyncPassTest, public ::testing::WithParamInterface<GoneCase> {};

// The unreadable file shares its request with keep.md. Its failure must stay with it: the count is
// 1, keep.md arrives, and gone.md stays unsynced for a later pass.
TEST_P(SyncPassGoneFile, FailsAloneAndStaysUnsynced) {
  const GoneCase& c = GetParam();
  write("keep.md", "keep");
  write("gone.md", "gone");
  scan();
  c.replace(root_ / "gone.md");

  auto synced = engine_->sync_all();

  ASSERT_THAT(synced, IsOk());
  EXPECT_EQ(*synced, 1u);
  EXPECT_THAT(logged(Level::Error),
              Contains("Failed to sync gone.md: Failed to read file " + support::debug_path(root_ / "gone.md")));
  EXPECT_THAT(unsynced_keys(), ElementsAre("gone.md"));
  EXPECT_TRUE(remote_hashes().contains("/keep.md"));
}

INSTANTIATE_TEST_SUITE_P(Table, SyncPassGoneFile,
                         ::testing::Values(GoneCase{"named_pipe",
                                                    [](const fs::path& p) {
                                                      // mkfifo refuses a path that already exists, so the
                                                      // regular file has to go first.
                                                      fs::remove(p);
                                                      ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
                                                    }}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SyncPassTest, AnUnreadableFileNeitherStopsTheScanNorIsUploaded) {
  write("a.md", "a");
  write("z.md", "z");
  // A regular file the system refuses to read, whoever asks (EIO on its first page).
  fs::create_symlink("/proc/self/mem", root_ / "m.md");

  // Calls the engine directly because the result itself matters here: one file that cannot be
  // hashed must not turn the whole scan into a failure.
  auto scanned = engine_->full_scan();
  ASSERT_THAT(scanned, IsOk());
  auto synced = engine_->sync_all();

  ASSERT_THAT(synced, IsOk());
  EXPECT_EQ(*synced, 2u);
  EXPECT_THAT(logged(Level::Error), IsEmpty());
  std::vector<std::string> announced;
  for (const auto& request : service_.requests("POST", "/api/sync/batch")) {
    const auto body = request.json();
    ASSERT_TRUE(body.has_value());
    for (const auto& op : (*body)["operations"]) announced.push_back(op["path"].get<std::string>());
  }
  // The paths are gathered from the batch requests and sorted, so the check does not depend on how
  // the files were grouped or ordered. m.md must be absent because it never got a row with a hash
  // to announce.
  std::sort(announced.begin(), announced.end());
  EXPECT_THAT(announced, ElementsAre("/a.md", "/z.md"));
  EXPECT_THAT(unsynced_keys(), IsEmpty());
}

TEST_F(SyncPassTest, AFileChangedSinceIndexingIsNotStoredUnderTheAnnouncedHash) {
  write("post.md", "first draft");
  scan();
  const std::string announced = sha256("first draft");
  // The row still holds the hash of "first draft", and that is what the batch announces. Sending
  // the new bytes under it would leave the service with content that does not match its hash, so
  // the upload has to compare the two before sending.
  write("post.md", "second, longer draft");

  auto synced = engine_->sync_all();

  ASSERT_THAT(synced, IsOk());
  EXPECT_EQ(*synced, 0u);
  EXPECT_THAT(logged(Level::Error), Contains(StartsWith("Failed to sync post.md: File changed since it was indexed")));
  EXPECT_THAT(unsynced_keys(), ElementsAre("post.md"));
  EXPECT_FALSE(remote_hashes().contains("/post.md"));

  scan();
  auto again = engine_->sync_all();
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*again, 1u);
  EXPECT_EQ(remote_hashes().at("/post.md"), sha256("second, longer draft"));
}

// Marking must depend on the hash that was sent, not just on the path. By the time the answer
// arrives, the row describes the new text; an unconditional mark would call that text synced while
// the service holds "old text", and it would not be sent until the next edit.
TEST_F(SyncPassTest, AReindexDuringTheUploadKeepsTheRowUnsynced) {
  write("post.md", "old text");
  scan();
  on_request([&](std::string_view method, std::string_view path) {
    if (method != "PUT" || !path.starts_with("/upload/")) return;
    // The bytes are on the service; the file changes and a command re-indexes it before
    // the engine gets the answer.
    write("post.md", "new text, not yet sent");
    // A second connection to the same database, used while the engine is in the middle of its
    // pass, as a separate command would do.
    indexer::Indexer other = open_index();
    auto entry = other.index_file(root_ / "post.md");
    EXPECT_TRUE(entry.has_value());
  });

  auto synced = engine_->sync_all();

  ASSERT_THAT(synced, IsOk());
  // The old bytes did arrive, yet the file is not counted: the count is of rows marked synced, not
  // of transfers that ended well.
  EXPECT_EQ(*synced, 0u);
  EXPECT_THAT(logged(Level::Info), Contains("Not marking post.md synced: it changed while it was uploaded"));
  EXPECT_THAT(unsynced_keys(), ElementsAre("post.md"));

  on_request(nullptr);
  auto again = engine_->sync_all();
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*again, 1u);
  EXPECT_EQ(remote_hashes().at("/post.md"), sha256("new text, not yet sent"));
}

TEST_F(SyncPassTest, TheIndexStaysFreeWhileThePassWaitsForTheService) {
  write("a.md", "a");
  scan();
  // From here on, each preparation gives one step work: a remote file with no local partner for
  // the delete, a local structure for the PUT, and a dirty page for the site route. Without them
  // those requests would not be made and the hook would not be tried inside them.
  put_remote("/orphan.md", "o");
  ASSERT_TRUE(open_index().set_structure(doc_with_pattern()).has_value());
  ASSERT_THAT(open_index().set_html_cache("site", "index.html", "<p>i</p>", true), IsOk());
  std::set<std::string> seen;
  on_request([&](std::string_view method, std::string_view path) {
    // The poll loop reads the stored structure while the pass is inside a request; a lock
    // held across the request would hang here.
    auto structure = engine_->get_structure();
    EXPECT_TRUE(structure.has_value());
    // Upload addresses differ from run to run, so they are cut to their common start. The
    // comparison below then proves that the hook ran inside each kind of request.
    seen.insert(std::string(method) + " " + std::string(path.starts_with("/upload/") ? "/upload/" : path));
  });

  ASSERT_THAT(engine_->sync_all(), IsOk());

  EXPECT_EQ(seen, (std::set<std::string>{"GET /api/sync/project-structure", "PUT /api/sync/project-structure",
                                         "GET /api/sync/manifest", "POST /api/sync/delete", "POST /api/sync/batch",
                                         "PUT /upload/", "POST /api/sync/site-page"}));
}

// Holds the index file's write lock from a connection of its own, as another process could.
class WriteLock {
 public:
  // EXCLUSIVE takes the lock at once, where a plain BEGIN would wait for the first write. The
  // checks are EXPECTs because a constructor cannot use the ASSERT forms, which return from the
  // function.
  explicit WriteLock(const fs::path& db) {
    EXPECT_EQ(sqlite3_open(db.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~WriteLock() {
    // The transaction ends before the connection closes, so the index is free as soon as the
    // object is gone.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  // A copy would roll back and close the same connection a second time.
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  sqlite3* db_ = nullptr;
};

TEST_F(SyncPassTest, AFailureToMarkEndsThePassAndGivesTheCountersBack) {
  for (int i = 0; i < 10; ++i) write("f" + std::to_string(i) + ".md", std::to_string(i));
  scan();
  ASSERT_THAT(open_index().set_html_cache("pages", "p.html", "<p>dirty</p>", true), IsOk());
  std::unique_ptr<WriteLock> lock;
  on_request([&](std::string_view method, std::string_view path) {
    // The lock is taken during the first upload, after the engine has read its list of files and
    // before it can mark a row. The check for an existing lock matters because later uploads of
    // the same group also come here, and a second exclusive lock would fail.
    if (method == "PUT" && path.starts_with("/upload/") && !lock) lock = std::make_unique<WriteLock>(db_path_);
  });

  auto synced = engine_->sync_all();

  // A failure of the index, unlike that of a file or a request, is returned by the pass. Going on
  // would be pointless, as no further row could be marked either.
  EXPECT_THAT(synced, HasMessage("database is locked"));
  expect_counters_idle();
  EXPECT_THAT(logged(Level::Info), Not(Contains(StartsWith("Synced "))));
  EXPECT_EQ(count("POST", "/api/sync/html-page"), 0u) << "no page upload after an index failure";
  // Ten files would need three requests (4, 4 and 2). One shows that the pass stopped after the
  // group whose rows could not be marked.
  EXPECT_EQ(count("POST", "/api/sync/batch"), 1u) << "no later group";
  // Released before the index is read again; the next line would otherwise run into the same lock.
  lock.reset();
  EXPECT_EQ(unsynced_keys().size(), 10u);

  on_request(nullptr);
  auto again = engine_->sync_all();
  ASSERT_THAT(again, IsOk());
  // All ten count again, although some bytes had already arrived: the service answers "unchanged"
  // for those, and they are marked without a new transfer.
  EXPECT_EQ(*again, 10u);
}

TEST_F(SyncPassTest, AnUnchangedFileOnTheServiceIsMarkedWithoutTransfer) {
  write("same.md", "same");
  put_remote("/same.md", "same");
  scan();

  auto synced = engine_->sync_all();

  ASSERT_THAT(synced, IsOk());
  // An unchanged file counts as synced just like an uploaded one, so the number returned is not
  // the number of transfers.
  EXPECT_EQ(*synced, 1u);
  EXPECT_THAT(service_.requests(), Not(Contains(::testing::Field(&kelvo::standin::RecordedRequest::method, "PUT"))));
  EXPECT_THAT(logged(Level::Debug), Contains("File unchanged on server: same.md"));
  EXPECT_THAT(unsynced_keys(), IsEmpty());
}

// ---- files the service refuses --------------------------------------------------------

// The service refuses big.md one way, for as long as the test says. A refusal of the file
// itself keeps it out of later passes until its content changes; anything else is tried
// again by the next pass.
struct RefusalCase {
  std::string name;
  std::function<void(StandIn&)> refuse;
  std::string failure;                // the "Failed to sync big.md: {}" text
  // When empty, the refusal is a passing one: nothing is recorded, and the next pass offers the
  // file again.
  std::optional<std::string> reason;  // recorded when refused for good
};

// Without this, GoogleTest would print the raw bytes of the struct, which say nothing in a failure
// message.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class SyncPassRefusals : public SyncPassTest, public ::testing::WithParamInterface<RefusalCase> {
 protected:
  // Service paths announced by the batch requests since the journal was cleared.
  std::vector<std::string> announced() const {
    std::vector<std::string> paths;
    for (const auto& request : service_.requests("POST", "/api/sync/batch")) {
      auto body = request.json();
      // An unreadable body is skipped, so it would look like a request that announced nothing.
      if (!body) continue;
      for (const auto& op : (*body)["operations"]) paths.push_back(op["path"].get<std::string>());
    }
    return paths;
  }
};

// The failure and the recorded reason share one text, for 413 "File upload failed: 413 Payload Too
// Large - refused". The lambda copies the status because the case outlives this call.
RefusalCase upload_refused(std::string name, int status, const char* reason_phrase, bool for_good) {
  const std::string text = "File upload failed: " + std::to_string(status) + " " + reason_phrase + " - refused";
  return RefusalCase{std::move(name),
                     [status](StandIn& service) { service.refuse_path_uploads("/big.md", status, "refused"); }, text,
                     for_good ? std::optional<std::string>(text) : std::nullopt};
}

TEST_P(SyncPassRefusals, AFileRefusedForGoodWaitsForItsNextChange) {
  const RefusalCase& c = GetParam();
  write("a.md", "a");
  write("big.md", "big");
  scan();
  c.refuse(service_);

  auto first = engine_->sync_all();

  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(*first, 1u);
  EXPECT_THAT(logged(Level::Error), Contains("Failed to sync big.md: " + c.failure));
  auto refused = open_index().get_refused();
  ASSERT_THAT(refused, IsOk());
  // Built for the passing cases too, with an empty reason, but compared only when there is one.
  const std::string warning =
      "The service refused big.md: " + c.reason.value_or("") + ". It is sent again once it changes";
  if (c.reason) {
    ASSERT_EQ(refused->size(), 1u);
    EXPECT_EQ((*refused)[0].relative_path, "big.md");
    // The record keeps the hash of the refused content. That is what later tells a mere touch of
    // the file from a real change.
    EXPECT_EQ((*refused)[0].sha256_hash, sha256("big"));
    EXPECT_EQ((*refused)[0].reason, *c.reason);
    EXPECT_THAT(logged(Level::Warn), Contains(warning));
  } else {
    EXPECT_THAT(*refused, IsEmpty());
    EXPECT_THAT(logged(Level::Warn), Not(Contains(StartsWith("The service refused"))));
  }

  // The service would take it now: only a pass that offers it again sends it.
  service_.clear_batch_failures();
  // Both ways of refusing are lifted, since the cases use different ones. The journal is emptied
  // as well, so announced() starts with the second pass.
  service_.clear_faults();
  service_.clear_requests();
  auto second = engine_->sync_all();
  ASSERT_THAT(second, IsOk());
  // a.md is already synced, so the second pass has big.md at most: 1 when it is offered again, 0
  // when it is held back.
  EXPECT_EQ(*second, c.reason ? 0u : 1u);
  EXPECT_THAT(announced(), c.reason ? std::vector<std::string>{} : std::vector<std::string>{"/big.md"});
  expect_counters_idle();
  if (!c.reason) return;
  // Held back is not the same as synced: the row still counts as unsynced, it is just left out of
  // the batch.
  EXPECT_THAT(unsynced_keys(), ElementsAre("big.md"));

  // A touch that keeps the content changes nothing; a new content is sent at once.
  write("big.md", "big");
  ASSERT_THAT(engine_->index_file(root_ / "big.md"), IsOk());
  ASSERT_THAT(engine_->sync_all(), IsOk());
  EXPECT_THAT(announced(), IsEmpty());
  write("big.md", "smaller");
  ASSERT_THAT(engine_->index_file(root_ / "big.md"), IsOk());
  auto third = engine_->sync_all();
  ASSERT_THAT(third, IsOk());
  EXPECT_EQ(*third, 1u);
  EXPECT_EQ(remote_hashes().at("/big.md"), sha256("smaller"));
  // A successful upload must also leave no refusal behind, or the old record would linger beside a
  // synced row.
  EXPECT_THAT(*open_index().get_refused(), IsEmpty());
  EXPECT_THAT(unsynced_keys(), IsEmpty());
}

// 400, 413 and 415 speak about the file itself, and so does an error result in the batch reply;
// repeating those without a change is useless. The other codes may pass without any change to the
// file. For the batch error, the recorded reason leaves out the "Server error: " prefix that the
// log line has.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SyncPassRefusals,
    ::testing::Values(RefusalCase{"batch_error",
                                  [](StandIn& service) { service.fail_batch_path("/big.md", "File type not allowed"); },
                                  "Server error: File type not allowed", "File type not allowed"},
                      upload_refused("upload_400", 400, "Bad Request", true),
                      upload_refused("upload_413", 413, "Payload Too Large", true),
                      upload_refused("upload_415", 415, "Unsupported Media Type", true),
                      // The session, an expired or used address, or a passing state of the service.
                      upload_refused("upload_401", 401, "Unauthorized", false),
                      upload_refused("upload_403", 403, "Forbidden", false),
                      upload_refused("upload_404", 404, "Not Found", false),
                      upload_refused("upload_408", 408, "Request Timeout", false),
                      upload_refused("upload_429", 429, "Too Many Requests", false),
                      upload_refused("upload_503", 503, "Service Unavailable", false)),
    [](const auto& info) { return info.param.name; });

// A refusal of a whole batch request is not one of its files': none is held back.
TEST_F(SyncPassTest, ARefusedBatchRequestHoldsNoFileBack) {
  write("a.md", "a");
  write("b.md", "b");
  scan();
  // The same status, 400, would hold a file back if it answered that file's own upload. Here it
  // answers the list as a whole and does not say which file is at fault, so the second pass offers
  // both.
  service_.inject_fault("POST", "/api/sync/batch", Fault::with_status(400, "bad", "text/plain"));

  auto first = engine_->sync_all();

  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(*first, 0u);
  EXPECT_THAT(*open_index().get_refused(), IsEmpty());
  auto second = engine_->sync_all();
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(*second, 2u);
}

// A file rewritten without a watcher event (missed, or none yet) no longer matches its row:
// its upload fails, and the pass hashes it again so the next one sends what is on disk, also
// when the rewrite kept its size and modification time.
struct UnseenRewriteCase {
  std::string name;
  // Whether the rewrite also puts the old modification time back, which leaves the content as the
  // sole difference.
  bool same_mtime;
};

void PrintTo(const UnseenRewriteCase& c, std::ostream* os) { *os << c.name; }

class UnseenRewrite : public SyncPassTest, public ::testing::WithParamInterface<UnseenRewriteCase> {};

TEST_P(UnseenRewrite, TheNextPassSendsWhatIsOnDisk) {
  write("a.md", "first");
  const fs::path file = root_ / "a.md";
  // An hour in the past, so that an ordinary rewrite is sure to get another time, even on a file
  // system with coarse time stamps.
  const auto indexed_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(file, indexed_time);
  scan();
  // "first" and "fresh" are both five bytes long. With the time restored as well, a check of size
  // and time would find nothing changed, so the pass has to read and hash the file again after the
  // failed upload.
  write("a.md", "fresh");
  if (GetParam().same_mtime) fs::last_write_time(file, indexed_time);

  auto first = engine_->sync_all();
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(*first, 0u);
  EXPECT_THAT(logged(Level::Error), Contains(StartsWith("Failed to sync a.md: File changed since it was indexed")));

  // There is no scan between the two passes. The second can send "fresh" only because the first
  // one updated the row after its upload failed.
  auto second = engine_->sync_all();
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(*second, 1u);
  EXPECT_EQ(remote_hashes(), (std::map<std::string, std::string>{{"/a.md", sha256("fresh")}}));
  EXPECT_THAT(unsynced_keys(), IsEmpty());
  // The row must carry the new hash as well; a mark on the old hash would pass the checks on the
  // service alone.
  expect_synced_rows_are_on_service();
}

INSTANTIATE_TEST_SUITE_P(Table, UnseenRewrite,
                         ::testing::Values(UnseenRewriteCase{"new_mtime", false},
                                           UnseenRewriteCase{"same_size_and_mtime", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelvo_client::syncer::testing
