// Opening the index: schema, migrations, journal mode and open failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "indexer/indexer.h"
#include "support/testing.h"
#include "test_util.h"

namespace kelvo_client::indexer::testing {
namespace {

using ::kelvo_client::support::testing::PrintTo;

using support::testing::HasFullMessage;
using support::testing::IsOk;
using ::testing::ElementsAre;

// Each test drives open() or Indexer::open against the file at db(). Tests that need an older or
// broken database write it there first, because open() is the step that creates or migrates the
// tables.
class OpenIndex : public IndexFixture {};

TEST_F(OpenIndex, CreatesEveryTableAndIndexAndReopensUnchanged) {
  {
    // The scope closes this Indexer, so the queries below read what was left in the file and the
    // later open is a true reopen.
    Indexer idx = open();
    EXPECT_EQ(*idx.file_count(), 0);
  }
  // The inner SELECT sorts the names before group_concat joins them. The filter drops SQLite's own
  // objects, such as automatic indexes, so the list holds only what the schema declares.
  const std::string objects =
      "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY "
      "name)";
  EXPECT_EQ(raw_query(db(), objects),
            "chunk_manifest,files,html_pages,idx_html_pages_dirty,idx_synced,project_structure,refused_files,"
            "source_cache");
  // Comparing the CREATE statements, not just the names, also catches a reopen that alters or
  // rebuilds a table.
  const std::string schema = raw_query(db(), "SELECT group_concat(sql, ';') FROM sqlite_master");
  ASSERT_THAT(Indexer::open(db(), root(), clock_), IsOk());
  EXPECT_EQ(raw_query(db(), "SELECT group_concat(sql, ';') FROM sqlite_master"), schema);
}

TEST_F(OpenIndex, UsesWriteAheadJournal) {
  Indexer idx = open();
  // WAL mode is stored in the database file, so a query that goes by path sees it too.
  EXPECT_EQ(raw_query(db(), "PRAGMA journal_mode"), "wal");
}

TEST_F(OpenIndex, TheDatabaseAndItsJournalFilesAreOwnerOnlyWhateverTheUmask) {
  // A umask of 0 strips no permission bits, so 0600 can only come from the code being tested. The
  // umask belongs to the whole process and is put back at the end.
  const mode_t old = ::umask(0);
  {
    Indexer idx = open();
    // The write brings the -wal and -shm files into being. SQLite normally removes them when the
    // last connection closes, so they are checked while idx is still open.
    ASSERT_THAT(idx.mark_synced("a"), IsOk());
    for (const char* suffix : {"", "-wal", "-shm"}) {
      SCOPED_TRACE(suffix);
      fs::path file = db().string() + suffix;
      EXPECT_EQ(static_cast<unsigned>(fs::status(file).permissions()), 0600u);
    }
  }
  ::umask(old);
}

TEST_F(OpenIndex, AddsSyncedAtToAnOldFilesTable) {
  // This table has no synced_at column. The migration must add it and keep the row, whose
  // synced_at then reads as nullopt although synced is true.
  raw_sql(db(),
          "CREATE TABLE files (relative_path TEXT PRIMARY KEY, mtime INTEGER NOT NULL, sha256_hash TEXT NOT NULL, "
          "size INTEGER NOT NULL, synced INTEGER DEFAULT 0);"
          "INSERT INTO files VALUES ('a.md', 5, 'h', 1, 1);");
  Indexer idx = open();
  auto row = idx.get_file("a.md");
  ASSERT_THAT(row, IsOk());
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ(**row, (FileEntry{"a.md", 5, "h", 1, true, std::nullopt}));
}

struct FoldCase {
  const char* name;
  std::string rows;  // VALUES of (relative_path, mtime, sha256_hash, size, synced, synced_at)
  std::vector<FileEntry> want;
};

class CaseFoldMigration : public IndexFixture, public ::testing::WithParamInterface<FoldCase> {};

TEST_P(CaseFoldMigration, KeepsOneRowPerLowerCasedKey) {
  raw_sql(db(),
          "CREATE TABLE files (relative_path TEXT PRIMARY KEY, mtime INTEGER NOT NULL, sha256_hash TEXT NOT NULL, "
          "size INTEGER NOT NULL, synced INTEGER DEFAULT 0, synced_at INTEGER);"
          "INSERT INTO files VALUES " +
              GetParam().rows);
  Indexer idx = open();
  auto rows = idx.get_all_files();
  ASSERT_THAT(rows, IsOk());
  EXPECT_EQ(*rows, GetParam().want);
}

// When keys differ only in case, the later synced_at wins: time 100 beats NULL, even though the
// losing row has mtime 9 against 1. At equal sync times the later mtime wins, 7 over 3. Only ASCII
// letters are folded, so the UTF-8 capital in the last case keeps its bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, CaseFoldMigration,
    ::testing::Values(FoldCase{"latest_sync_wins",
                               "('Docs/A.md', 1, 'x', 1, 1, 100), ('docs/a.md', 9, 'y', 2, 0, NULL)",
                               {{"docs/a.md", 1, "x", 1, true, 100}}},
                      FoldCase{"equal_sync_later_mtime_wins",
                               "('README.md', 3, 'x', 1, 1, 50), ('readme.md', 7, 'y', 2, 1, 50)",
                               {{"readme.md", 7, "y", 2, true, 50}}},
                      FoldCase{"single_upper_case_key_is_lowered",
                               "('Only.MD', 1, 'x', 1, 0, NULL)",
                               {{"only.md", 1, "x", 1, false, std::nullopt}}},
                      FoldCase{"non_ascii_capital_stays",
                               "('\xC3\x89t\xC3\xA9.md', 1, 'x', 1, 0, NULL)",
                               {{"\xC3\x89t\xC3\xA9.md", 1, "x", 1, false, std::nullopt}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenIndex, FileThatIsNotADatabaseFailsWithoutContext) {
  // The file must not be empty, since SQLite accepts an empty file as a new database.
  write_file(db(), std::string(4096, 'x'), kNow);
  EXPECT_THAT(Indexer::open(db(), root(), clock_), HasFullMessage("file is not a database"));
}

TEST_F(OpenIndex, UnopenablePathsFailWithContext) {
  struct Case {
    const char* name;
    fs::path path;
    std::string want;
  };
  const fs::path missing = tmp_.path() / "no-such-folder" / "index.db";
  // The explicit length of 7 keeps the NUL and what follows it; without it the string would end at
  // "/a". The reported position counts from zero, so it is the folder's length plus 2, for the
  // slash and the "a".
  const fs::path with_nul = fs::path(tmp_.path().string() + std::string("/a\0b.db", 7));
  const Case cases[] = {
      {"missing_parent", missing,
       "Failed to open database at \"" + missing.string() + "\": unable to open database file"},
      {"nul_byte", with_nul,
       "Failed to open database at \"" + tmp_.path().string() + "/a\\0b.db\": path contains a NUL byte at position " +
           std::to_string(tmp_.path().string().size() + 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Indexer::open(c.path, root(), clock_), HasFullMessage(c.want));
  }
}

TEST_F(OpenIndex, ValueOfTheWrongStorageClassFailsTheRead) {
  { Indexer idx = open(); }
  // SQLite keeps 'soon' as text in an INTEGER column because it can't be converted, and an
  // explicit NULL overrides the default of synced. The column indexes in the messages count from
  // zero.
  raw_sql(db(), "INSERT INTO files VALUES ('a', 'soon', 'h', 1, 0, NULL, NULL), ('b', 1, 'h', 1, NULL, NULL, NULL)");
  Indexer idx = open();
  EXPECT_THAT(idx.get_file("a"), HasFullMessage("Invalid column type Text at index: 1, name: mtime"));
  EXPECT_THAT(idx.get_file("b"), HasFullMessage("Invalid column type Null at index: 4, name: synced"));
  // One bad row fails the whole listing; it is not skipped.
  EXPECT_THAT(idx.get_all_files(), HasFullMessage("Invalid column type Text at index: 1, name: mtime"));
}

}  // namespace
}  // namespace kelvo_client::indexer::testing
