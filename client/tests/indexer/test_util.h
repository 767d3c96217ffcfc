// Shared fixture pieces of the index tests: raw SQL on the database file and a fixture with
// a project folder, its database and a fake clock.
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/test_support.h"
#include "indexer/indexer.h"
#include "support/clock.h"

namespace kelvo_client::indexer::testing {

namespace fs = std::filesystem;

using test_support::set_mtime;
using test_support::TempDir;
using test_support::write_file;

// Runs SQL directly on a database file (set-up of old schemas, odd rows).
inline void raw_sql(const fs::path& db, const std::string& sql) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open(db.c_str(), &raw);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> conn(raw, &sqlite3_close);
  ASSERT_EQ(rc, SQLITE_OK);
  char* err = nullptr;
  rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &err);
  std::string message = err ? err : "";
  sqlite3_free(err);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// One text value of a query (empty when no row), for checking what was stored.
inline std::string raw_query(const fs::path& db, const std::string& sql) {
  sqlite3* raw = nullptr;
  sqlite3_open(db.c_str(), &raw);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> conn(raw, &sqlite3_close);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    std::string message = "<";
    message += sqlite3_errmsg(raw);
    message += '>';
    return message;
  }
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> owned(stmt, &sqlite3_finalize);
  if (sqlite3_step(stmt) != SQLITE_ROW) return "";
  const unsigned char* text = sqlite3_column_text(stmt, 0);
  return text ? reinterpret_cast<const char*>(text) : "NULL";
}

// A project folder, a database beside it and a fake clock at kNow.
class IndexFixture : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNow = 1'700'000'000;

  fs::path root() const { return tmp_.path() / "project"; }
  fs::path db() const { return tmp_.path() / "index.db"; }

  void SetUp() override { fs::create_directories(root()); }

  Indexer open() {
    auto idx = Indexer::open(db(), root(), clock_);
    EXPECT_TRUE(idx.has_value()) << (idx ? "" : idx.error().full());
    return std::move(*idx);
  }

  TempDir tmp_{"kelvo-indexer"};
  std::shared_ptr<support::FakeClock> clock_ = std::make_shared<support::FakeClock>(kNow);
};

}  // namespace kelvo_client::indexer::testing
