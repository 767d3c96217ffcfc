// The state folder of --data: accounts, token digests, files, structure, builds and pages
// survive a restart. One SQLite database ("state.db") holds everything; a file's bytes are
// kept once per content, by SHA-256.
//
// The state lives in memory as without a folder; the database follows it row by row. Each
// request that changes something ends with one transaction that writes only what it changed
// (Impl::changes): an upload writes its file, not the other 20,000. The write-ahead log keeps
// a stop at any moment from leaving half a transaction behind. The folder and its files are
// the owner's only (0700 / 0600).
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "standin/service.h"

namespace kelvo::standin {

namespace fs = std::filesystem;

namespace {

// The number is kept in the meta table, and load_state() refuses a database that carries another
// one; there is no conversion between formats. It has to change whenever stored rows stop being
// readable by this code, for example when account_record() gains a key, since
// read_account_record() throws on a missing one, or when a table gets another column, since CREATE
// TABLE IF NOT EXISTS leaves an existing table as it is.
constexpr int kStateFormat = 2;
constexpr const char* kDatabaseName = "state.db";

// Thrown by the database calls below and caught where load_state() and save_state() report.
struct StoreFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Deleter for the owning pointer to the connection. If a statement were still open,
// sqlite3_close_v2 would put off the real close until that statement is finalized, where
// sqlite3_close would refuse.
struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// Runs at every open, so each statement must be harmless on a database that already has its
// tables. The index on files.sha256 serves the lookups that decide whether a blob still has a
// file. Of the columns outside the keys, only modified_at of documents may be NULL, for a document
// without a time.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS accounts(email TEXT PRIMARY KEY, record TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS files(email TEXT NOT NULL, path TEXT NOT NULL, sha256 TEXT NOT NULL,
  size INTEGER NOT NULL, content_type TEXT NOT NULL, uploaded_at INTEGER NOT NULL,
  PRIMARY KEY(email, path));
CREATE INDEX IF NOT EXISTS files_by_sha256 ON files(sha256);
CREATE TABLE IF NOT EXISTS blobs(sha256 TEXT PRIMARY KEY, bytes BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS documents(email TEXT NOT NULL, kind TEXT NOT NULL, path TEXT NOT NULL,
  content TEXT NOT NULL, modified_at INTEGER, PRIMARY KEY(email, kind, path));
CREATE TABLE IF NOT EXISTS sources(email TEXT NOT NULL, path TEXT NOT NULL, content TEXT NOT NULL,
  PRIMARY KEY(email, path));
CREATE TABLE IF NOT EXISTS builds(email TEXT NOT NULL, seq INTEGER NOT NULL, body TEXT NOT NULL,
  PRIMARY KEY(email, seq));
CREATE TABLE IF NOT EXISTS access_tokens(key TEXT PRIMARY KEY, email TEXT NOT NULL,
  chain INTEGER NOT NULL, expires_at INTEGER NOT NULL, revoked INTEGER NOT NULL,
  expired INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS refresh_tokens(key TEXT PRIMARY KEY, email TEXT NOT NULL,
  chain INTEGER NOT NULL, state INTEGER NOT NULL);
)sql";

// The documents of an account by the kind the table stores them under.
struct DocumentKind {
  // Stored in the kind column. Renaming one would orphan the rows written under the old name,
  // because load_state() passes over kinds it does not find here.
  const char* name;
  // Pointer to the Account map that holds this kind, so one loop or function can serve the three
  // maps through account.*documents.
  std::map<std::string, StoredDocument> Account::*documents;
};
// The order matters: save_state() picks html pages as entry 0 and site pages as entry 1. A new
// kind belongs at the end.
constexpr DocumentKind kDocumentKinds[] = {
    {"html", &Account::html_pages}, {"site", &Account::site_pages}, {"component", &Account::components}};

// Reads back what optional_text() and optional_json() wrote: JSON null stands for an absent value.
// An optional<Json> that holds a JSON null therefore comes back empty after a restart.
template <typename T>
std::optional<T> optional_from(const Json& json) {
  if (json.is_null()) return std::nullopt;
  return json.get<T>();
}

Json optional_json(const std::optional<Json>& value) { return value ? *value : Json(); }

// Everything of an account but the rows of its own tables (files, documents, sources, builds).
std::string account_record(const Account& account) {
  // The email is left out because it is the key of the accounts row. The keys below must match
  // those of read_account_record() one for one; the sets become JSON arrays.
  Json out = Json::object();
  out["passwordSalt"] = account.password_salt;
  out["passwordDigest"] = account.password_digest;
  out["userId"] = account.user_id;
  out["subdomain"] = optional_text(account.subdomain);
  out["customDomain"] = optional_text(account.custom_domain);
  out["customDomainStatus"] = account.custom_domain_status;
  out["structure"] = account.structure;
  out["structureVersion"] = account.structure_version;
  out["structureUpdatedAt"] = account.structure_updated_at;
  out["lastBuildId"] = optional_text(account.last_build_id);
  out["lastBuildAt"] = account.last_build_at ? Json(*account.last_build_at) : Json();
  out["publishes"] = account.publishes;
  out["publishReply"] = optional_json(account.publish_reply);
  out["chunkManifest"] = optional_json(account.chunk_manifest);
  out["plimbConfig"] = optional_text(account.plimb_config);
  out["baseline"] = account.baseline;
  out["reverseMapReply"] = optional_json(account.reverse_map_reply);
  out["siteBuilds"] = account.site_builds;
  out["builtSitePages"] = account.built_site_pages;
  out["builtHtmlPages"] = account.built_html_pages;
  out["builtComponents"] = account.built_components;
  out["published"] = account.published;
  return dump(out);
}

// Fills an account whose email the caller has already set. A missing key or a value of the wrong
// type throws, which makes load_state() fail as a whole instead of starting with a half-filled
// account.
void read_account_record(Account& account, const Json& json) {
  account.password_salt = json.at("passwordSalt");
  account.password_digest = json.at("passwordDigest");
  account.user_id = json.at("userId");
  account.subdomain = optional_from<std::string>(json.at("subdomain"));
  account.custom_domain = optional_from<std::string>(json.at("customDomain"));
  account.custom_domain_status = json.at("customDomainStatus");
  account.structure = json.at("structure");
  account.structure_version = json.at("structureVersion");
  account.structure_updated_at = json.at("structureUpdatedAt");
  account.last_build_id = optional_from<std::string>(json.at("lastBuildId"));
  account.last_build_at = optional_from<std::uint64_t>(json.at("lastBuildAt"));
  account.publishes = json.at("publishes");
  account.publish_reply = optional_from<Json>(json.at("publishReply"));
  account.chunk_manifest = optional_from<Json>(json.at("chunkManifest"));
  account.plimb_config = optional_from<std::string>(json.at("plimbConfig"));
  account.baseline = json.at("baseline");
  account.reverse_map_reply = optional_from<Json>(json.at("reverseMapReply"));
  account.site_builds = json.at("siteBuilds");
  account.built_site_pages = json.at("builtSitePages").get<std::set<std::string>>();
  account.built_html_pages = json.at("builtHtmlPages").get<std::set<std::string>>();
  account.built_components = json.at("builtComponents").get<std::set<std::string>>();
  account.published = json.at("published").get<std::set<std::string>>();
}

}  // namespace

// One connection, used only under StandIn::Impl::mutex. Statements are prepared once each.
class StateStore {
 public:
  // One statement run: values bound in order, rows read by column.
  class Query {
   public:
    // Borrows the prepared statement from the store's cache; the destructor only resets it and
    // never finalizes it.
    Query(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
    // The reset ends the statement's run, and with it any read it holds open. Clearing the
    // bindings matters as much: they point into the caller's strings, which may be gone before the
    // statement is used again.
    ~Query() {
      sqlite3_reset(statement_);
      sqlite3_clear_bindings(statement_);
    }
    // A copy would reset the shared statement a second time, possibly in the middle of another
    // run. Returning a Query from query() still works, since the object is built in place.
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    // The text must outlive the query (every caller binds values it holds).
    Query& text(std::string_view value) {
      // SQLITE_STATIC makes SQLite keep the pointer instead of a copy. The index is raised before
      // use because parameters count from 1. Empty text from a std::string has a non-null pointer,
      // so it binds as an empty value and not as NULL, which the NOT NULL columns would reject.
      check(sqlite3_bind_text64(statement_, ++bound_, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
      return *this;
    }
    Query& blob(std::string_view value) {
      // Same borrowing as text(), which spares a copy of a whole file's bytes. A file of zero
      // bytes binds as an empty blob.
      check(sqlite3_bind_blob64(statement_, ++bound_, value.data(), value.size(), SQLITE_STATIC));
      return *this;
    }
    Query& integer(std::int64_t value) {
      check(sqlite3_bind_int64(statement_, ++bound_, value));
      return *this;
    }
    Query& null() {
      check(sqlite3_bind_null(statement_, ++bound_));
      return *this;
    }
    // True while there is a row to read.
    bool step() {
      // The error text is read before the destructor resets the statement, while it still belongs
      // to this failure.
      int rc = sqlite3_step(statement_);
      if (rc == SQLITE_ROW) return true;
      if (rc == SQLITE_DONE) return false;
      throw StoreFailure(sqlite3_errmsg(db_));
    }
    // Steps to the end, so a statement that changes rows has finished its work when this returns.
    // Rows it might yield are dropped.
    void run() {
      while (step()) {
      }
    }
    std::string column_text(int column) const {
      // Read as a blob with its length, so zero bytes inside the value survive; this serves file
      // contents as well as text. The pointer is null for NULL and for an empty blob, and both
      // give an empty string. The length is asked for after the pointer, the order SQLite
      // recommends.
      const void* bytes = sqlite3_column_blob(statement_, column);
      int size = sqlite3_column_bytes(statement_, column);
      return bytes == nullptr ? std::string() : std::string(static_cast<const char*>(bytes), size);
    }
    std::int64_t column_integer(int column) const { return sqlite3_column_int64(statement_, column); }
    bool column_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

   private:
    void check(int rc) const {
      if (rc != SQLITE_OK) throw StoreFailure(sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* statement_;
    // Number of parameters bound so far. It never goes back, so a Query is good for one run; the
    // next run needs a new one from query().
    int bound_ = 0;
  };

  // Opens (creating when missing) the database and its tables. Throws StoreFailure.
  explicit StateStore(const fs::path& file) {
    sqlite3* raw = nullptr;
    // NOMUTEX turns off SQLite's own locking of the connection, so the caller's mutex is what
    // keeps two threads out of it.
    int rc =
        sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    db_.reset(raw);  // closed even when the open failed
    // SQLite usually hands out a handle even when opening fails, and the message is read from it.
    // Without a handle there was no memory for one. Throwing here still closes the connection,
    // since db_ is already constructed.
    if (rc != SQLITE_OK) throw StoreFailure(raw ? sqlite3_errmsg(raw) : "out of memory");
    // Waits up to 5 seconds for a lock held by another connection, for example a database tool
    // opened on the same file, before a call fails as busy.
    sqlite3_busy_timeout(db_.get(), 5000);
    // WAL: a transaction appends the pages it changed instead of rewriting the file; NORMAL
    // syncs at checkpoints, which a stand-in of a trial can afford.
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    exec(kSchema);
  }

  void exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message) == SQLITE_OK) return;
    // The message belongs to SQLite and must be copied before it is freed. sqlite3_free accepts
    // null, so the fallback case needs no branch.
    std::string text = message ? message : sqlite3_errmsg(db_.get());
    sqlite3_free(message);
    throw StoreFailure(text);
  }

  // The statement of this SQL text, prepared at its first use.
  Query query(const char* sql) {
    auto& statement = statements_[sql];
    if (!statement) {
      sqlite3_stmt* raw = nullptr;
      int rc = sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
      // After a failed prepare raw is null, so the slot stays empty and the next call tries again.
      statement.reset(raw);
      if (rc != SQLITE_OK) throw StoreFailure(sqlite3_errmsg(db_.get()));
    }
    return Query(db_.get(), statement.get());
  }

 private:
  std::unique_ptr<sqlite3, CloseDatabase> db_;
  // Declared after the connection: finalized before it closes. Keyed by the SQL literals'
  // addresses, which are fixed for the program's life.
  std::map<const char*, std::unique_ptr<sqlite3_stmt, FinalizeStatement>> statements_;
};

// Stands below the class because delete needs the complete type to run its destructor, which
// finalizes the statements and closes the database.
void CloseStateStore::operator()(StateStore* store) const { delete store; }

namespace {

// Inserts the counter or replaces its old value, as key is the primary key of meta.
void write_counter(StateStore& db, const char* key, std::int64_t value) {
  db.query("INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)").text(key).integer(value).run();
}

// A missing row gives the fallback. In a new database next_chain thus starts at 1, and format
// reads as the current format.
std::int64_t read_counter(StateStore& db, const char* key, std::int64_t fallback) {
  auto q = db.query("SELECT value FROM meta WHERE key = ?");
  q.text(key);
  return q.step() ? q.column_integer(0) : fallback;
}

// The file's row; its bytes once per content, when they are whole (a test may set only a
// hash and a size).
void write_file(StateStore& db, const std::string& email, const std::string& path, const StoredFile& file) {
  // The row goes in whether or not the bytes are whole. A file with size 1000 and no bytes keeps
  // its row and gets no blob, and load_state() brings it back with the same size and empty bytes.
  db.query(
        "INSERT OR REPLACE INTO files(email, path, sha256, size, content_type, uploaded_at) "
        "VALUES(?, ?, ?, ?, ?, ?)")
      .text(email)
      .text(path)
      .text(file.sha256)
      .integer(file.size)
      .text(file.content_type)
      .integer(file.uploaded_at)
      .run();
  if (static_cast<std::int64_t>(file.bytes.size()) != file.size) return;
  // OR IGNORE keeps the blob already stored under this hash, so the same content at ten paths
  // takes up one row.
  db.query("INSERT OR IGNORE INTO blobs(sha256, bytes) VALUES(?, ?)").text(file.sha256).blob(file.bytes).run();
}

// Bytes no file refers to any more go with the last one.
void drop_unused_blob(StateStore& db, const std::string& sha256) {
  // ?1 is used twice but bound once. The files row must be deleted or replaced before this call,
  // otherwise that row itself still counts as a reference. With two files of the same hash,
  // removing the first leaves the blob and removing the second deletes it.
  db.query("DELETE FROM blobs WHERE sha256 = ?1 AND NOT EXISTS (SELECT 1 FROM files WHERE sha256 = ?1)")
      .text(sha256)
      .run();
}

void forget_file(StateStore& db, const std::string& email, const std::string& path) {
  // RETURNING gives the hash of the deleted row, which is needed to look for other users of the
  // blob. The key allows one row at most; a path that was never stored yields none and nothing
  // happens.
  auto q = db.query("DELETE FROM files WHERE email = ? AND path = ? RETURNING sha256");
  q.text(email).text(path);
  std::vector<std::string> gone;
  while (q.step()) gone.push_back(q.column_text(0));
  // Runs after the DELETE has been stepped to its end, so the file no longer counts as a user of
  // its bytes.
  for (const auto& sha256 : gone) drop_unused_blob(db, sha256);
}

void write_document(StateStore& db, const std::string& email, const char* kind, const std::string& path,
                    const StoredDocument& document) {
  // Kept in a variable, unlike the chained calls elsewhere, because the last parameter is bound as
  // a number or as NULL depending on the document.
  auto q = db.query(
      "INSERT OR REPLACE INTO documents(email, kind, path, content, modified_at) "
      "VALUES(?, ?, ?, ?, ?)");
  q.text(email).text(kind).text(path).text(document.content);
  if (document.modified_at) {
    q.integer(*document.modified_at);
  } else {
    q.null();
  }
  q.run();
}

// Memory decides what happens: a page found in the map is written, one that is gone has its row
// deleted. Callers therefore report only that a path changed, not how.
void write_page(StateStore& db, const Account& account, const DocumentKind& kind, const std::string& path) {
  const auto& documents = account.*kind.documents;
  if (auto it = documents.find(path); it != documents.end()) {
    write_document(db, account.email, kind.name, path, it->second);
    return;
  }
  db.query("DELETE FROM documents WHERE email = ? AND kind = ? AND path = ?")
      .text(account.email)
      .text(kind.name)
      .text(path)
      .run();
}

// Follows the same rule as write_page(): write the source if the account still has it, delete its
// row if not.
void write_source_row(StateStore& db, const Account& account, const std::string& path) {
  if (auto it = account.sources.find(path); it != account.sources.end()) {
    db.query("INSERT OR REPLACE INTO sources(email, path, content) VALUES(?, ?, ?)")
        .text(account.email)
        .text(path)
        .text(it->second)
        .run();
    return;
  }
  db.query("DELETE FROM sources WHERE email = ? AND path = ?").text(account.email).text(path).run();
}

// The account's record, the build requests it has not written yet, and its token rows.
void write_record(StateStore& db, const Account& account) {
  std::string record = account_record(account);
  db.query("INSERT OR REPLACE INTO accounts(email, record) VALUES(?, ?)").text(account.email).text(record).run();
  // Build requests are only ever appended.
  auto counted = db.query("SELECT COUNT(*) FROM builds WHERE email = ?");
  counted.text(account.email);
  // seq counts from 0, so the number of stored rows is also the next seq to write. With 3 rows
  // stored and 5 requests in memory, the loop writes seq 3 and 4. This holds only while requests
  // are neither removed nor reordered in memory; a changed earlier request would not reach the
  // database.
  std::size_t kept = counted.step() ? static_cast<std::size_t>(counted.column_integer(0)) : 0;
  for (std::size_t seq = kept; seq < account.builds.size(); ++seq) {
    std::string body = dump(account.builds[seq]);
    db.query("INSERT INTO builds(email, seq, body) VALUES(?, ?, ?)")
        .text(account.email)
        .integer(static_cast<std::int64_t>(seq))
        .text(body)
        .run();
  }
}

void write_all_documents(StateStore& db, const Account& account) {
  // Clearing first also removes rows of documents that are gone from memory, without a record of
  // which they were. The surrounding transaction keeps the emptied state from being seen or
  // surviving a crash.
  db.query("DELETE FROM documents WHERE email = ?").text(account.email).run();
  for (const DocumentKind& kind : kDocumentKinds) {
    for (const auto& [path, document] : account.*kind.documents) {
      write_document(db, account.email, kind.name, path, document);
    }
  }
  db.query("DELETE FROM sources WHERE email = ?").text(account.email).run();
  for (const auto& [path, content] : account.sources) {
    // A plain INSERT is enough: the account's rows were just deleted, and the map holds a path
    // once.
    db.query("INSERT INTO sources(email, path, content) VALUES(?, ?, ?)")
        .text(account.email)
        .text(path)
        .text(content)
        .run();
  }
}

void write_all_files(StateStore& db, const Account& account) {
  // Only the rows go at first. The blobs stay until the end, so write_file() finds the bytes of
  // kept files still stored and does not write them again.
  db.query("DELETE FROM files WHERE email = ?").text(account.email).run();
  for (const auto& [path, file] : account.files) write_file(db, account.email, path, file);
  // Looks at the files of all accounts, so content that another account also holds is kept. It
  // must come after the rows are back, or it would delete blobs still needed. NOT IN works here
  // because files.sha256 cannot be NULL; one NULL in the list would keep every blob.
  db.exec("DELETE FROM blobs WHERE sha256 NOT IN (SELECT sha256 FROM files)");
}

}  // namespace

// Returns nothing on success, otherwise a message for the user. options.data_dir must be set
// before the call. Accounts are read first, because the rows of files, documents, sources and
// builds are attached to an account already in memory.
std::optional<std::string> StandIn::Impl::load_state() {
  const fs::path& dir = *options.data_dir;
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return "cannot create " + dir.string() + ": " + error.message();
  ::chmod(dir.c_str(), 0700);
  const fs::path file = dir / kDatabaseName;
  // This has to be asked before the open() below, which creates the database file and would make
  // the first condition false.
  if (!fs::exists(file, error) && fs::exists(dir / "state.json", error)) {
    return "cannot read " + (dir / "state.json").string() +
           ": the state of an older stand-in; move the folder away to start afresh";
  }
  // Made here so that only the owner may read it; SQLite gives its journals the same mode.
  if (int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  try {
    // The file may be empty here. SQLite takes an empty file as a new database, and the
    // constructor then creates the tables.
    store.reset(new StateStore(file));
    StateStore& db = *store;
    // A new database has no format row and so passes as the current format; the write below then
    // records it.
    std::int64_t format = read_counter(db, "format", kStateFormat);
    if (format != kStateFormat) return "unknown state format in " + file.string();
    write_counter(db, "format", kStateFormat);
    // SQLite integers are signed 64-bit values, hence the casts here and in save_state().
    // Restoring the counters lets numbering go on after a restart instead of starting again at 1.
    next_chain = static_cast<std::uint64_t>(read_counter(db, "next_chain", 1));
    next_job = static_cast<std::uint64_t>(read_counter(db, "next_job", 1));
    next_upload = static_cast<std::uint64_t>(read_counter(db, "next_upload", 1));

    for (auto q = db.query("SELECT email, record FROM accounts"); q.step();) {
      Account account;
      account.email = q.column_text(0);
      read_account_record(account, Json::parse(q.column_text(1)));
      accounts[account.email] = std::move(account);
    }
    // Finds the account a row belongs to. A row whose email has no account throws and ends the
    // load, where accounts[email] would silently create an empty account.
    auto owner = [&](const std::string& email) -> Account& {
      auto it = accounts.find(email);
      if (it == accounts.end()) throw StoreFailure("a row of unknown account " + email);
      return it->second;
    };
    // The LEFT JOIN keeps files that have no blob; their bytes column is NULL and reads as an
    // empty string. An inner join would lose those files.
    for (auto q = db.query("SELECT f.email, f.path, f.sha256, f.size, f.content_type, f.uploaded_at, b.bytes "
                           "FROM files f LEFT JOIN blobs b ON b.sha256 = f.sha256");
         q.step();) {
      StoredFile stored;
      stored.sha256 = q.column_text(2);
      stored.size = q.column_integer(3);
      stored.content_type = q.column_text(4);
      stored.uploaded_at = q.column_integer(5);
      stored.bytes = q.column_text(6);
      owner(q.column_text(0)).files[q.column_text(1)] = std::move(stored);
    }
    for (auto q = db.query("SELECT email, kind, path, content, modified_at FROM documents"); q.step();) {
      std::string kind = q.column_text(1);
      for (const DocumentKind& known : kDocumentKinds) {
        // A kind that matches no entry is passed over without an error.
        if (kind != known.name) continue;
        StoredDocument document{q.column_text(3), std::nullopt};
        // NULL has to be tested first, since column_integer() would turn it into 0, a time instead
        // of no time.
        if (!q.column_null(4)) document.modified_at = q.column_integer(4);
        (owner(q.column_text(0)).*known.documents)[q.column_text(2)] = std::move(document);
      }
    }
    for (auto q = db.query("SELECT email, path, content FROM sources"); q.step();) {
      owner(q.column_text(0)).sources[q.column_text(1)] = q.column_text(2);
    }
    // The order restores each request to the index equal to its seq, on which the count in
    // write_record() relies.
    for (auto q = db.query("SELECT email, body FROM builds ORDER BY email, seq"); q.step();) {
      owner(q.column_text(0)).builds.push_back(Json::parse(q.column_text(1)));
    }
    // The columns are assigned by position, so the order in the SELECT must match the fields of
    // the token type.
    for (auto q = db.query("SELECT key, email, chain, expires_at, revoked, expired FROM access_tokens"); q.step();) {
      access_tokens[q.column_text(0)] = {q.column_text(1), static_cast<std::uint64_t>(q.column_integer(2)),
                                         static_cast<std::uint64_t>(q.column_integer(3)), q.column_integer(4) != 0,
                                         q.column_integer(5) != 0};
    }
    // The state is stored as the number of its RefreshState value. Reordering that enum would
    // change the meaning of stored rows.
    for (auto q = db.query("SELECT key, email, chain, state FROM refresh_tokens"); q.step();) {
      refresh_tokens[q.column_text(0)] = {q.column_text(1), static_cast<std::uint64_t>(q.column_integer(2)),
                                          static_cast<RefreshState>(q.column_integer(3))};
    }
  } catch (const std::exception& e) {
    // Without a store the changed_ functions and save_state() do nothing, so a database that could
    // not be read is not written afterwards.
    store.reset();
    return "cannot read " + file.string() + ": " + e.what();
  }
  return std::nullopt;
}

// Notes the path only; save_state() looks up the content later. Several changes to one path before
// a save thus cost one write, with the last state. Without a folder nothing is noted, so the set
// does not grow.
void StandIn::Impl::changed_file(const std::string& email, const std::string& path) {
  if (store) changes.files.emplace(email, path);
}
// For changes to many files of one account: its whole file list is rewritten at the next save, and
// single paths noted for it are then skipped.
void StandIn::Impl::changed_files(const std::string& email) {
  if (store) changes.file_lists.insert(email);
}
void StandIn::Impl::changed_page(std::map<std::string, StoredDocument> Account::*pages, const std::string& email,
                                 const std::string& path) {
  if (!store) return;
  // The map is recognised by comparing member pointers, so callers pass the same pointer they used
  // to change it.
  if (pages == &Account::html_pages) changes.html_pages.emplace(email, path);
  if (pages == &Account::site_pages) changes.site_pages.emplace(email, path);
  // Components have no set of their own, so a change to one rewrites the documents and sources of
  // every account.
  if (pages == &Account::components) changes.all_documents = true;
}
void StandIn::Impl::changed_documents() {
  if (store) changes.all_documents = true;
}
void StandIn::Impl::changed_source(const std::string& email, const std::string& path) {
  if (store) changes.sources.emplace(email, path);
}

// Call it at the end of a request, with the mutex held. It compares nothing with the database: a
// change that was not noted through the changed_ functions or the records flag is not written,
// apart from the three counters, which go out every time.
void StandIn::Impl::save_state() {
  if (!store) return;
  StateStore& db = *store;
  // Takes the notes out and starts a fresh set. The assignment is needed because a moved-from
  // object has no guaranteed content.
  Changes done = std::move(changes);
  changes = {};
  try {
    // IMMEDIATE takes the write lock at once, so waiting for another connection happens here and
    // not halfway through the writes.
    db.exec("BEGIN IMMEDIATE");
    write_counter(db, "next_chain", static_cast<std::int64_t>(next_chain));
    write_counter(db, "next_job", static_cast<std::int64_t>(next_job));
    write_counter(db, "next_upload", static_cast<std::int64_t>(next_upload));
    if (done.records) {
      for (const auto& [_, account] : accounts) write_record(db, account);
      // The token tables are replaced as a whole, so tokens dropped from memory vanish from the
      // database without being noted one by one.
      db.exec("DELETE FROM access_tokens; DELETE FROM refresh_tokens;");
      for (const auto& [key, token] : access_tokens) {
        db.query(
              "INSERT INTO access_tokens(key, email, chain, expires_at, revoked, expired) "
              "VALUES(?, ?, ?, ?, ?, ?)")
            .text(key)
            .text(token.email)
            .integer(static_cast<std::int64_t>(token.chain))
            .integer(static_cast<std::int64_t>(token.expires_at))
            .integer(token.revoked)
            .integer(token.expired)
            .run();
      }
      for (const auto& [key, token] : refresh_tokens) {
        db.query("INSERT INTO refresh_tokens(key, email, chain, state) VALUES(?, ?, ?, ?)")
            .text(key)
            .text(token.email)
            .integer(static_cast<std::int64_t>(token.chain))
            .integer(static_cast<int>(token.state))
            .run();
      }
    }
    // This includes the pages and sources noted singly; writing those again below repeats the same
    // content and changes nothing.
    if (done.all_documents) {
      for (const auto& [_, account] : accounts) write_all_documents(db, account);
    }
    // Calls write for each noted pair whose account exists. A pair with an unknown email is
    // skipped, as there is no account to read the content from.
    auto each = [&](const std::set<std::pair<std::string, std::string>>& keys, auto write) {
      for (const auto& [email, path] : keys) {
        if (auto it = accounts.find(email); it != accounts.end()) write(it->second, path);
      }
    };
    // Index 0 is html and index 1, in the next line, is site; they must agree with the order of
    // kDocumentKinds.
    each(done.html_pages, [&](const Account& a, const std::string& p) { write_page(db, a, kDocumentKinds[0], p); });
    each(done.site_pages, [&](const Account& a, const std::string& p) { write_page(db, a, kDocumentKinds[1], p); });
    each(done.sources, [&](const Account& a, const std::string& p) { write_source_row(db, a, p); });
    for (const auto& email : done.file_lists) {
      if (auto it = accounts.find(email); it != accounts.end()) write_all_files(db, it->second);
    }
    each(done.files, [&](const Account& a, const std::string& p) {
      // The loop above has already rewritten this account's files, including this path.
      if (done.file_lists.contains(a.email)) return;
      if (auto file = a.files.find(p); file != a.files.end()) {
        // A path stored again with other bytes may leave its old bytes unused.
        auto old = db.query("SELECT sha256 FROM files WHERE email = ? AND path = ?");
        // The old hash must be read before write_file() replaces the row, because afterwards
        // nothing tells which blob the path used to have.
        old.text(a.email).text(p);
        std::optional<std::string> previous;
        if (old.step()) previous = old.column_text(0);
        write_file(db, a.email, p, file->second);
        // If a path goes from content A to content B, A is deleted unless another file still has
        // it. With an equal hash there is nothing to drop.
        if (previous && *previous != file->second.sha256) drop_unused_blob(db, *previous);
        return;
      }
      // The path is noted but no longer in memory, which means the file was deleted.
      forget_file(db, a.email, p);
    });
    db.exec("COMMIT");
  } catch (const std::exception& e) {
    // ROLLBACK itself fails when no transaction is open, for example when BEGIN was refused as
    // busy. That second error is swallowed so that the first one gets reported.
    try {
      db.exec("ROLLBACK");
    } catch (const std::exception&) {
      // Nothing was begun, or SQLite already rolled back.
    }
    // The failure is reported on stderr only and no exception leaves the function, so the caller
    // goes on with the state in memory.
    std::fprintf(stderr, "kelvo-standin: cannot write %s: %s\n", (*options.data_dir / kDatabaseName).c_str(), e.what());
  }
}

}  // namespace kelvo::standin
