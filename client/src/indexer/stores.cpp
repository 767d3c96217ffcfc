// indexer/stores.cpp - the page cache, source cache, chunk manifest and project structure
// stores of the index.
#include <string>

#include "indexer/indexer.h"
#include "support/log.h"

namespace kelvo_client::indexer {

using detail::BorrowedText;
using detail::Statement;
using support::Error;

namespace {

// Columns are read by position, so a query that feeds this must select namespace, path, content,
// updated_at and dirty in that order. The readers check the storage class, so a NULL or a shifted
// column makes the read fail instead of filling the wrong field.
Result<HtmlCacheEntry> read_page(const Statement& stmt) {
  HtmlCacheEntry e;
  KELVO_TRY_ASSIGN(e.namespace_, stmt.column_text(0));
  KELVO_TRY_ASSIGN(e.path, stmt.column_text(1));
  KELVO_TRY_ASSIGN(e.content, stmt.column_text(2));
  KELVO_TRY_ASSIGN(e.updated_at, stmt.column_int64(3));
  KELVO_TRY_ASSIGN(e.dirty, stmt.column_bool(4));
  return e;
}

// Rolls back unless committed, so every way out of a failed write leaves no open transaction.
class Transaction {
 public:
  // Takes SQLite's write lock at once, so what is read after this call cannot be changed by
  // another connection before the commit. When BEGIN fails no Transaction exists, and so no
  // ROLLBACK is sent.
  static Result<Transaction> begin_immediate(const detail::Connection& conn) {
    KELVO_TRY(conn.exec("BEGIN IMMEDIATE"));
    return Transaction(conn);
  }
  // The source gives up its open flag, so the object that begin_immediate() moves into its Result
  // does not roll back the transaction that the caller now holds.
  Transaction(Transaction&& o) noexcept : conn_(o.conn_), open_(std::exchange(o.open_, false)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() {
    if (open_) (void)conn_->exec("ROLLBACK");
  }
  Status commit() {
    open_ = false;
    return conn_->exec("COMMIT");
  }

 private:
  explicit Transaction(const detail::Connection& conn) : conn_(&conn), open_(true) {}
  // Borrowed: the connection must outlive this object, because the destructor may still run a
  // statement on it.
  const detail::Connection* conn_;
  bool open_;
};

// Runs one conditional write; true when it changed a row.
template <class... A>
Result<bool> changed_a_row(const detail::Connection& conn, std::string_view sql, const A&... args) {
  // The arguments fill the placeholders from left to right, so their order has to follow the SQL
  // text and not the parameter order of the calling method. Borrowed text only has to last until
  // run_counting() returns, which is before this function does.
  KELVO_TRY_ASSIGN(Statement stmt, Statement::prepare(conn, sql));
  KELVO_TRY(stmt.bind_all(args...));
  KELVO_TRY_ASSIGN(int changed, stmt.run_counting());
  // No changed row is an ordinary answer, not an error: either the condition did not hold or there
  // was no such row.
  return changed > 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Page cache

Result<std::optional<HtmlCacheEntry>> Indexer::get_html_cache(std::string_view ns, std::string_view path) {
  // The pair (namespace, path) is the conflict key of the upserts below, so at most one row can
  // match and a single step is enough. A missing page gives an empty optional, while a failed step
  // or column read gives an error.
  KELVO_TRY_ASSIGN(Statement stmt, Statement::prepare(conn_,
                                                      "SELECT namespace, path, content, updated_at, dirty FROM "
                                                      "html_pages WHERE namespace = ? AND path = ?"));
  KELVO_TRY(stmt.bind_all(ns, path));
  KELVO_TRY_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<HtmlCacheEntry>();
  KELVO_TRY_ASSIGN(HtmlCacheEntry e, read_page(stmt));
  return std::optional<HtmlCacheEntry>(std::move(e));
}

// Reads the flag without loading the page text. The result has three successful states: no such
// page, clean and dirty; testing only the optional tells whether the page exists, not whether it
// is dirty.
Result<std::optional<bool>> Indexer::html_cache_dirty(std::string_view ns, std::string_view path) {
  KELVO_TRY_ASSIGN(Statement stmt,
                   Statement::prepare(conn_, "SELECT dirty FROM html_pages WHERE namespace = ? AND path = ?"));
  KELVO_TRY(stmt.bind_all(ns, path));
  KELVO_TRY_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<bool>();
  KELVO_TRY_ASSIGN(bool dirty, stmt.column_bool(0));
  return std::optional<bool>(dirty);
}

// Writes without any condition: an existing row loses its old content and takes the given flag,
// even if it was dirty. Callers that must not overwrite a local edit use
// set_html_cache_clean_unless_dirty().
Status Indexer::set_html_cache(std::string_view ns, std::string_view path, std::string_view content, bool dirty) {
  KELVO_TRY_ASSIGN(std::int64_t now, now_seconds());
  KELVO_TRY_ASSIGN(Statement stmt,
                   Statement::prepare(conn_,
                                      "INSERT INTO html_pages (namespace, path, content, updated_at, dirty) VALUES (?, "
                                      "?, ?, ?, ?) ON CONFLICT(namespace, path) DO UPDATE SET content = "
                                      "excluded.content, updated_at = excluded.updated_at, dirty = excluded.dirty"));
  // The page text is bound without a copy, which holds because the statement runs before this
  // method returns and the caller's view is still valid.
  KELVO_TRY(stmt.bind_all(ns, path, BorrowedText{content}, now, dirty));
  return stmt.run();
}

// Setting the flag also renews updated_at, so a timestamp read earlier may stop matching in
// clear_html_cache_dirty_if_updated_at(). A page that is not in the cache is not created, and the
// call still succeeds.
Status Indexer::mark_html_cache_dirty(std::string_view ns, std::string_view path, bool dirty) {
  KELVO_TRY_ASSIGN(std::int64_t now, now_seconds());
  KELVO_TRY_ASSIGN(Statement stmt, Statement::prepare(conn_,
                                                      "UPDATE html_pages SET dirty = ?, updated_at = ? WHERE "
                                                      "namespace = ? AND path = ?"));
  KELVO_TRY(stmt.bind_all(dirty, now, ns, path));
  return stmt.run();
}

// Clears the flag only while the stored text is still the text the caller names. If the caller
// passes "A" but the row has since become "B", no row matches, the page stays dirty and the result
// is false. The flag itself is not tested, so a page that is already clean with equal text also
// gives true.
Result<bool> Indexer::clear_html_cache_dirty_if_content(std::string_view ns, std::string_view path,
                                                        std::string_view content) {
  KELVO_TRY_ASSIGN(std::int64_t now, now_seconds());
  return changed_a_row(conn_,
                       "UPDATE html_pages SET dirty = 0, updated_at = ? WHERE namespace = ? AND path = ? AND "
                       "content = ?",
                       now, ns, path, BorrowedText{content});
}

// One statement covers three cases: a missing page is inserted clean, a clean one is replaced, and
// a dirty one fails the WHERE of the upsert, so it keeps its content and the result is false.
// Checking the flag in a separate query first would leave a gap in which another connection could
// store an edit.
Result<bool> Indexer::set_html_cache_clean_unless_dirty(std::string_view ns, std::string_view path,
                                                        std::string_view content) {
  KELVO_TRY_ASSIGN(std::int64_t now, now_seconds());
  return changed_a_row(conn_,
                       "INSERT INTO html_pages (namespace, path, content, updated_at, dirty) VALUES (?, ?, ?, ?, 0) "
                       "ON CONFLICT(namespace, path) DO UPDATE SET content = excluded.content, updated_at = "
                       "excluded.updated_at, dirty = 0 WHERE html_pages.dirty = 0",
                       ns, path, BorrowedText{content}, now);
}

// Uses the timestamp in place of the content as proof that the row is the one the caller read.
// Success renews updated_at and clears the flag, so repeating the call with the same arguments
// gives false.
Result<bool> Indexer::clear_html_cache_dirty_if_updated_at(std::string_view ns, std::string_view path,
                                                           std::int64_t updated_at) {
  KELVO_TRY_ASSIGN(std::int64_t now, now_seconds());
  return changed_a_row(conn_,
                       "UPDATE html_pages SET dirty = 0, updated_at = ? WHERE namespace = ? AND path = ? AND dirty "
                       "= 1 AND updated_at = ?",
                       now, ns, path, updated_at);
}

// Lets SQLite measure the pages so that their text is not loaded. length() counts characters of a
// text value, not bytes: a page holding only "é" has size 1, though it takes two bytes in UTF-8.
Result<std::vector<HtmlCacheInfo>> Indexer::list_html_cache_info(std::string_view ns) {
  KELVO_TRY_ASSIGN(Statement stmt, Statement::prepare(conn_,
                                                      "SELECT path, length(content), updated_at, dirty FROM "
                                                      "html_pages WHERE namespace = ? ORDER BY path"));
  KELVO_TRY(stmt.bind_all(ns));
  return stmt.all_rows([](const Statement& row) -> Result<HtmlCacheInfo> {
    HtmlCacheInfo info;
    KELVO_TRY_ASSIGN(info.path, row.column_text(0));
    KELVO_TRY_ASSIGN(info.size, row.column_int64(1));
    KELVO_TRY_ASSIGN(info.updated_at, row.column_int64(2));
    KELVO_TRY_ASSIGN(info.dirty, row.column_bool(3));
    return info;
  });
}

// The query must have a single placeholder, for the namespace, and the column order that
// read_page() expects. One row that cannot be read fails the whole list; it is not skipped.
Result<std::vector<HtmlCacheEntry>> Indexer::query_pages(std::string_view sql, std::string_view ns) {
  KELVO_TRY_ASSIGN(Statement stmt, Statement::prepare(conn_, sql));
  KELVO_TRY(stmt.bind_all(ns));
  return stmt.all_rows(read_page);
}

// Holds the full text of every page of the namespace in memory at once; list_html_cache_info() is
// the lighter choice when only sizes, times and flags are needed.
Result<std::vector<HtmlCacheEntry>> Indexer::list_html_cache_entries(std::string_view ns) {
  return query_pages(
      "SELECT namespace, path, content, updated_at, dirty FROM html_pages WHERE namespace = ? ORDER BY path", ns);
}

Result<std::vector<HtmlCacheEntry>> Indexer::list_dirty_html_cache(std::string_view ns) {
  return query_pages(
      "SELECT namespace, path, content, updated_at, dirty FROM html_pages WHERE namespace = ? AND dirty = 1 ORDER BY "
      "path",
      ns);
}

// ---------------------------------------------------------------------------------------
// Source cache

Result<std::optional<SourceCacheEntry>> Indexer::get_source_cache(std::string_view key) {
  // The hash is returned as it was stored and is not compared with the content here. The key must
  // be spelled exactly as it was on writing, since no method of this store normalises it.
  KELVO_TRY_ASSIGN(Statement stmt, Statement::prepare(conn_,
                                                      "SELECT path, content, sha256_hash, updated_at FROM "
                                                      "source_cache WHERE path = ?"));
  KELVO_TRY(stmt.bind_all(key));
  KELVO_TRY_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<SourceCacheEntry>();
  SourceCacheEntry e;
  KELVO_TRY_ASSIGN(e.path, stmt.column_text(0));
  KELVO_TRY_ASSIGN(e.content, stmt.column_text(1));
  KELVO_TRY_ASSIGN(e.sha256_hash, stmt.column_text(2));
  KELVO_TRY_ASSIGN(e.updated_at, stmt.column_int64(3));
  return std::optional<SourceCacheEntry>(std::move(e));
}

// Content and hash are replaced together in one statement, so a reader cannot see a new text
// beside an old hash. The hash is taken as given and not computed from the content.
Status Indexer::set_source_cache(std::string_view key, std::string_view content, std::string_view sha256) {
  KELVO_TRY_ASSIGN(std::int64_t now, now_seconds());
  KELVO_TRY_ASSIGN(Statement stmt,
                   Statement::prepare(conn_,
                                      "INSERT INTO source_cache (path, content, sha256_hash, updated_at) VALUES (?, ?, "
                                      "?, ?) ON CONFLICT(path) DO UPDATE SET content = excluded.content, sha256_hash "
                                      "= excluded.sha256_hash, updated_at = excluded.updated_at"));
  KELVO_TRY(stmt.bind_all(key, content, sha256, now));
  return stmt.run();
}

// Deleting a key that is not stored changes nothing and succeeds.
Status Indexer::delete_source_cache(std::string_view key) {
  KELVO_TRY_ASSIGN(Statement stmt, Statement::prepare(conn_, "DELETE FROM source_cache WHERE path = ?"));
  KELVO_TRY(stmt.bind_all(key));
  return stmt.run();
}

// ---------------------------------------------------------------------------------------
// Chunk manifest

Result<std::optional<api::client::ChunkManifest>> Indexer::get_chunk_manifest() {
  // The table is used as a single slot: reading, writing and deleting all address the row with id
  // 1.
  KELVO_TRY_ASSIGN(Statement stmt, Statement::prepare(conn_, "SELECT manifest_json FROM chunk_manifest WHERE id = 1"));
  KELVO_TRY_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<api::client::ChunkManifest>();
  KELVO_TRY_ASSIGN(std::string text, stmt.column_text(0));
  // A stored text that does not parse is reported as an error with context, so callers can tell it
  // from the empty optional that means nothing is stored.
  KELVO_TRY_ASSIGN(api::client::ChunkManifest manifest,
                   api::client::ChunkManifest::from_json(text).context("Failed to parse chunk manifest JSON"));
  return std::optional<api::client::ChunkManifest>(std::move(manifest));
}

Status Indexer::set_chunk_manifest(const api::client::ChunkManifest& manifest) {
  KELVO_TRY_ASSIGN(std::int64_t now, now_seconds());
  // Serialised before any statement runs, so a failure here leaves the previous manifest in place.
  KELVO_TRY_ASSIGN(std::string text, manifest.to_json());
  KELVO_TRY_ASSIGN(Statement stmt, Statement::prepare(conn_,
                                                      "INSERT INTO chunk_manifest (id, manifest_json, updated_at) "
                                                      "VALUES (1, ?, ?) ON CONFLICT(id) DO UPDATE SET manifest_json = "
                                                      "excluded.manifest_json, updated_at = excluded.updated_at"));
  KELVO_TRY(stmt.bind_all(std::string_view(text), now));
  return stmt.run();
}

Status Indexer::delete_chunk_manifest() {
  KELVO_TRY_ASSIGN(Statement stmt, Statement::prepare(conn_, "DELETE FROM chunk_manifest WHERE id = 1"));
  return stmt.run();
}

// ---------------------------------------------------------------------------------------
// Project structure

Result<std::optional<StoredStructure>> Indexer::get_structure() {
  // Like the manifest, the structure lives in one row with id 1. The row holds the local version
  // and the server's version separately, along with whether the two sides agree.
  KELVO_TRY_ASSIGN(Statement stmt, Statement::prepare(conn_,
                                                      "SELECT structure_json, version, synced, server_version FROM "
                                                      "project_structure WHERE id = 1"));
  KELVO_TRY_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<StoredStructure>();
  KELVO_TRY_ASSIGN(std::string text, stmt.column_text(0));
  StoredStructure out;
  KELVO_TRY_ASSIGN(out.document,
                   structure::ProjectStructure::from_json(text).context("Failed to parse project structure JSON"));
  KELVO_TRY_ASSIGN(out.version, stmt.column_int64(1));
  KELVO_TRY_ASSIGN(out.synced, stmt.column_bool(2));
  // NULL is a valid value here: a row first stored by a local edit has no server version until one
  // is recorded.
  KELVO_TRY_ASSIGN(out.server_version, stmt.column_opt_int64(3));
  return std::optional<StoredStructure>(std::move(out));
}

// Reads the number without parsing the JSON, so it works even when the stored document could not
// be parsed. It opens no transaction; a caller that acts on the answer needs to hold the write
// lock already, as store_local_structure() and set_structure_from_server_if() do.
Result<std::optional<std::int64_t>> Indexer::stored_structure_version() {
  KELVO_TRY_ASSIGN(Statement stmt, Statement::prepare(conn_, "SELECT version FROM project_structure WHERE id = 1"));
  KELVO_TRY_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<std::int64_t>();
  KELVO_TRY_ASSIGN(std::int64_t v, stmt.column_int64(0));
  return std::optional<std::int64_t>(v);
}

// Replaces the whole document, whatever is stored, and returns its new version. Any error before
// the commit leaves through the destructor of tx, which rolls back.
Result<std::int64_t> Indexer::set_structure(const structure::ProjectStructure& document) {
  // Read and write under one write lock, so two local edits on separate connections never
  // store the same version number or overwrite each other unseen.
  KELVO_TRY_ASSIGN(Transaction tx, Transaction::begin_immediate(conn_));
  KELVO_TRY_ASSIGN(std::int64_t version, store_local_structure(document));
  KELVO_TRY(tx.commit());
  support::log::debug(kLogTarget, "Updated project structure (version {})", version);
  return version;
}

// Reading, changing and storing happen under one write lock, so the callback works on the latest
// document. It must not call a method of this object that begins a transaction, because SQLite
// does not nest BEGIN. The callback cannot cancel: even if it changes nothing, the document is
// stored unsynced under the next version.
Result<std::int64_t> Indexer::update_structure(const std::function<void(structure::ProjectStructure&)>& change) {
  KELVO_TRY_ASSIGN(Transaction tx, Transaction::begin_immediate(conn_));
  // A stored document that fails to parse ends the update here, so it is not replaced by a new
  // one.
  KELVO_TRY_ASSIGN(std::optional<StoredStructure> stored, get_structure());
  structure::ProjectStructure document = stored ? std::move(stored->document) : structure::ProjectStructure::create();
  change(document);
  KELVO_TRY_ASSIGN(std::int64_t version, store_local_structure(document));
  KELVO_TRY(tx.commit());
  support::log::debug(kLogTarget, "Updated project structure (version {})", version);
  return version;
}

// The existence check and the insert are one statement, so no transaction is needed and two
// callers cannot both create the row. An existing row is left untouched and gives false; a new one
// starts unsynced at version 1.
Result<bool> Indexer::create_structure_if_absent(const structure::ProjectStructure& document) {
  KELVO_TRY_ASSIGN(std::int64_t now, now_seconds());
  KELVO_TRY_ASSIGN(std::string text, document.to_json());
  KELVO_TRY_ASSIGN(Statement stmt,
                   Statement::prepare(conn_,
                                      "INSERT INTO project_structure (id, structure_json, version, updated_at, synced, "
                                      "server_version) VALUES (1, ?, 1, ?, 0, NULL) ON CONFLICT(id) DO NOTHING"));
  KELVO_TRY(stmt.bind_all(std::string_view(text), now));
  KELVO_TRY_ASSIGN(int stored, stmt.run_counting());
  return stored > 0;
}

// Inside a write transaction: the document stored unsynced under the stored version + 1.
Result<std::int64_t> Indexer::store_local_structure(const structure::ProjectStructure& document) {
  KELVO_TRY_ASSIGN(std::int64_t now, now_seconds());
  KELVO_TRY_ASSIGN(std::string text, document.to_json());
  // A failing read of the stored version counts as no row.
  std::int64_t version = 1;
  // The first test asks whether the read succeeded, the second whether there was a row. A stored
  // version 7 gives 8; an empty table keeps 1.
  if (auto stored = stored_structure_version(); stored && *stored) version = **stored + 1;

  // The update branch leaves server_version alone, so a local edit keeps the record of the server
  // version already known. The NULL applies only to a first insert.
  KELVO_TRY_ASSIGN(Statement stmt,
                   Statement::prepare(conn_,
                                      "INSERT INTO project_structure (id, structure_json, version, updated_at, synced, "
                                      "server_version) VALUES (1, ?, ?, ?, 0, NULL) ON CONFLICT(id) DO UPDATE SET "
                                      "structure_json = excluded.structure_json, version = excluded.version, "
                                      "updated_at = excluded.updated_at, synced = 0"));
  KELVO_TRY(stmt.bind_all(std::string_view(text), version, now));
  KELVO_TRY(stmt.run());
  return version;
}

// Marks whatever document is stored at this moment, with no check that it is the one the server
// has. When an edit may have come in between, record_pushed_structure() makes that check.
Status Indexer::mark_structure_synced(std::int64_t server_version) {
  KELVO_TRY_ASSIGN(std::int64_t now, now_seconds());
  KELVO_TRY_ASSIGN(Statement stmt, Statement::prepare(conn_,
                                                      "UPDATE project_structure SET synced = 1, server_version = ?, "
                                                      "updated_at = ? WHERE id = 1"));
  KELVO_TRY(stmt.bind_all(server_version, now));
  KELVO_TRY(stmt.run());
  support::log::info(kLogTarget, "Marked project structure as synced (server version {})", server_version);
  return {};
}

// Records a finished push without hiding an edit made while it was under way. The result is true
// only if the stored document is still the pushed one.
Result<bool> Indexer::record_pushed_structure(std::int64_t pushed_version, std::int64_t server_version) {
  KELVO_TRY_ASSIGN(std::int64_t now, now_seconds());
  // Both updates have to see the same row: without the lock, another connection could replace the
  // document between them and have its server version overwritten by the second.
  KELVO_TRY_ASSIGN(Transaction tx, Transaction::begin_immediate(conn_));
  KELVO_TRY_ASSIGN(Statement mark, Statement::prepare(conn_,
                                                      "UPDATE project_structure SET synced = 1, server_version = ?, "
                                                      "updated_at = ? WHERE id = 1 AND version = ?"));
  KELVO_TRY(mark.bind_all(server_version, now, pushed_version));
  KELVO_TRY_ASSIGN(int marked, mark.run_counting());
  // Say version 5 was pushed and an edit has since stored version 6: the first update matches
  // nothing, so only the server version is recorded. The edit keeps its unsynced flag and is still
  // waiting to be pushed.
  if (marked == 0) {
    KELVO_TRY_ASSIGN(Statement base,
                     Statement::prepare(conn_, "UPDATE project_structure SET server_version = ? WHERE id = 1"));
    KELVO_TRY(base.bind_all(server_version));
    KELVO_TRY(base.run());
  }
  KELVO_TRY(tx.commit());
  if (marked > 0) {
    support::log::info(kLogTarget, "Marked project structure as synced (server version {})", server_version);
  }
  return marked > 0;
}

// Compare-and-set: the server's document goes in only if the local version is still the one the
// caller read earlier, so a local edit made since then is not overwritten.
Result<bool> Indexer::set_structure_from_server_if(const structure::ProjectStructure& document, std::int64_t version,
                                                   std::optional<std::int64_t> read_version) {
  KELVO_TRY_ASSIGN(Transaction tx, Transaction::begin_immediate(conn_));
  KELVO_TRY_ASSIGN(std::optional<std::int64_t> stored, stored_structure_version());
  // Two empty optionals are equal, so a caller that found no row may insert as long as there is
  // still none. If it read 3 and the row is now at 4, this returns false and the destructor of tx
  // ends the transaction with nothing written.
  if (stored != read_version) return false;
  // Begins no transaction of its own, so it can run inside this one.
  KELVO_TRY(set_structure_from_server(document, version));
  KELVO_TRY(tx.commit());
  return true;
}

// Overwrites the row without a condition, unsynced local edits included;
// set_structure_from_server_if() is the guarded form.
Status Indexer::set_structure_from_server(const structure::ProjectStructure& document, std::int64_t version) {
  KELVO_TRY_ASSIGN(std::int64_t now, now_seconds());
  KELVO_TRY_ASSIGN(std::string text, document.to_json());
  KELVO_TRY_ASSIGN(Statement stmt,
                   Statement::prepare(conn_,
                                      "INSERT INTO project_structure (id, structure_json, version, updated_at, synced, "
                                      "server_version) VALUES (1, ?, ?, ?, 1, ?) ON CONFLICT(id) DO UPDATE SET "
                                      "structure_json = excluded.structure_json, version = excluded.version, "
                                      "updated_at = excluded.updated_at, synced = 1, server_version = "
                                      "excluded.server_version"));
  // The server's number is bound twice, as local version and as server version, so local numbering
  // goes on from it: after version 12 from the server, the next local edit is stored as 13.
  KELVO_TRY(stmt.bind_all(std::string_view(text), version, now, version));
  KELVO_TRY(stmt.run());
  support::log::info(kLogTarget, "Updated project structure from server (version {})", version);
  return {};
}

}  // namespace kelvo_client::indexer
