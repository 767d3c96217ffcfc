// indexer/sqlite.h - private: the thin SQLite layer of the index (one owner per handle).
//
// Connection owns a sqlite3* from the moment sqlite3_open_v2 hands it out, so a failed open
// is closed too; Statement owns a sqlite3_stmt* until it is finalised. Errors carry SQLite's
// own message and no context. Neither type is thread-safe: the connection is opened without
// SQLite's mutex, and its owner (one Indexer) is used by one thread at a time.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/error.h"

namespace kelvo_client::indexer::detail {

using support::Error;
using support::Result;
using support::Status;

class Connection {
 public:
  // Read-write, created when missing, URI names, no per-connection mutex, extended result
  // codes, 5000 ms busy timeout. Fails with SQLite's message (or the NUL-byte error).
  static Result<Connection> open(const std::filesystem::path& path);

  sqlite3* get() const { return db_.get(); }
  std::string errmsg() const;
  Error last_error() const { return Error(errmsg()); }

  // Runs one or more statements in order, stopping at the first that fails.
  Status exec(const char* sql) const;

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  explicit Connection(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, Closer> db_;
};

// Text that SQLite reads where it lies instead of copying it at bind time: for large values
// (a whole page), whose copy would be held beside the record SQLite builds from it. The text
// must stay unchanged until the statement has run.
struct BorrowedText {
  std::string_view text;
};

class Statement {
 public:
  static Result<Statement> prepare(const Connection& conn, std::string_view sql);

  Status bind(int index, std::int64_t value);
  Status bind(int index, std::string_view value);
  Status bind(int index, BorrowedText value);
  Status bind(int index, std::optional<std::int64_t> value);
  Status bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }

  // Binds every argument in order, from index 1.
  template <class... A>
  Status bind_all(const A&... args) {
    int index = 0;
    Status st;
    (void)((st = bind(++index, args), st.has_value()) && ...);
    return st;
  }

  // true: a row is ready; false: the statement is done.
  Result<bool> step();
  // Makes a statement that ran ready to run again, with every parameter unbound.
  void reset();

  // Runs a statement that returns no rows.
  Status run();
  // Runs a statement that returns no rows; the number of rows it changed.
  Result<int> run_counting();

  // Steps through every row, turning each into a value with `read` (a callable taking this
  // statement and returning a Result); the first failure, of a step or a read, ends the walk.
  template <class Read>
  auto all_rows(Read read) -> Result<std::vector<typename std::invoke_result_t<Read&, const Statement&>::value_type>> {
    using Row = typename std::invoke_result_t<Read&, const Statement&>::value_type;
    std::vector<Row> out;
    for (;;) {
      KELVO_TRY_ASSIGN(bool row, step());
      if (!row) return out;
      KELVO_TRY_ASSIGN(Row value, read(std::as_const(*this)));
      out.push_back(std::move(value));
    }
  }

  // Column readers check the storage class: a value of another class fails the read.
  Result<std::int64_t> column_int64(int index) const;
  Result<std::optional<std::int64_t>> column_opt_int64(int index) const;
  Result<bool> column_bool(int index) const;
  Result<std::string> column_text(int index) const;

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error type_error(int index) const;

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// Runs `body` in one write transaction: committed when it succeeds, rolled back otherwise.
template <class Body>
Status in_transaction(const Connection& conn, Body&& body) {
  KELVO_TRY(conn.exec("BEGIN IMMEDIATE"));
  Status st = body();
  if (st) st = conn.exec("COMMIT");
  if (!st) (void)conn.exec("ROLLBACK");
  return st;
}

}  // namespace kelvo_client::indexer::detail
