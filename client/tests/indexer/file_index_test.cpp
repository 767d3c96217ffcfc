// The file index: hashing, indexing one file with its change detection, the walk and the
// full scan with its removal of stale rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "indexer/indexer.h"
#include "path_utils/path_utils.h"
#include "support/log.h"
#include "support/testing.h"
#include "test_util.h"

namespace kelvo_client::indexer::testing {
namespace {

using ::kelvo_client::support::testing::PrintTo;

using support::log::CaptureLogs;
using support::log::Level;
using support::testing::HasFullMessage;
using support::testing::IsOk;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Writes files with chosen modification times under a temporary root, indexes them against a clock
// the tests move by hand, and compares the returned entries, the stored rows and the log lines.
// The database lies beside the root, so it outlives the root's removal and can be opened by
// several Indexers in turn or at once. A file dated kNow - 10 is old enough when hashed for its
// hash to be reused later, while one dated kNow is not. Log capture starts just before the call
// under test, because many checks compare the whole list of messages. Later tests go from a key
// back to the file on disk, and follow files the service has refused.
constexpr const char* kAbcHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// The contents "abc" and "abd" have the same length, so swapping one for the other changes the
// hash but leaves the size at 3.
constexpr const char* kAbdHash = "a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9";
constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Sorted because a folder's listing order is up to the file system. A test that cares about the
// order of the entries must collect the paths itself, as ReadsOfTheFilesTable does.
std::vector<std::string> keys(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const FileEntry& e : entries) out.push_back(e.relative_path);
  std::sort(out.begin(), out.end());
  return out;
}

// ---- hashing ----

class Sha256 : public IndexFixture {};

// The last content takes 122 full reads of 8192 bytes, 999,424 in all, and then a short one of
// 576. A hash that dropped the short read, or took in the whole buffer for it, would differ.
TEST_F(Sha256, HashesContentInChunks) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"abc", "abc", kAbcHash},
      {"empty", "", kEmptyHash},
      // Longer than one 8192-byte read.
      {"a_million_a", std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(root() / "f", c.content, kNow);
    // A failed read becomes the text "<error>", so it shows up as a plain mismatch under the
    // case's name.
    EXPECT_EQ(compute_sha256(root() / "f").value_or("<error>"), c.want);
  }
}

// The error carries the system's text alone, without the path. The scan's warnings name the file
// in front of the same kind of text.
TEST_F(Sha256, MissingFileFailsWithTheSystemError) {
  EXPECT_THAT(compute_sha256(root() / "nope"), HasFullMessage("No such file or directory (os error 2)"));
}

// ---- index_file ----

class IndexFile : public IndexFixture {};

// A folder, a missing path and a link whose target is gone all succeed with an empty optional. A
// caller must therefore check both layers: the result for an error, then the optional for an
// entry.
TEST_F(IndexFile, NotARegularFileGivesNoneAndWritesNothing) {
  fs::create_directories(root() / "dir");
  fs::create_symlink(root() / "gone", root() / "broken");
  Indexer idx = open();
  for (const char* name : {"dir", "missing", "broken"}) {
    SCOPED_TRACE(name);
    auto r = idx.index_file(root() / name);
    ASSERT_THAT(r, IsOk());
    EXPECT_FALSE(r->has_value());
  }
  EXPECT_EQ(*idx.file_count(), 0);
}

TEST_F(IndexFile, FormsTheKeyFromThePathBelowTheRoot) {
  write_file(root() / "Docs" / "Read Me.MD", "abc", kNow - 10);
  struct Case {
    const char* name;
    fs::path root;
    fs::path file;
  };
  // The file stays the same while the spelling of the root or of the path varies. In the last case
  // "//./Docs//Read Me.MD" below the root still gives "docs/read me.md": extra separators and the
  // dot vanish, letters are lowered and the space stays.
  const Case cases[] = {
      {"plain", root(), root() / "Docs" / "Read Me.MD"},
      {"root_with_trailing_slash", root().string() + "/", root() / "Docs" / "Read Me.MD"},
      {"repeated_separators_and_dot", root(), fs::path(root().string() + "//./Docs//Read Me.MD")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so the later ones meet the row the first one wrote. Only the
    // key is compared, which holds either way.
    auto idx = Indexer::open(db(), c.root, clock_);
    ASSERT_THAT(idx, IsOk());
    auto r = idx->index_file(c.file);
    ASSERT_THAT(r, IsOk());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->relative_path, "docs/read me.md");
  }
}

// The file exists, so the failure comes from its place alone. No key can be formed for it, which
// makes this an error and not the empty result that a missing file gives.
TEST_F(IndexFile, PathOutsideTheRootFails) {
  const fs::path outside = tmp_.path() / "other" / "x.txt";
  write_file(outside, "x", kNow);
  Indexer idx = open();
  EXPECT_THAT(idx.index_file(outside),
              HasFullMessage("Path \"" + outside.string() + "\" is not under root \"" + root().string() + "\""));
}

TEST_F(IndexFile, NewFileIsWrittenUnsynced) {
  write_file(root() / "a.txt", "abc", kNow - 10);
  Indexer idx = open();
  CaptureLogs logs;
  auto r = idx.index_file(root() / "a.txt");
  ASSERT_THAT(r, IsOk());
  // The fields are key, modification time, hash, size, synced and synced_at. A file never sent has
  // no synced_at, and the log's needs_sync is the opposite of synced.
  const FileEntry want{"a.txt", kNow - 10, kAbcHash, 3, false, std::nullopt};
  EXPECT_EQ(**r, want);
  // The entry handed back and the stored row must agree, since callers act on the one and later
  // passes read the other.
  EXPECT_EQ(*idx.get_file("a.txt"), want);
  EXPECT_THAT(logs.messages(Level::Debug), ElementsAre("Indexed: a.txt (size: 3, needs_sync: true)"));
}

// Change detection: the file is indexed, marked synced, changed as the case says (new bytes
// and a new modification time, with the clock moved on), and indexed again.
struct ChangeCase {
  const char* name;
  std::int64_t first_mtime;  // relative to kNow
  // Must be three bytes long: the test expects "size: 3" in the log, and an equal size leaves the
  // modification time and the age of the hash to decide.
  std::string second_content;
  std::int64_t second_mtime;  // relative to kNow
  std::int64_t second_clock;  // seconds the clock moved on before the second index
  // Also settles the expected synced_at and the needs_sync value in the log.
  bool want_synced;
  std::string want_hash;
  // True where the stored hash is taken over without reading the file. That line is the only
  // outward sign that tells "unchanged" from "touched", which ends with the same hash and the same
  // synced flag.
  bool want_mtime_match_line;
};

class ChangeDetection : public IndexFixture, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeDetection, DecidesWhetherToHashAndWhatStaysSynced) {
  const ChangeCase& c = GetParam();
  const fs::path file = root() / "page.md";
  write_file(file, "abc", kNow + c.first_mtime);
  Indexer idx = open();
  ASSERT_THAT(idx.index_file(file), IsOk());
  // Marked while the clock still stands at kNow. The clock moves on before the second index, so a
  // synced_at that is still kNow shows the first mark was carried over and not made anew.
  ASSERT_THAT(idx.mark_synced("page.md"), IsOk());

  write_file(file, c.second_content, kNow + c.second_mtime);
  clock_->advance(std::chrono::seconds(c.second_clock));
  CaptureLogs logs;
  auto r = idx.index_file(file);
  ASSERT_THAT(r, IsOk());
  const FileEntry& e = **r;
  EXPECT_EQ(e.sha256_hash, c.want_hash);
  EXPECT_EQ(e.synced, c.want_synced);
  EXPECT_EQ(e.synced_at, c.want_synced ? std::optional<std::int64_t>(kNow) : std::nullopt);
  EXPECT_EQ(e.mtime, kNow + c.second_mtime);
  EXPECT_EQ(*idx.get_file("page.md"), e);
  EXPECT_EQ(logs.contains(Level::Debug, "File page.md unchanged (mtime match)"), c.want_mtime_match_line);
  EXPECT_TRUE(logs.contains(
      Level::Debug, std::string("Indexed: page.md (size: 3, needs_sync: ") + (c.want_synced ? "false" : "true") + ")"));
}

// A stored hash is reused only if size and modification time match and the hash was taken well
// after that time. In "unchanged" the file is dated kNow - 10 and hashed at kNow, a gap of ten
// seconds, so it counts. In the same-second cases the gap is zero, and a later write could carry
// the same time, so the file is read again however late the second index comes.
INSTANTIATE_TEST_SUITE_P(Table, ChangeDetection,
                         ::testing::Values(
                             // Old file, nothing changed: the stored hash is taken over without reading.
                             ChangeCase{"unchanged", -10, "abc", -10, 5, true, kAbcHash, true},
                             // Same bytes, new modification time: hashed again, still synced.
                             ChangeCase{"touched", -10, "abc", -5, 5, true, kAbcHash, false},
                             // New bytes and a new time: needs an upload.
                             ChangeCase{"new_bytes", -10, "abd", -5, 5, false, kAbdHash, false},
                             // Rewritten within the second it was first indexed in, same size, and indexed again
                             // much later: the stored hash was taken too early to trust.
                             ChangeCase{"same_second_rewrite_indexed_later", 0, "abd", 0, 60, false, kAbdHash, false},
                             // Same, indexed again at once.
                             ChangeCase{"same_second_rewrite_indexed_at_once", 0, "abd", 0, 0, false, kAbdHash, false},
                             // Bytes swapped under an old modification time after a trusted hash: not read.
                             ChangeCase{"old_mtime_kept_by_a_tool", -10, "abd", -10, 5, true, kAbcHash, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The time is the same and the stored hash is ten seconds younger than the file, so only the size,
// 3 against 4, can force the new hash.
TEST_F(IndexFile, SizeChangeUnderTheSameTimeIsHashed) {
  const fs::path file = root() / "a.txt";
  write_file(file, "abc", kNow - 10);
  Indexer idx = open();
  ASSERT_THAT(idx.index_file(file), IsOk());
  write_file(file, "abcd", kNow - 10);
  auto r = idx.index_file(file);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ((*r)->size, 4);
  EXPECT_EQ((*r)->sha256_hash, "88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589");
}

// Both calls are plain updates that may touch no row, and they log their line all the same. A
// caller that must know whether a row was marked uses mark_synced_if_hash, which reports it.
TEST_F(IndexFile, MarkSyncedAndDeletedOfAMissingKeySucceedAndLog) {
  Indexer idx = open();
  CaptureLogs logs;
  EXPECT_THAT(idx.mark_synced("nope.md"), IsOk());
  EXPECT_THAT(idx.mark_deleted("nope.md"), IsOk());
  EXPECT_THAT(logs.messages(Level::Info), ElementsAre("Marked synced: nope.md", "Removed from index: nope.md"));
}

// A clock reading of -100 is stored as 0. The row still counts as synced and has a time, which
// keeps it distinct from a row whose synced_at is absent.
TEST_F(IndexFile, MarkSyncedStoresZeroWhenTheClockIsBefore1970) {
  write_file(root() / "a.txt", "abc", kNow - 10);
  Indexer idx = open();
  ASSERT_THAT(idx.index_file(root() / "a.txt"), IsOk());
  clock_->set_unix_seconds(-100);
  ASSERT_THAT(idx.mark_synced("a.txt"), IsOk());
  EXPECT_EQ(*idx.get_file("a.txt"), (FileEntry{"a.txt", kNow - 10, kAbcHash, 3, true, 0}));
}

TEST_F(IndexFile, ReadsOfTheFilesTable) {
  { Indexer idx = open(); }
  // The Indexer opened and closed above has created the table. Raw SQL can then set up rows
  // directly, such as "b", which is synced but has no time.
  raw_sql(db(),
          "INSERT INTO files (relative_path, mtime, sha256_hash, size, synced, synced_at) VALUES "
          "('a', 1, 'h', 1, 1, 10), ('b', 1, 'h', 1, 1, NULL), ('c', 1, 'h', 1, 1, 30), ('d', 1, 'h', 1, 0, NULL)");
  Indexer idx = open();
  EXPECT_THAT(keys(*idx.get_unsynced()), ElementsAre("d"));
  EXPECT_THAT(keys(*idx.get_all_files()), ElementsAre("a", "b", "c", "d"));
  auto synced = idx.get_synced_files();
  ASSERT_THAT(synced, IsOk());
  std::vector<std::string> order;
  for (const FileEntry& e : *synced) order.push_back(e.relative_path);
  // Latest sync first: 30, then 10, then the row without a time. The entries are collected in the
  // order given, because keys() would sort it away.
  EXPECT_THAT(order, ElementsAre("c", "a", "b"));
  EXPECT_EQ(*idx.file_count(), 4);
  // Lookup by key is exact. Lowering the case is done when a key is formed, so a caller must pass
  // the key and not the name on disk.
  EXPECT_FALSE(idx.get_file("A")->has_value());
  ASSERT_THAT(idx.mark_deleted("a"), IsOk());
  EXPECT_EQ(*idx.file_count(), 3);
}

// ---- the walk and the full scan ----

class FullScan : public IndexFixture {};

// A name is hidden when it begins with a dot, at any level. "a.b" has its dot inside and is
// entered, while ".hidden" is not, which also leaves out "deep.txt" below it. No folder is skipped
// for its name otherwise, so "node_modules" is indexed.
TEST_F(FullScan, SkipsHiddenNamesOnlyAndLogs) {
  write_file(root() / ".git" / "config", "x", kNow - 10);
  write_file(root() / ".DS_Store", "x", kNow - 10);
  write_file(root() / "a.b" / "c.txt", "x", kNow - 10);
  write_file(root() / "node_modules" / "m.js", "x", kNow - 10);
  write_file(root() / "sub" / ".hidden" / "deep.txt", "x", kNow - 10);
  Indexer idx = open();
  CaptureLogs logs;
  auto r = idx.full_scan();
  ASSERT_THAT(r, IsOk());
  EXPECT_THAT(keys(*r), ElementsAre("a.b/c.txt", "node_modules/m.js"));
  EXPECT_THAT(logs.messages(Level::Info, "kelvo_client::indexer"),
              ElementsAre("Starting full scan of \"" + root().string() + "\"", "Full scan complete: 2 files indexed"));
}

TEST_F(FullScan, RemovesRowsOfDeletedFilesAndOfFilesThatBecameFolders) {
  write_file(root() / "keep.txt", "x", kNow - 10);
  write_file(root() / "gone.txt", "x", kNow - 10);
  write_file(root() / "Became_Folder", "x", kNow - 10);
  Indexer idx = open();
  ASSERT_THAT(idx.full_scan(), IsOk());
  fs::remove(root() / "gone.txt");
  fs::remove(root() / "Became_Folder");
  // The old path now exists again, but as a folder. Testing for existence alone would keep the row
  // of a file that is gone.
  write_file(root() / "Became_Folder" / "inner.txt", "y", kNow - 10);

  CaptureLogs logs;
  auto removed = idx.cleanup_stale_entries();
  ASSERT_THAT(removed, IsOk());
  EXPECT_EQ(*removed, 2u);
  EXPECT_THAT(logs.messages(Level::Debug),
              ::testing::IsSupersetOf({"Removing stale entry: gone.txt", "Removing stale entry: became_folder"}));
  // Cleaning up only removes rows. The folder's inner file gets its row from the full scan below.
  EXPECT_THAT(keys(*idx.get_all_files()), ElementsAre("keep.txt"));

  // The folder's own files are indexed as usual.
  auto scanned = idx.full_scan();
  ASSERT_THAT(scanned, IsOk());
  EXPECT_THAT(keys(*scanned), ElementsAre("became_folder/inner.txt", "keep.txt"));

  // Here the full scan does the cleanup itself and reports the count. The scan after it finds
  // nothing stale and must leave that line out instead of logging a zero.
  write_file(root() / "gone2.txt", "x", kNow - 10);
  ASSERT_THAT(idx.full_scan(), IsOk());
  fs::remove(root() / "gone2.txt");
  logs.clear();
  ASSERT_THAT(idx.full_scan(), IsOk());
  EXPECT_THAT(logs.messages(Level::Info), Contains("Cleaned up 1 stale database entries"));
  logs.clear();
  ASSERT_THAT(idx.full_scan(), IsOk());
  EXPECT_THAT(logs.messages(Level::Info), ::testing::Not(Contains("Cleaned up 0 stale database entries")));
}

// A row goes only when its file is known to be absent or no longer a regular file. A failed look
// at the path proves neither, and dropping the row would make the file seem deleted.
TEST_F(FullScan, FileThatCannotBeExaminedKeepsItsRow) {
  write_file(root() / "loop.txt", "x", kNow - 10);
  Indexer idx = open();
  ASSERT_THAT(idx.full_scan(), IsOk());
  // A link to itself exists but cannot be resolved (too many levels of links).
  fs::remove(root() / "loop.txt");
  fs::create_symlink("loop.txt", root() / "loop.txt");
  auto removed = idx.cleanup_stale_entries();
  ASSERT_THAT(removed, IsOk());
  EXPECT_EQ(*removed, 0u);
  EXPECT_THAT(keys(*idx.get_all_files()), ElementsAre("loop.txt"));
}

// A regular file that the system refuses to read, whoever asks: a link to this process's
// own memory file, whose first page is not mapped (EIO).
void make_unreadable(const fs::path& at) {
  // The old entry has to go first, since creating a link fails where a name exists. Removing a
  // name that is not there is no error, so this also serves for a file that is new.
  fs::remove(at);
  fs::create_symlink("/proc/self/mem", at);
}

TEST_F(FullScan, UnreadableFileIsSkippedWithAWarningAndKeepsItsRow) {
  write_file(root() / "a.txt", "abc", kNow - 10);
  write_file(root() / "sub" / "Secret.txt", "abc", kNow - 10);
  write_file(root() / "z.txt", "abc", kNow - 10);
  Indexer idx = open();
  ASSERT_THAT(idx.full_scan(), IsOk());
  // With every row synced beforehand, the unsynced list at the end can hold only what the second
  // scan added, and a change to the unreadable file's row would show against `before`.
  for (const char* key : {"a.txt", "sub/secret.txt", "z.txt"}) ASSERT_THAT(idx.mark_synced(key), IsOk());
  const FileEntry before = idx.get_file("sub/secret.txt")->value();

  make_unreadable(root() / "sub" / "Secret.txt");
  make_unreadable(root() / "new.txt");
  // Lies in the same folder as an unreadable file, to show that the walk carries on there after
  // the failure.
  write_file(root() / "sub" / "later.txt", "abd", kNow - 10);
  CaptureLogs logs;
  auto r = idx.full_scan();
  ASSERT_THAT(r, IsOk());
  EXPECT_THAT(keys(*r), ElementsAre("a.txt", "sub/later.txt", "z.txt"));
  // Compared without order, because the folders are walked in the system's listing order.
  EXPECT_THAT(logs.messages(Level::Warn),
              UnorderedElementsAre("Skipping unreadable file \"" + (root() / "sub" / "Secret.txt").string() +
                                       "\": Input/output error (os error 5)",
                                   "Skipping unreadable file \"" + (root() / "new.txt").string() +
                                       "\": Input/output error (os error 5)"));
  EXPECT_THAT(logs.messages(Level::Info), Contains("Full scan complete: 3 files indexed"));
  // It is not missing: the row stays as it was, and nothing unreadable waits for an upload.
  EXPECT_EQ(idx.get_file("sub/secret.txt")->value(), before);
  EXPECT_FALSE(idx.get_file("new.txt")->has_value());
  std::vector<std::string> unsynced = keys(*idx.get_unsynced());
  EXPECT_THAT(unsynced, ElementsAre("sub/later.txt"));
}

// Builds folders of 200-byte names below `top` until a file in the last one would have a
// path longer than the system accepts, while the folder itself can still be listed; gives
// the file's path. Undo() renames the chain to short names so the tree can be removed.
class TooLongPath {
 public:
  // Each turn adds 201 characters, a separator and the name. With PATH_MAX at 4096 and a top of 30
  // characters, the loop stops after 20 folders: the last has a path of 4050 characters and can be
  // opened, while the file in it would need 4251. The checks are EXPECT because fatal assertions
  // cannot be used in a constructor.
  explicit TooLongPath(fs::path top) : top_(std::move(top)) {
    const std::string name(200, 'n');
    fs::path dir = top_;
    std::size_t depth = 0;
    while (dir.native().size() + 1 + name.size() < PATH_MAX - 1) {
      int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
      EXPECT_GE(fd, 0) << dir;
      EXPECT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
      ::close(fd);
      dir /= name;
      ++depth;
    }
    depth_ = depth;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_GE(fd, 0) << dir;
    // Created relative to the open folder, so the system sees only the 200-character name. The
    // full path could not be passed to open at all; file_ keeps it purely as text for the expected
    // warning.
    int file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT, 0644);
    EXPECT_GE(file, 0);
    ::close(file);
    ::close(fd);
    file_ = dir / name;
  }
  // Works from the top down, so each rename gets a path already shortened by the ones before it:
  // at level i that is the top, 2 * i characters of "/s", and one long name. The object has to be
  // destroyed before the fixture removes its temporary folder, which a local in the test body
  // ensures.
  ~TooLongPath() {
    fs::path dir = top_;
    for (std::size_t i = 0; i < depth_; ++i) {
      ::rename((dir / std::string(200, 'n')).c_str(), (dir / "s").c_str());
      dir /= "s";
    }
  }
  const fs::path& file() const { return file_; }

 private:
  fs::path top_;
  fs::path file_;
  std::size_t depth_ = 0;
};

// One path the system will not take costs only that file: the scan still succeeds and indexes
// "a.txt".
TEST_F(FullScan, FileWithAPathTooLongIsSkippedWithAWarning) {
  write_file(root() / "a.txt", "abc", kNow - 10);
  TooLongPath deep(root());
  Indexer idx = open();
  CaptureLogs logs;
  auto r = idx.full_scan();
  ASSERT_THAT(r, IsOk());
  EXPECT_THAT(keys(*r), ElementsAre("a.txt"));
  EXPECT_THAT(logs.messages(Level::Warn),
              ElementsAre("Skipping \"" + deep.file().string() + "\": File name too long (os error 36)"));
}

// Every row with its row number, in row-number order, as one text.
std::string rows_in_write_order(const fs::path& db) {
  // The row number stands for the order of writing, and hashed_at is included so that a silent
  // rewrite shows. The ifnull calls are needed because joining text with NULL gives NULL, and
  // group_concat passes over NULL, so an unsynced row would drop out of the comparison unseen.
  return raw_query(
      db,
      "SELECT group_concat(line, ';') FROM (SELECT rowid || ' ' || relative_path || ' ' || mtime || ' ' || "
      "sha256_hash || ' ' || size || ' ' || synced || ' ' || ifnull(synced_at, '-') || ' ' || "
      "ifnull(hashed_at, '-') AS line FROM files ORDER BY rowid)");
}

// The regular files below `dir` in the order a depth-first walk meets them (the system's
// listing order), skipping hidden names.
void walk_order(const fs::path& dir, std::vector<fs::path>& out) {
  // The pointer closes the folder on every way out, including the early return that ASSERT_TRUE
  // makes.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  ASSERT_TRUE(d);
  while (const dirent* e = ::readdir(d.get())) {
    // This also drops "." and "..", without which the recursion would not end.
    if (e->d_name[0] == '.') continue;
    const fs::path p = dir / e->d_name;
    if (fs::is_directory(p))
      walk_order(p, out);
    else
      out.push_back(p);
  }
}

// More files than one transaction holds and than the walk takes ahead, some large enough
// that their hashes finish out of turn: the rows, their order and the log lines are those
// of indexing each file in turn.
TEST_F(FullScan, WritesAndLogsWhatIndexingEachFileInTurnWould) {
  // Makes 901 files with the one at the top. In each folder the numbers 0, 37 and so on up to 296
  // get 200,000 bytes, nine per folder, so slow hashes are scattered among quick ones.
  for (int folder = 0; folder < 3; ++folder) {
    for (int i = 0; i < 300; ++i) {
      const std::string content = i % 37 == 0 ? std::string(200'000, char('a' + folder)) : std::to_string(i);
      write_file(root() / ("F" + std::to_string(folder)) / ("n" + std::to_string(i) + ".txt"), content, kNow - 10);
    }
  }
  write_file(root() / "top.txt", "top", kNow - 10);
  // Replaced before the order is recorded, because removing and making a name again can move it in
  // the folder's listing.
  make_unreadable(root() / "F1" / "n150.txt");
  std::vector<fs::path> order;
  walk_order(root(), order);
  const fs::path unreadable = root() / "F1" / "n150.txt";

  auto key_of = [&](const fs::path& p) { return path_utils::normalize_relative_pathbuf(p.lexically_relative(root())); };
  // The exact lines expected for the walk, file by file. A warm scan puts the "unchanged" line
  // before each "Indexed" line. The unreadable file gives the same warning both times, since it
  // never gets a row to fall back on, and needs_sync stays true because nothing here is marked
  // synced.
  auto expected_lines = [&](bool warm) {
    std::vector<std::string> lines;
    for (const fs::path& p : order) {
      if (p == unreadable) {
        lines.push_back("Skipping unreadable file \"" + p.string() + "\": Input/output error (os error 5)");
        continue;
      }
      if (warm) lines.push_back("File " + key_of(p) + " unchanged (mtime match)");
      lines.push_back("Indexed: " + key_of(p) + " (size: " + std::to_string(fs::file_size(p)) + ", needs_sync: true)");
    }
    return lines;
  };
  auto scan_lines = [](const CaptureLogs& logs) {
    std::vector<std::string> lines;
    for (const auto& line : logs.lines()) {
      // Info lines are left out: they announce the scan's start and its totals, which indexing
      // files one at a time does not produce.
      if (line.target == "kelvo_client::indexer" && line.level != Level::Info) lines.push_back(line.message);
    }
    return lines;
  };

  Indexer idx = open();
  {
    CaptureLogs logs;
    auto r = idx.full_scan();
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(scan_lines(logs), expected_lines(false));
  }
  const fs::path reference_db = tmp_.path() / "reference.db";
  {
    // Shares the scan's clock, which has not moved yet, so that even the hashed_at values must be
    // equal.
    auto reference = Indexer::open(reference_db, root(), clock_);
    ASSERT_THAT(reference, IsOk());
    for (const fs::path& p : order) {
      if (p == unreadable) continue;
      ASSERT_THAT(reference->index_file(p), IsOk());
    }
  }
  EXPECT_EQ(rows_in_write_order(db()), rows_in_write_order(reference_db));

  // Again once every hash can be trusted: nothing is read or written.
  clock_->advance(std::chrono::seconds(10));
  CaptureLogs logs;
  auto again = idx.full_scan();
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(scan_lines(logs), expected_lines(true));
  // The clock is ten seconds further on, so a row written again with a fresh hashed_at, or
  // replaced under a new row number, would differ from the reference.
  EXPECT_EQ(rows_in_write_order(db()), rows_in_write_order(reference_db));
}

// An unusable root must be an error and not an empty folder. Taken as empty, it would make every
// file look deleted, and the cleanup would remove all the rows.
TEST_F(FullScan, MissingOrNonFolderRootLeavesEveryRow) {
  write_file(root() / "a.txt", "x", kNow - 10);
  write_file(root() / "sub" / "b.txt", "x", kNow - 10);
  {
    Indexer idx = open();
    ASSERT_THAT(idx.full_scan(), IsOk());
  }
  const fs::path moved = tmp_.path() / "moved";
  fs::rename(root(), moved);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  };
  // The order matters: the first case relies on the root having been moved away, and the second
  // then puts a regular file in its place.
  const Case cases[] = {
      {"missing", [] {},
       "Cannot read project folder \"" + root().string() + "\": No such file or directory (os error 2)"},
      {"a_file", [&] { write_file(root(), "x", kNow); }, "Project folder \"" + root().string() + "\" is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Indexer idx = open();
    EXPECT_THAT(idx.full_scan(), HasFullMessage(c.want));
    EXPECT_THAT(idx.cleanup_stale_entries(), HasFullMessage(c.want));
    EXPECT_THAT(keys(*idx.get_all_files()), ElementsAre("a.txt", "sub/b.txt"));
  }
}

TEST_F(FullScan, MixedCaseNamesStaySyncedAcrossScans) {
  write_file(root() / "About.md", "x", kNow - 10);
  write_file(root() / "Docs" / "Guide.MD", "y", kNow - 10);
  write_file(root() / "Notes\\One.md", "z", kNow - 10);
  write_file(root() / "Caf\xE9.txt", "w", kNow - 10);
  // The single byte E9 is not valid UTF-8, so the key holds the replacement character U+FFFD
  // instead, which is the three bytes EF BF BD.
  const std::string cafe_key = "caf\xEF\xBF\xBD.txt";
  Indexer idx = open();
  ASSERT_THAT(idx.full_scan(), IsOk());
  auto all = idx.get_all_files();
  ASSERT_THAT(all, IsOk());
  // A name with a backslash gives a key of two segments; its row is found and written alone.
  EXPECT_THAT(keys(*all), ElementsAre("about.md", cafe_key, "docs/guide.md", "notes/one.md"));
  EXPECT_EQ(idx.get_file("notes/one.md")->value().sha256_hash, compute_sha256(root() / "Notes\\One.md").value());
  for (const FileEntry& e : *all) ASSERT_THAT(idx.mark_synced(e.relative_path), IsOk());

  // The second scan must match lowered keys to the names on disk. Looking for "docs/guide.md"
  // literally would miss "Docs/Guide.MD" on a case-sensitive file system, and its row would be
  // removed as stale and come back unsynced.
  CaptureLogs logs;
  auto r = idx.full_scan();
  ASSERT_THAT(r, IsOk());
  EXPECT_THAT(keys(*r), ElementsAre("about.md", cafe_key, "docs/guide.md", "notes/one.md"));
  EXPECT_THAT(idx.get_unsynced().value(), IsEmpty());
  EXPECT_THAT(logs.messages(Level::Info), ::testing::Not(Contains(::testing::HasSubstr("stale"))));

  auto found = resolve_key(root(), "docs/guide.md");
  ASSERT_THAT(found, IsOk());
  EXPECT_EQ(*found, std::optional<fs::path>(root() / "Docs" / "Guide.MD"));
}

TEST_F(FullScan, NamesDifferingOnlyInCaseIndexOneAndWarn) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string chosen;
  };
  // A name already in lower case equals its key and wins. In the second case neither does, and
  // "ABOUT.md" comes first because the byte for "A", 0x41, is less than that for "a", 0x61.
  const Case cases[] = {
      {"lower_case_name_wins", {"About.md", "about.md"}, "about.md"},
      {"else_first_in_byte_order", {"about.MD", "ABOUT.md"}, "ABOUT.md"},
  };
  std::int64_t mtime = kNow - 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    --mtime;  // a fresh time, so the previous case's row is not trusted
    // Each file contains its own name, so the hash in the row tells which of the two was indexed.
    for (const std::string& f : c.files) write_file(root() / f, f, mtime);
    Indexer idx = open();
    CaptureLogs logs;
    auto r = idx.full_scan();
    ASSERT_THAT(r, IsOk());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().sha256_hash, compute_sha256(root() / c.chosen).value());
    const std::string& other = c.files[0] == c.chosen ? c.files[1] : c.files[0];
    EXPECT_THAT(logs.messages(Level::Warn),
                ElementsAre("Names differ only in letter case: indexing \"" + (root() / c.chosen).string() +
                            "\", skipping \"" + (root() / other).string() + "\""));
    // Going from the key to a file must pick the same one as the scan, or the bytes read by key
    // would not match the stored hash.
    auto found = resolve_key(root(), "about.md");
    ASSERT_THAT(found, IsOk());
    EXPECT_EQ(*found, std::optional<fs::path>(root() / c.chosen));
  }
}

// "b\c.md" in the root and "c.md" in folder "b" share the key "b/c.md". The one that every
// read by key reaches (the folder's file) is indexed, whichever the folder lists first, so
// the row never carries a content that the upload does not read.
TEST_F(FullScan, ANameWithABackslashSharingAKeyIndexesTheFileTheKeyReaches) {
  struct Case {
    const char* name;
    bool folder_first;  // made first; the listing order follows the making on many systems
  };
  const Case cases[] = {{"folder_made_first", true}, {"backslash_name_made_first", false}};
  std::int64_t mtime = kNow - 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    --mtime;  // a fresh time, so the previous case's row is not trusted
    const fs::path in_folder = root() / "b" / "c.md";
    const fs::path with_backslash = root() / "b\\c.md";
    if (c.folder_first) write_file(in_folder, "in the folder", mtime);
    write_file(with_backslash, "backslash in the name", mtime);
    if (!c.folder_first) write_file(in_folder, "in the folder", mtime);
    Indexer idx = open();
    CaptureLogs logs;
    auto r = idx.full_scan();
    ASSERT_THAT(r, IsOk());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().relative_path, "b/c.md");
    EXPECT_EQ(r->front().sha256_hash, compute_sha256(in_folder).value());
    auto row = idx.get_file("b/c.md");
    ASSERT_TRUE(row.has_value() && row->has_value());
    EXPECT_EQ((*row)->sha256_hash, compute_sha256(in_folder).value());
    // The message shows paths in escaped form, so the single backslash in the name appears
    // doubled.
    EXPECT_THAT(logs.messages(Level::Warn), ElementsAre("Names share one key: indexing \"" + in_folder.string() +
                                                        "\", skipping \"" + (root() / "b\\\\c.md").string() + "\""));
  }
}

// Links to folders are followed, and their files get keys under the link's own name, even when the
// target lies outside the root. Only a link to a folder above itself is refused, since "a/up"
// leads to the root and the walk would never end.
TEST_F(FullScan, LinkBackToAnAncestorIsSkippedWithAWarning) {
  write_file(root() / "a" / "f.txt", "x", kNow - 10);
  fs::create_symlink("..", root() / "a" / "up");
  write_file(tmp_.path() / "elsewhere" / "g.txt", "y", kNow - 10);
  fs::create_symlink(tmp_.path() / "elsewhere", root() / "linked");
  Indexer idx = open();
  CaptureLogs logs;
  auto r = idx.full_scan();
  ASSERT_THAT(r, IsOk());
  EXPECT_THAT(keys(*r), ElementsAre("a/f.txt", "linked/g.txt"));
  EXPECT_THAT(logs.messages(Level::Warn),
              ElementsAre("Skipping \"" + (root() / "a" / "up").string() + "\": it leads back to a folder above it"));
}

// Unlike a file that cannot be read, a folder that cannot be listed fails the whole scan: how many
// files it hides is unknown, so no result could be complete.
TEST_F(FullScan, UnlistableFolderStopsTheScan) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  write_file(root() / "a.txt", "x", kNow - 10);
  write_file(root() / "locked" / "b.txt", "x", kNow - 10);
  fs::permissions(root() / "locked", fs::perms::none);
  Indexer idx = open();
  auto r = idx.full_scan();
  // Restored before the check, so the temporary tree can be removed whatever the outcome.
  fs::permissions(root() / "locked", fs::perms::owner_all);
  EXPECT_THAT(r, HasFullMessage("Permission denied (os error 13)"));
}

}  // namespace
}  // namespace kelvo_client::indexer::testing

namespace kelvo_client::indexer::testing {
namespace {

using ::kelvo_client::support::testing::PrintTo;

class ResolveKey : public IndexFixture {};

TEST_F(ResolveKey, FindsTheFileAKeyNamesWithoutLeavingTheRoot) {
  write_file(root() / "plain.txt", "x", kNow);
  write_file(root() / "Docs" / "Sub" / "Guide.MD", "x", kNow);
  write_file(tmp_.path() / "outside.txt", "x", kNow);
  write_file(root() / "Notes\\One.md", "x", kNow);
  write_file(root() / "Caf\xE9.txt", "x", kNow);
  struct Case {
    const char* name;
    std::string key;
    std::optional<fs::path> want;
  };
  // Absence is a success with no path, also when a segment would lie below a plain file. A
  // folder's key resolves too, so a caller that needs a file must check for one. "outside.txt"
  // really exists, which shows that ".." is refused and not merely unmatched. The leading slash
  // must be dropped before joining, because appending an absolute path to an fs::path replaces
  // what stood before it.
  const Case cases[] = {
      {"exact", "plain.txt", root() / "plain.txt"},
      {"case_variant_at_each_level", "docs/sub/guide.md", root() / "Docs" / "Sub" / "Guide.MD"},
      {"folder", "docs", root() / "Docs"},
      {"absent_file", "docs/sub/other.md", std::nullopt},
      {"absent_folder", "nope/guide.md", std::nullopt},
      {"below_a_file", "plain.txt/x", std::nullopt},
      {"parent_segment", "../outside.txt", std::nullopt},
      {"leading_slash_stays_inside", "/plain.txt", root() / "plain.txt"},
      {"backslash_in_a_name", "notes/one.md", root() / "Notes\\One.md"},
      {"bytes_that_are_not_utf8", "caf\xEF\xBF\xBD.txt", root() / "Caf\xE9.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolve_key(root(), c.key);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(*r, c.want);
  }
}

}  // namespace
}  // namespace kelvo_client::indexer::testing

namespace kelvo_client::indexer::testing {
namespace {

using ::kelvo_client::support::testing::PrintTo;

// Marking synced against the announced hash is one statement, so a re-index made by any
// connection between the upload and the mark wins.
TEST_F(IndexFile, MarkSyncedIfHashMarksOnlyTheAnnouncedContent) {
  write_file(root() / "a.txt", "abc", kNow - 10);
  Indexer idx = open();
  ASSERT_THAT(idx.index_file(root() / "a.txt"), IsOk());

  // A second connection to the same database stands for whatever re-indexes the file while its
  // upload is under way.
  Indexer other = open();
  write_file(root() / "a.txt", "changed", kNow - 5);
  ASSERT_THAT(other.index_file(root() / "a.txt"), IsOk());

  // The row now holds the hash of "changed", so no row fits both key and hash. That is a success
  // with the value false, and the file stays unsynced and will be sent again.
  auto stale = idx.mark_synced_if_hash("a.txt", kAbcHash);
  ASSERT_THAT(stale, IsOk());
  EXPECT_FALSE(*stale);
  EXPECT_FALSE(idx.get_file("a.txt")->value().synced);

  const std::string now_hash = idx.get_file("a.txt")->value().sha256_hash;
  CaptureLogs logs;
  auto fresh = idx.mark_synced_if_hash("a.txt", now_hash);
  ASSERT_THAT(fresh, IsOk());
  EXPECT_TRUE(*fresh);
  EXPECT_TRUE(idx.get_file("a.txt")->value().synced);
  EXPECT_THAT(logs.messages(Level::Info), ElementsAre("Marked synced: a.txt"));

  // A missing row gives the same false as a changed one, so a caller cannot tell the two apart
  // from the result.
  auto missing = idx.mark_synced_if_hash("nope.txt", now_hash);
  ASSERT_THAT(missing, IsOk());
  EXPECT_FALSE(*missing);
}

// ---- refusals ----

// A file refused with content "abc" (modified at kNow - 10), then one step; afterwards the
// file is either still held back (refused, not sendable) or offered again (sendable).
struct RefusalCase {
  const char* name;
  // Takes the Indexer by reference so that a step can also replace it, as "reopened" does.
  std::function<void(Indexer&, const fs::path& root)> step;
  bool held_back;
};

// GoogleTest finds this by overload and prints the case's name; otherwise it would dump the
// struct's raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// The steps are built outside any test body and take their file times from here.
constexpr std::int64_t kClockStart = 1'700'000'000;  // the fixture's clock

class Refusals : public IndexFixture, public ::testing::WithParamInterface<RefusalCase> {};

// Three lists are compared. Unsynced holds both files throughout, refused holds "a.txt" while the
// refusal stands, and sendable is what remains of unsynced without it. The file "b.txt" is never
// refused and shows that a refusal holds back its own file only.
TEST_P(Refusals, HoldOnlyWhileTheRowCarriesTheRefusedContent) {
  write_file(root() / "a.txt", "abc", kNow - 10);
  write_file(root() / "b.txt", "abd", kNow - 10);
  Indexer idx = open();
  ASSERT_THAT(idx.index_file(root() / "a.txt"), IsOk());
  ASSERT_THAT(idx.index_file(root() / "b.txt"), IsOk());
  ASSERT_THAT(idx.mark_refused("a.txt", kAbcHash, "File upload failed: 413 Payload Too Large - too big"), IsOk());
  EXPECT_THAT(keys(*idx.get_sendable()), ElementsAre("b.txt"));

  GetParam().step(idx, root());

  auto refused = idx.get_refused();
  ASSERT_THAT(refused, IsOk());
  if (GetParam().held_back) {
    EXPECT_THAT(*refused, ElementsAre(RefusedFile{"a.txt", kAbcHash,
                                                  "File upload failed: 413 Payload Too Large - too big", kNow}));
    EXPECT_THAT(keys(*idx.get_sendable()), ElementsAre("b.txt"));
  } else {
    EXPECT_THAT(*refused, IsEmpty());
    EXPECT_THAT(keys(*idx.get_sendable()), ElementsAre("a.txt", "b.txt"));
  }
  EXPECT_THAT(keys(*idx.get_unsynced()), ElementsAre("a.txt", "b.txt")) << "a refusal is no sync";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, Refusals,
    ::testing::Values(RefusalCase{"nothing", [](Indexer&, const fs::path&) {}, true},
                      RefusalCase{"reopened",
                                  [](Indexer& idx, const fs::path& root) {
                                    // The refusal has to be in the database to survive this, since
                                    // the Indexer that recorded it is replaced by one that has
                                    // read nothing else.
                                    auto again = Indexer::open(root.parent_path() / "index.db", root);
                                    ASSERT_THAT(again, IsOk());
                                    idx = std::move(*again);
                                  },
                                  true},
                      RefusalCase{"touched_same_content",
                                  [](Indexer& idx, const fs::path& root) {
                                    // The new time forces another hash, which comes out the same.
                                    // The refusal belongs to the content and not to the time, so
                                    // it stands.
                                    write_file(root / "a.txt", "abc", kClockStart - 5);
                                    ASSERT_THAT(idx.index_file(root / "a.txt"), IsOk());
                                  },
                                  true},
                      RefusalCase{"content_changed",
                                  [](Indexer& idx, const fs::path& root) {
                                    write_file(root / "a.txt", "abcd", kClockStart - 5);
                                    ASSERT_THAT(idx.index_file(root / "a.txt"), IsOk());
                                  },
                                  false},
                      // Sent after all: the refusal goes with the sync, and a later unsync sends it again.
                      RefusalCase{"synced_then_unsynced",
                                  [](Indexer& idx, const fs::path&) {
                                    // Marking synced ends the refusal. Without the unsync after
                                    // it, "a.txt" would be in neither the unsynced nor the
                                    // sendable list.
                                    ASSERT_THAT(idx.mark_synced_if_hash("a.txt", kAbcHash), IsOk());
                                    ASSERT_THAT(idx.mark_unsynced("a.txt"), IsOk());
                                  },
                                  false},
                      RefusalCase{"deleted_and_back",
                                  [](Indexer& idx, const fs::path& root) {
                                    // The file on disk is unchanged and gets the same hash again,
                                    // so only the removal of the row can have ended the refusal.
                                    ASSERT_THAT(idx.mark_deleted("a.txt"), IsOk());
                                    ASSERT_THAT(idx.index_file(root / "a.txt"), IsOk());
                                  },
                                  false},
                      RefusalCase{"gone_from_the_scan_and_back",
                                  [](Indexer& idx, const fs::path& root) {
                                    fs::remove(root / "a.txt");
                                    // Here the scan's own cleanup drops the row, and the refusal
                                    // must go with it just as after mark_deleted.
                                    ASSERT_THAT(idx.full_scan(), IsOk());
                                    write_file(root / "a.txt", "abc", kClockStart - 10);
                                    ASSERT_THAT(idx.index_file(root / "a.txt"), IsOk());
                                  },
                                  false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Refusals, ALaterRefusalReplacesTheEarlierOne) {
  write_file(root() / "a.txt", "abd", kNow - 10);
  Indexer idx = open();
  ASSERT_THAT(idx.index_file(root() / "a.txt"), IsOk());
  // This refusal names a hash the row does not carry, since the file holds "abd". The second one
  // names the current hash, and a single entry remains with its reason and its time, seven seconds
  // later, so there is one refusal per key.
  ASSERT_THAT(idx.mark_refused("a.txt", kAbcHash, "old reason"), IsOk());
  clock_->advance(std::chrono::seconds(7));
  ASSERT_THAT(idx.mark_refused("a.txt", kAbdHash, "Quota exceeded"), IsOk());
  EXPECT_THAT(*idx.get_refused(), ElementsAre(RefusedFile{"a.txt", kAbdHash, "Quota exceeded", kNow + 7}));
  EXPECT_THAT(*idx.get_sendable(), IsEmpty());
}

}  // namespace
}  // namespace kelvo_client::indexer::testing
