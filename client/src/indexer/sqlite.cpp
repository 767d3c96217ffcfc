/*
 * Wraps the SQLite C API so that failures come back as Result or Status values carrying SQLite's
 * message. A Connection opens and owns the database handle, and a Statement is prepared from it,
 * bound, stepped and read column by column, then reset before it is bound again. Each Statement
 * keeps the raw connection handle for error texts and change counts, so the Connection must
 * outlive it. Column readers check the stored type first and refuse a mismatch instead of letting
 * SQLite convert.
 */
#include "indexer/sqlite.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "support/files.h"

namespace kelvo_client::indexer::detail {

namespace {

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

Result<Connection> Connection::open(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // c_str() would end at an embedded NUL, so "a\0b" would open "a"; it is refused here with
  // position 1.
  if (auto nul = native.find('\0'); nul != std::string::npos) {
    return Error(fmt::format("path contains a NUL byte at position {}", nul));
  }
  // SQLite would create the file 0644 and gives its journal files the file's mode; the
  // index holds cached sources and pages, so it is created 0600 first. Where this fails,
  // SQLite's own open reports the cause.
  const bool names_a_file = !native.empty() && native != ":memory:" && !native.starts_with("file:");
  // O_EXCL makes this succeed only for a new file, so an existing database keeps its mode. The
  // umask can clear bits from the requested mode, hence the fchmod.
  if (support::UniqueFd fd(names_a_file ? ::open(native.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1);
      fd) {
    (void)::fchmod(fd.get(), 0600);
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(native.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // The handle exists (and must be closed) even when the open failed.
  Connection conn(raw);
  if (raw == nullptr) return Error(sqlite3_errstr(rc));
  if (rc != SQLITE_OK) return conn.last_error();
  sqlite3_extended_result_codes(raw, 1);
  // Waits up to 5000 ms on a lock held by another connection before a call fails as busy.
  sqlite3_busy_timeout(raw, 5000);
  return conn;
}

std::string Connection::errmsg() const { return db_ ? sqlite3_errmsg(db_.get()) : "out of memory"; }

Status Connection::exec(const char* sql) const {
  char* message = nullptr;
  int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // The text is copied before SQLite's buffer is freed.
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return Error(std::move(text));
}

Result<Statement> Statement::prepare(const Connection& conn, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(conn.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement stmt(conn.get(), raw);
  if (rc != SQLITE_OK) return conn.last_error();
  return stmt;
}

// Parameter indexes start at 1, whereas the column readers count from 0.
Status Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_.get(), index, value) != SQLITE_OK) return Error(sqlite3_errmsg(db_));
  return {};
}

Status Statement::bind(int index, std::string_view value) {
  if (sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return Error(sqlite3_errmsg(db_));
  }
  return {};
}

// SQLITE_STATIC makes no copy: the bytes must stay alive and unchanged until the parameter is
// rebound or cleared, or the statement is destroyed.
Status Statement::bind(int index, BorrowedText value) {
  if (sqlite3_bind_text64(stmt_.get(), index, value.text.data(), value.text.size(), SQLITE_STATIC, SQLITE_UTF8) !=
      SQLITE_OK) {
    return Error(sqlite3_errmsg(db_));
  }
  return {};
}

Status Statement::bind(int index, std::optional<std::int64_t> value) {
  // Dereferencing selects the plain integer overload; passing the optional would recurse.
  if (value) return bind(index, *value);
  if (sqlite3_bind_null(stmt_.get(), index) != SQLITE_OK) return Error(sqlite3_errmsg(db_));
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Error(sqlite3_errmsg(db_));
}

void Statement::reset() {
  // A failure of the last step is reported again by reset; it was reported by that step.
  sqlite3_reset(stmt_.get());
  // sqlite3_reset keeps bindings, so they are cleared to NULL lest old values reach the next run.
  sqlite3_clear_bindings(stmt_.get());
}

Status Statement::run() {
  KELVO_TRY(step());
  return {};
}

Result<int> Statement::run_counting() {
  KELVO_TRY(step());
  // The count belongs to the connection, so it is read before another statement can change it. An
  // UPDATE matching three rows gives 3.
  return sqlite3_changes(db_);
}

Error Statement::type_error(int index) const {
  return Error(fmt::format("Invalid column type {} at index: {}, name: {}",
                           storage_class_name(sqlite3_column_type(stmt_.get(), index)), index,
                           sqlite3_column_name(stmt_.get(), index)));
}

Result<std::int64_t> Statement::column_int64(int index) const {
  // Without this check SQLite would coerce, reading the text "12abc" as 12.
  if (sqlite3_column_type(stmt_.get(), index) != SQLITE_INTEGER) return type_error(index);
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_.get(), index));
}

Result<std::optional<std::int64_t>> Statement::column_opt_int64(int index) const {
  int type = sqlite3_column_type(stmt_.get(), index);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>{};
  if (type != SQLITE_INTEGER) return type_error(index);
  return std::optional<std::int64_t>{sqlite3_column_int64(stmt_.get(), index)};
}

Result<bool> Statement::column_bool(int index) const {
  // NULL is an error here, not false.
  KELVO_TRY_ASSIGN(std::int64_t v, column_int64(index));
  return v != 0;
}

Result<std::string> Statement::column_text(int index) const {
  if (sqlite3_column_type(stmt_.get(), index) != SQLITE_TEXT) return type_error(index);
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), index));
  // Asked after the text call, so the length is that of the UTF-8 form; using it preserves
  // embedded NULs.
  int bytes = sqlite3_column_bytes(stmt_.get(), index);
  return std::string(text, static_cast<std::size_t>(bytes));
}

}  // namespace kelvo_client::indexer::detail
