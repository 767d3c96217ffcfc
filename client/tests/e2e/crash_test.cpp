// A process killed at any point of a scan or a sync pass leaves an index that opens, passes
// SQLite's integrity check, claims nothing the service does not hold, and converges with the
// next pass.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "e2e_fixture.h"

namespace kelvo_client::e2e::testing {
namespace {

using ::testing::IsEmpty;
using support::testing::IsOk;

constexpr std::uint32_t kSeed = 20261216;
constexpr int kRounds = 8;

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

class CrashTest : public SiteTest {};

TEST_F(CrashTest, AKilledPassNeverCorruptsTheIndexAndTheNextPassConverges) {
  std::mt19937 rng(kSeed);
  std::uniform_int_distribution<int> kill_after_ms(0, 300);
  for (int i = 0; i < 30; ++i) write("base/file-" + std::to_string(i) + ".md", std::string(2000 + i, 'b'));

  // The index exists before the first child, which may die before it opens anything.
  ASSERT_THAT(indexer::Indexer::open(db_path_, root_), IsOk());
  int killed_mid_run = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Work for the child: new files, edits and deletions since the last round.
    for (int i = 0; i < 40; ++i) {
      write("r" + std::to_string(round) + "/new-" + std::to_string(i) + ".txt", std::string(4096, char('a' + round)));
    }
    for (int i = round; i < 30; i += 7) write("base/file-" + std::to_string(i) + ".md", "edited in round " + std::to_string(round));
    if (round > 0) fs::remove_all(root_ / ("r" + std::to_string(round - 1)));

    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) run_passes(service_.base_url(), credentials_path_, db_path_, root_);
    std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms(rng)));  // the random kill point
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
  }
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
