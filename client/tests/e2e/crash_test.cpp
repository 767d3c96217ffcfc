// A process killed at any point of a scan or a sync pass leaves an index that opens, passes
// SQLite's integrity check, claims nothing the service does not hold, and converges with the
// next pass. Half the kills land while a scan writes a large folder's rows, between and
// inside its transactions.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "e2e_fixture.h"

namespace kelvo_client::e2e::testing {
namespace {

using support::testing::IsOk;
using ::testing::IsEmpty;

constexpr std::uint32_t kSeed = 20261216;
constexpr int kRounds = 8;
// Files of the folder whose scan is interrupted: many transactions' worth.
constexpr int kBulkFiles = 4000;

// Runs in the forked child: its own client and index connection, passes until killed. Never
// returns; touches nothing of the parent's but the files.
[[noreturn]] void run_passes(const std::string& base_url, const fs::path& credentials, const fs::path& db,
                             const fs::path& root) {
  auto api = api::client::ApiClient::create(base_url, credentials);
  auto idx = indexer::Indexer::open(db, root);
  if (!api || !idx) ::_exit(2);
  syncer::Syncer engine(std::move(*api), std::move(*idx), root);
  for (int i = 0; i < 3; ++i) {
    if (!engine.full_scan()) ::_exit(3);
    if (!engine.sync_all()) ::_exit(4);
  }
  ::_exit(0);
}

// "ok", or the first line SQLite's integrity check reports.
std::string integrity(const fs::path& db) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> conn(raw, &sqlite3_close);
  if (rc != SQLITE_OK) return "open failed: " + std::string(sqlite3_errstr(rc));
  sqlite3_stmt* raw_stmt = nullptr;
  if (sqlite3_prepare_v2(conn.get(), "PRAGMA integrity_check", -1, &raw_stmt, nullptr) != SQLITE_OK) {
    return "prepare failed: " + std::string(sqlite3_errmsg(conn.get()));
  }
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw_stmt, &sqlite3_finalize);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return "no result: " + std::string(sqlite3_errmsg(conn.get()));
  return reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
}

// The rows whose key starts with `prefix`, read through a connection of its own.
std::int64_t count_rows(const fs::path& db, const std::string& prefix) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> conn(raw, &sqlite3_close);
  if (rc != SQLITE_OK) return -1;
  sqlite3_busy_timeout(raw, 5000);
  sqlite3_stmt* raw_stmt = nullptr;
  if (sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM files WHERE substr(relative_path, 1, ?1) = ?2", -1, &raw_stmt,
                         nullptr) != SQLITE_OK) {
    return -1;
  }
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw_stmt, &sqlite3_finalize);
  sqlite3_bind_int(raw_stmt, 1, static_cast<int>(prefix.size()));
  sqlite3_bind_text(raw_stmt, 2, prefix.c_str(), static_cast<int>(prefix.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(raw_stmt) != SQLITE_ROW) return -1;
  return sqlite3_column_int64(raw_stmt, 0);
}

class CrashTest : public SiteTest {};

TEST_F(CrashTest, AKilledPassNeverCorruptsTheIndexAndTheNextPassConverges) {
  std::mt19937 rng(kSeed);
  std::uniform_int_distribution<int> kill_after_ms(0, 300);
  for (int i = 0; i < 30; ++i) write("base/file-" + std::to_string(i) + ".md", std::string(2000 + i, 'b'));

  // The index exists before the first child, which may die before it opens anything.
  ASSERT_THAT(indexer::Indexer::open(db_path_, root_), IsOk());
  int killed_mid_run = 0;
  int killed_mid_scan = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Work for the child: new files, edits and deletions since the last round.
    for (int i = 0; i < 40; ++i) {
      write("r" + std::to_string(round) + "/new-" + std::to_string(i) + ".txt", std::string(4096, char('a' + round)));
    }
    for (int i = round; i < 30; i += 7)
      write("base/file-" + std::to_string(i) + ".md", "edited in round " + std::to_string(round));
    if (round > 0) fs::remove_all(root_ / ("r" + std::to_string(round - 1)));

    const bool mid_scan = round % 2 == 1;
    const std::string bulk = "bulk" + std::to_string(round) + "/";
    if (mid_scan) {
      for (int i = 0; i < kBulkFiles; ++i) write(bulk + "f" + std::to_string(i) + ".txt", std::string(512, 'k'));
    }

    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) run_passes(service_.base_url(), credentials_path_, db_path_, root_);
    if (mid_scan) {
      // The kill point: once the scan has committed a random number of the folder's rows.
      const std::int64_t threshold = std::uniform_int_distribution<std::int64_t>(1, kBulkFiles - 1000)(rng);
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (count_rows(db_path_, bulk) < threshold && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms(rng)));  // the random kill point
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status)) {
      ++killed_mid_run;
    } else {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "the child's passes failed";
    }

    EXPECT_EQ(integrity(db_path_), "ok");
    auto idx = indexer::Indexer::open(db_path_, root_);
    ASSERT_THAT(idx, IsOk());
    auto all = idx->get_all_files();
    ASSERT_THAT(all, IsOk());
    EXPECT_THAT(synced_but_not_taken(*all), IsEmpty());
    if (mid_scan) {
      const std::int64_t written = count_rows(db_path_, bulk);
      if (written > 0 && written < kBulkFiles) ++killed_mid_scan;
      // Gone before the next round: its rows turn stale and its files never need uploading.
      fs::remove_all(root_ / bulk);
    }
  }
  EXPECT_GE(killed_mid_scan, kRounds / 4);
  // A seed whose delays all outlast the child proves nothing.
  EXPECT_GE(killed_mid_run, kRounds / 2);

  auto engine = make_engine();
  ASSERT_NE(engine, nullptr);
  ASSERT_THAT(engine->full_scan(), IsOk());
  ASSERT_THAT(engine->sync_all(), IsOk());
  EXPECT_TRUE(converged(*engine)) << "unsynced: " << ::testing::PrintToString(unsynced_keys(*engine));
  EXPECT_EQ(integrity(db_path_), "ok");
}

}  // namespace
}  // namespace kelvo_client::e2e::testing
