// indexer/indexer.cpp - opening the index, the file index and the folder walk.
#include "indexer/indexer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "indexer/file_rows.h"
#include "indexer/fs_util.h"
#include "path_utils/path_utils.h"
#include "support/debug.h"
#include "support/files.h"
#include "support/hex.h"
#include "support/log.h"

namespace kelvo_client::indexer {

namespace fs = std::filesystem;
using detail::Statement;
using support::debug_path;
using support::Error;

namespace {

// read_file_entry reads these columns by position, so a change of order here needs the same change
// there.
constexpr const char* kFileColumns = "relative_path, mtime, sha256_hash, size, synced, synced_at";

// Schema steps whose failure ends the open, interleaved with the two tolerated migrations.
struct SchemaStep {
  // One step may hold several statements, as the one that folds keys does.
  const char* sql;
  bool tolerated;  // an expected failure (a column that already exists, an old SQLite)
};

// Every open runs these steps in this order, so each must do no harm to a database that already
// has it. A new database gets synced_at from the CREATE, and the ALTER that follows fails and is
// tolerated. hashed_at is missing from the CREATE and comes from its ALTER alone. The synced_at
// column has to exist before the folding step, which sorts by it.
constexpr SchemaStep kSchema[] = {
    {"CREATE TABLE IF NOT EXISTS files (relative_path TEXT PRIMARY KEY, mtime INTEGER NOT NULL, "
     "sha256_hash TEXT NOT NULL, size INTEGER NOT NULL, synced INTEGER DEFAULT 0, synced_at INTEGER)",
     false},
    {"ALTER TABLE files ADD COLUMN synced_at INTEGER", true},
    {"CREATE INDEX IF NOT EXISTS idx_synced ON files(synced)", false},
    // Folds keys that differ only in ASCII case into one row: the latest synced_at wins
    // (never-synced rows last), then the latest mtime; survivors are then lower-cased.
    {"DELETE FROM files WHERE rowid NOT IN (SELECT MIN(rowid) FROM files GROUP BY LOWER(relative_path) "
     "HAVING COUNT(*) = 1 UNION SELECT rowid FROM (SELECT rowid, ROW_NUMBER() OVER (PARTITION BY "
     "LOWER(relative_path) ORDER BY synced_at DESC NULLS LAST, mtime DESC) as rn FROM files WHERE "
     "LOWER(relative_path) IN (SELECT LOWER(relative_path) FROM files GROUP BY LOWER(relative_path) "
     "HAVING COUNT(*) > 1)) WHERE rn = 1);"
     "UPDATE files SET relative_path = LOWER(relative_path) WHERE relative_path != LOWER(relative_path)",
     true},
    {"CREATE TABLE IF NOT EXISTS html_pages (namespace TEXT NOT NULL, path TEXT NOT NULL, content TEXT NOT NULL, "
     "updated_at INTEGER NOT NULL, dirty INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (namespace, path))",
     false},
    {"CREATE INDEX IF NOT EXISTS idx_html_pages_dirty ON html_pages(namespace, dirty)", false},
    {"CREATE TABLE IF NOT EXISTS chunk_manifest (id INTEGER PRIMARY KEY CHECK (id = 1), manifest_json TEXT NOT NULL, "
     "updated_at INTEGER NOT NULL)",
     false},
    {"CREATE TABLE IF NOT EXISTS source_cache (path TEXT PRIMARY KEY, content TEXT NOT NULL, sha256_hash TEXT NOT "
     "NULL, updated_at INTEGER NOT NULL)",
     false},
    {"CREATE TABLE IF NOT EXISTS project_structure (id INTEGER PRIMARY KEY CHECK (id = 1), structure_json TEXT NOT "
     "NULL, version INTEGER NOT NULL DEFAULT 1, updated_at INTEGER NOT NULL, synced INTEGER DEFAULT 0, "
     "server_version INTEGER)",
     false},
    // When the stored hash was computed: a row may skip hashing only when its file's
    // modification time lay well before that moment (see index_file).
    {"ALTER TABLE files ADD COLUMN hashed_at INTEGER", true},
    // Files the service refused for good, with the content it refused: a refusal holds only
    // while the file's row still carries that hash (a changed file is sent again).
    {"CREATE TABLE IF NOT EXISTS refused_files (relative_path TEXT PRIMARY KEY, sha256_hash TEXT NOT NULL, "
     "reason TEXT NOT NULL, refused_at INTEGER NOT NULL)",
     false},
};

// The unsynced rows refused with their current content.
constexpr const char* kRefusedNow =
    "EXISTS (SELECT 1 FROM refused_files r WHERE r.relative_path = files.relative_path AND "
    "r.sha256_hash = files.sha256_hash)";

// Switches to WAL with synchronous=NORMAL: each of the many single-statement commits of a
// scan then costs a WAL append instead of a journal sync. Where WAL cannot be set (no shared
// memory, or the file is not a database yet) the default journal stays.
void try_enable_wal(const detail::Connection& conn, const fs::path& db_path) {
  auto mode = [&]() -> Result<std::string> {
    KELVO_TRY_ASSIGN(Statement stmt, Statement::prepare(conn, "PRAGMA journal_mode=WAL"));
    KELVO_TRY_ASSIGN(bool row, stmt.step());
    if (!row) return std::string();
    return stmt.column_text(0);
  }();
  if (!mode || *mode != "wal") {
    support::log::debug(kLogTarget, "WAL journal not available for {}, keeping the default journal",
                        debug_path(db_path));
    return;
  }
  // Reached only once WAL is in force. With WAL, NORMAL may lose the last commits in a power cut
  // but does not damage the database; lost rows are rebuilt by indexing the files again.
  auto st = [&]() -> Status {
    KELVO_TRY_ASSIGN(Statement stmt, Statement::prepare(conn, "PRAGMA synchronous=NORMAL"));
    return stmt.run();
  }();
  (void)st;  // the default (FULL) is only slower
}

// Expects the columns of kFileColumns from position 0 on. The first column that cannot be read
// ends the call with its error.
Result<FileEntry> read_file_entry(const Statement& stmt) {
  FileEntry e;
  KELVO_TRY_ASSIGN(e.relative_path, stmt.column_text(0));
  KELVO_TRY_ASSIGN(e.mtime, stmt.column_int64(1));
  KELVO_TRY_ASSIGN(e.sha256_hash, stmt.column_text(2));
  KELVO_TRY_ASSIGN(e.size, stmt.column_int64(3));
  KELVO_TRY_ASSIGN(e.synced, stmt.column_bool(4));
  KELVO_TRY_ASSIGN(e.synced_at, stmt.column_opt_int64(5));
  return e;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Hashing

Result<std::string> compute_sha256(const fs::path& path) {
  support::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return support::os_error(errno);

  // Lets unique_ptr free the OpenSSL context on every way out, including the early returns on read
  // errors.
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Error("SHA-256 digest unavailable");

  unsigned char buffer[8192];
  // Hashes in pieces of up to 8192 bytes, so memory use does not grow with the file. A read broken
  // off by a signal is repeated, and an empty file yields the digest of no bytes.
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::os_error(errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(n));
  }
  // The buffer fits the longest digest OpenSSL has; len is 32 for SHA-256, and only those bytes
  // are turned into hex.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return support::to_hex(std::span<const unsigned char>(digest, len));
}

// ---------------------------------------------------------------------------------------
// Letter-case resolution

namespace {

// A key that could name something outside the folder (a ".." segment, a NUL byte) names no
// file of it; the walk never produces one.
bool escapes_root(std::string_view key) {
  // The file calls take C strings, which end at the first NUL: a key of "a", NUL, "b" would be
  // looked up as "a".
  if (key.find('\0') != std::string_view::npos) return true;
  std::size_t pos = 0;
  // Whole segments are compared, so "a/../b" is refused while "a..b" is not. After a trailing
  // slash pos equals the size, where substr is still valid and gives an empty segment.
  while (pos <= key.size()) {
    std::size_t slash = key.find('/', pos);
    if (key.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos) == "..") return true;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return false;
}

// Nothing found below `on_the_way`, a folder the key leads through: absent, unless it is a
// link whose target is missing, below which nothing can be told.
Result<std::optional<detail::Located>> absent_unless_link_away(const fs::path& on_the_way) {
  struct stat link {};
  // lstat looks at the link itself and not at its target. Anything that is not a link is plainly
  // absent.
  if (::lstat(on_the_way.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return std::optional<detail::Located>();
  const support::StatResult target = support::stat_path(on_the_way);
  if (target.ok() || !support::is_absent_error(target.err)) return std::optional<detail::Located>();
  // An error and not an empty result, because absence would make the files behind the link look
  // deleted while only its target is missing. The payload lets a caller recognise this case and
  // names the link.
  return Error::with_payload(fmt::format("Link {} leads to a folder that cannot be reached", debug_path(on_the_way)),
                             LinkAway{on_the_way});
}

}  // namespace

// Finds the entry that covers the most of `rest` and tells how many bytes of the key it uses up.
// For "docs/a/b.txt" the folder "Docs" covers 4 bytes, but an entry named "Docs\A" has the key
// form "docs/a" and wins with 6.
std::optional<support::CaseMatch> match_case_variant(const std::vector<std::string>& names, std::string_view rest) {
  // The entries that match the longest stretch of the rest of the key.
  std::vector<std::string> matches;
  std::size_t consumed = 0;
  for (const std::string& n : names) {
    std::string nk = detail::name_key(n);
    // A match must end at a separator or at the end of the key; otherwise "doc" would match the
    // start of "docs/a".
    bool whole = rest.size() == nk.size() || (rest.size() > nk.size() && rest[nk.size()] == '/');
    if (nk.empty() || !whole || !rest.starts_with(nk) || nk.size() < consumed) continue;
    // A longer match drops the shorter ones. Matches of equal length are the same stretch of the
    // key, so they differ only in letter case or in the kind of slash, and pick_case_variant
    // chooses among them.
    if (nk.size() > consumed) matches.clear();
    consumed = nk.size();
    matches.push_back(n);
  }
  if (matches.empty()) return std::nullopt;
  return support::CaseMatch{detail::pick_case_variant(matches), consumed};
}

// Has three outcomes: a path, none when nothing carries the key, and an error when that could not
// be found out. Callers must not read the error as absence.
Result<std::optional<fs::path>> resolve_key(const fs::path& root, std::string_view key) {
  KELVO_TRY_ASSIGN(std::optional<detail::Located> found, detail::locate_key(root, key));
  if (!found) return std::optional<fs::path>();
  return std::optional<fs::path>(std::move(found->path));
}

// Tries the key as written first, which costs one metadata read and no listing, and searches by
// letter case only when that finds nothing. Errors other than absence are passed on, so an
// unreadable folder does not pass for a missing file.
Result<std::optional<detail::Located>> detail::locate_key(const fs::path& root, std::string_view key) {
  using Found = std::optional<Located>;
  if (escapes_root(key)) return Found();
  // Joined as text: a key with a leading "/" must not replace the root.
  std::string joined = root.native();
  // With root "/srv/p" and key "/a.txt" the text is "/srv/p//a.txt"; the path operator would have
  // given "/a.txt".
  if (!joined.empty() && joined.back() != '/') joined += '/';
  fs::path exact = fs::path(joined + std::string(key));
  support::StatResult direct = support::stat_path(exact);
  if (direct.ok()) return Found(Located{exact, direct.st.st_mode});
  if (!support::is_absent_error(direct.err)) return support::os_error(direct.err);

  // Component by component: the exact name where it exists, else an entry whose key form
  // matches. A name's key form may span several components (a backslash becomes "/").
  fs::path current = root;
  std::string_view rest = key;
  while (!rest.empty()) {
    // Drops the separator left over after each matched component, and repeated ones with it.
    if (rest.front() == '/') {
      rest.remove_prefix(1);
      continue;
    }
    std::string_view component = rest.substr(0, rest.find('/'));
    fs::path candidate = current / fs::path(std::string(component));
    support::StatResult st = support::stat_path(candidate);
    // An exact name is taken without listing the folder. The walk does not turn back: once an
    // entry is taken, the rest of the key is looked for below it alone.
    if (st.ok()) {
      current = std::move(candidate);
      rest.remove_prefix(component.size());
      continue;
    }
    if (!support::is_absent_error(st.err)) return support::os_error(st.err);

    int list_err = 0;
    auto names = detail::list_dir(current, &list_err);
    if (!names) {
      // The folder reached so far cannot be opened because it is not there, or because it is a
      // link to nothing; the helper tells the two apart.
      if (support::is_absent_error(list_err)) return absent_unless_link_away(current);
      return std::move(names.error());
    }
    std::optional<support::CaseMatch> match = match_case_variant(*names, rest);
    if (!match) return Found();
    // The path takes the name as it stands on disk, while `rest` loses the length of the key form.
    // With the entry "Docs" and the rest "docs/a.txt", "/a.txt" remains for the next pass.
    current /= match->name;
    rest.remove_prefix(match->consumed);
  }
  // A name taken from a listing has not been looked up yet: it may be a link to nothing or may
  // have vanished since. This read also supplies the mode.
  support::StatResult last = support::stat_path(current);
  if (last.ok()) return Found(Located{current, last.st.st_mode});
  if (support::is_absent_error(last.err)) return Found();
  return support::os_error(last.err);
}

// ---------------------------------------------------------------------------------------
// Opening

Result<Indexer> Indexer::open(const fs::path& db_path, const fs::path& root,
                              std::shared_ptr<const support::Clock> clock) {
  auto conn = detail::Connection::open(db_path);
  if (!conn) {
    return std::move(conn.error()).context(fmt::format("Failed to open database at {}", debug_path(db_path)));
  }
  // Runs ahead of the schema steps, so that they already commit under the new journal mode.
  try_enable_wal(*conn, db_path);
  for (const SchemaStep& step : kSchema) {
    Status st = conn->exec(step.sql);
    // The error of a tolerated step is dropped; any other one ends the open, so no Indexer is
    // handed out with a required table missing.
    if (!st && !step.tolerated) return std::move(st.error());
  }
  return Indexer(std::move(*conn), root, std::move(clock));
}

// Reports a clock before 1970 as an error and leaves its meaning to the callers: index_path then
// stores no hashing time, and the methods that mark rows store 0.
Result<std::int64_t> Indexer::now_seconds() const {
  auto since = clock_->now().time_since_epoch();
  if (since < decltype(since)::zero()) return Error("system clock reads before 1970-01-01 00:00 UTC");
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

// ---------------------------------------------------------------------------------------
// Files

namespace detail {

// The offsets follow the order of kStoredColumns. `first` lets a query put columns of its own
// ahead of them.
Result<StoredRow> read_stored_row(const Statement& stmt, int first) {
  StoredRow r;
  KELVO_TRY_ASSIGN(r.mtime, stmt.column_int64(first));
  KELVO_TRY_ASSIGN(r.hash, stmt.column_text(first + 1));
  KELVO_TRY_ASSIGN(r.synced, stmt.column_bool(first + 2));
  KELVO_TRY_ASSIGN(r.synced_at, stmt.column_opt_int64(first + 3));
  KELVO_TRY_ASSIGN(r.size, stmt.column_int64(first + 4));
  KELVO_TRY_ASSIGN(r.hashed_at, stmt.column_opt_int64(first + 5));
  return r;
}

// For a file written at second 100, a hash computed at 101 is not trusted (100 > 99), one computed
// at 102 is (100 <= 100). A row without a hashing time is never trusted.
bool trusts(const std::optional<StoredRow>& stored, std::int64_t mtime, std::int64_t size) {
  return stored && stored->mtime == mtime && stored->size == size && stored->hashed_at &&
         mtime <= *stored->hashed_at - 2;
}

NewRow settle(std::string key, std::int64_t mtime, std::int64_t size, std::string hash,
              std::optional<std::int64_t> hashed_at, const std::optional<StoredRow>& stored) {
  // Only the content decides, so a file that was merely touched stays synced. With stored hash
  // "ab" synced at 500, a new "ab" keeps both values, while "cd" gives unsynced and no time. A
  // file without a stored row starts unsynced. The comparison must come before `hash` is moved
  // away below.
  const bool same_content = stored && stored->hash == hash;
  const bool synced = same_content && stored->synced;
  std::optional<std::int64_t> synced_at = same_content ? stored->synced_at : std::nullopt;
  return NewRow{FileEntry{std::move(key), mtime, std::move(hash), size, synced, synced_at}, hashed_at};
}

// The order of the values must match the column list in kWriteRow, since the placeholders are
// filled by position.
Status bind_row(Statement& stmt, const NewRow& row) {
  const FileEntry& e = row.entry;
  return stmt.bind_all(std::string_view(e.relative_path), e.mtime, std::string_view(e.sha256_hash), e.size, e.synced,
                       e.synced_at, row.hashed_at);
}

}  // namespace detail

// An empty result means the key has no row; an error means the query failed.
Result<std::optional<detail::StoredRow>> Indexer::lookup_for_index(const std::string& key) {
  KELVO_TRY_ASSIGN(Statement stmt, Statement::prepare(conn_, std::string("SELECT ") + detail::kStoredColumns +
                                                                 " FROM files WHERE relative_path = ?"));
  KELVO_TRY(stmt.bind_all(std::string_view(key)));
  KELVO_TRY_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<detail::StoredRow>();
  KELVO_TRY_ASSIGN(detail::StoredRow r, detail::read_stored_row(stmt, 0));
  return std::optional<detail::StoredRow>(std::move(r));
}

Result<std::optional<FileEntry>> Indexer::index_file(const fs::path& given) { return index_path(given, true); }

// Reads the content even when the stored row looks current. This catches a change that time and
// size do not show, such as an edit of equal length whose modification time was set back.
Result<std::optional<FileEntry>> Indexer::rehash_file(const fs::path& given) { return index_path(given, false); }

// Returns none for a path that is missing or not a regular file, and leaves the existing row
// alone. For other paths it derives the key, settles which file owns it, and then either returns
// the trusted row or hashes the file and writes a new one.
Result<std::optional<FileEntry>> Indexer::index_path(const fs::path& given, bool trust_stored) {
  // One metadata read serves both the regular-file test and the row.
  support::StatResult meta = support::stat_path(given);
  if (!meta.ok() || !S_ISREG(meta.st.st_mode)) return std::optional<FileEntry>();

  std::optional<fs::path> rest = path_utils::relative_to_root(given, root_);
  if (!rest) return Error(fmt::format("Path {} is not under root {}", debug_path(given), debug_path(root_)));
  std::string key = path_utils::normalize_relative_pathbuf(*rest);

  // Of names that share a key one is indexed, the one the walk and every read by key take
  // (resolve_key); another must not lend the row a content that no upload ever reads.
  fs::path path = given;
  // If the key cannot be resolved, or resolves to nothing, the given path itself is indexed.
  if (auto chosen = resolve_key(root_, key); chosen && *chosen) {
    const support::StatResult other = support::stat_path(**chosen);
    // Device and inode identify the file, so another spelling of the same file is no rival. Where
    // "A.txt" and "a.txt" are two files, both have the key "a.txt", and a call for "A.txt" indexes
    // "a.txt".
    if (other.ok() && (other.st.st_dev != meta.st.st_dev || other.st.st_ino != meta.st.st_ino)) {
      support::log::debug(kLogTarget, "{} shares its key {} with {}, which is indexed instead", debug_path(given), key,
                          debug_path(**chosen));
      if (!S_ISREG(other.st.st_mode)) return std::optional<FileEntry>();
      path = std::move(**chosen);
      // Time and size must describe the file that is hashed below, so they change together with
      // the path.
      meta = other;
    }
  }

  if (meta.st.st_mtim.tv_sec < 0) return Error("modification time lies before 1970-01-01 00:00 UTC");
  const std::int64_t mtime = meta.st.st_mtim.tv_sec;
  const std::int64_t size = meta.st.st_size;

  // A failed lookup counts as no row: the file is hashed and written as new.
  std::optional<detail::StoredRow> stored;
  if (auto found = lookup_for_index(key)) stored = std::move(*found);

  if (trust_stored && detail::trusts(stored, mtime, size)) {
    // Rewriting a trusted row would store exactly what it holds.
    support::log::debug(kLogTarget, "File {} unchanged (mtime match)", key);
    support::log::debug(kLogTarget, "Indexed: {} (size: {}, needs_sync: {})", key, size, !stored->synced);
    return std::optional<FileEntry>(
        FileEntry{std::move(key), mtime, stored->hash, size, stored->synced, stored->synced_at});
  }
  // The time is taken before the file is read. Suppose a file of second 100 is written again in
  // that same second while hashing runs until 103: a time taken afterwards would make the outdated
  // hash look trustworthy, whereas 100 does not pass trusts(). Without a usable clock no time is
  // stored, and the next call hashes again.
  const Result<std::int64_t> now = now_seconds();
  KELVO_TRY_ASSIGN(std::string hash, compute_sha256(path));
  detail::NewRow row = detail::settle(std::move(key), mtime, size, std::move(hash),
                                      now ? std::optional<std::int64_t>(*now) : std::nullopt, stored);
  // The statement replaces the whole row, so any sync state that should survive has to be in `row`
  // already; settle() carries it over.
  KELVO_TRY_ASSIGN(Statement stmt, Statement::prepare(conn_, detail::kWriteRow));
  KELVO_TRY(detail::bind_row(stmt, row));
  KELVO_TRY(stmt.run());
  // The key is read from the row here because it was moved there above.
  support::log::debug(kLogTarget, "Indexed: {} (size: {}, needs_sync: {})", row.entry.relative_path, size,
                      !row.entry.synced);
  return std::optional<FileEntry>(std::move(row.entry));
}

// Removes the refusal along with the row, so a file that later returns under this key starts
// without it. A key that has no row is no error.
Status Indexer::mark_removed_row(std::string_view key) {
  KELVO_TRY_ASSIGN(Statement stmt, Statement::prepare(conn_, "DELETE FROM files WHERE relative_path = ?"));
  KELVO_TRY(stmt.bind_all(key));
  KELVO_TRY(stmt.run());
  return forget_refusal(key);
}

Status Indexer::forget_refusal(std::string_view key) {
  KELVO_TRY_ASSIGN(Statement stmt, Statement::prepare(conn_, "DELETE FROM refused_files WHERE relative_path = ?"));
  KELVO_TRY(stmt.bind_all(key));
  return stmt.run();
}

// The SQL must select kFileColumns in their order and contain no placeholders, as nothing is bound
// here.
Result<std::vector<FileEntry>> Indexer::query_files(std::string_view sql) {
  KELVO_TRY_ASSIGN(Statement stmt, Statement::prepare(conn_, sql));
  return stmt.all_rows(read_file_entry);
}

// The key is compared byte for byte, so it must have the normalized form in which index_path
// stores it.
Result<std::optional<FileEntry>> Indexer::get_file(std::string_view key) {
  KELVO_TRY_ASSIGN(Statement stmt, Statement::prepare(conn_, std::string("SELECT ") + kFileColumns +
                                                                 " FROM files WHERE relative_path = ?"));
  KELVO_TRY(stmt.bind_all(key));
  KELVO_TRY_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<FileEntry>();
  KELVO_TRY_ASSIGN(FileEntry e, read_file_entry(stmt));
  return std::optional<FileEntry>(std::move(e));
}

// Includes the files refused with their current content; get_sendable() leaves those out.
Result<std::vector<FileEntry>> Indexer::get_unsynced() {
  return query_files(std::string("SELECT ") + kFileColumns + " FROM files WHERE synced = 0");
}

Result<std::vector<FileEntry>> Indexer::get_sendable() {
  // A refusal counts only while its hash equals the row's, so a file that was changed and indexed
  // again is offered once more.
  return query_files(std::string("SELECT ") + kFileColumns + " FROM files WHERE synced = 0 AND NOT " + kRefusedNow);
}

// Gives the unsynced files that get_sendable() leaves out. Joining on key and hash hides refusals
// of older content, whose rows may still be in the table.
Result<std::vector<RefusedFile>> Indexer::get_refused() {
  KELVO_TRY_ASSIGN(
      Statement stmt,
      Statement::prepare(conn_,
                         "SELECT r.relative_path, r.sha256_hash, r.reason, r.refused_at FROM refused_files r "
                         "JOIN files ON files.relative_path = r.relative_path AND files.sha256_hash = "
                         "r.sha256_hash WHERE files.synced = 0 ORDER BY r.relative_path"));
  return stmt.all_rows([](const Statement& row) -> Result<RefusedFile> {
    RefusedFile refused;
    KELVO_TRY_ASSIGN(refused.relative_path, row.column_text(0));
    KELVO_TRY_ASSIGN(refused.sha256_hash, row.column_text(1));
    KELVO_TRY_ASSIGN(refused.reason, row.column_text(2));
    KELVO_TRY_ASSIGN(refused.refused_at, row.column_int64(3));
    return refused;
  });
}

// The caller passes the hash of the content that was refused, not whatever the row holds by now.
// One refusal is kept per key; a newer one replaces it.
Status Indexer::mark_refused(std::string_view key, std::string_view sha256_hash, std::string_view reason) {
  const std::int64_t now = now_seconds().value_or(0);
  KELVO_TRY_ASSIGN(Statement stmt, Statement::prepare(conn_,
                                                      "INSERT OR REPLACE INTO refused_files (relative_path, "
                                                      "sha256_hash, reason, refused_at) VALUES (?, ?, ?, ?)"));
  KELVO_TRY(stmt.bind_all(key, sha256_hash, reason, now));
  return stmt.run();
}

Result<std::vector<FileEntry>> Indexer::get_all_files() {
  return query_files(std::string("SELECT ") + kFileColumns + " FROM files");
}

// Finds the name at the top of the folder through the first comparison and below any folder
// through the second. For "a.md" the tail is "/a.md", which matches "docs/a.md" but not
// "docs/ba.md". Comparing with substr instead of LIKE keeps "%" and "_" in names from acting as
// wildcards.
Result<std::vector<FileEntry>> Indexer::get_files_named(std::string_view name) {
  KELVO_TRY_ASSIGN(Statement stmt, Statement::prepare(conn_, std::string("SELECT ") + kFileColumns +
                                                                 " FROM files WHERE relative_path = ?1 OR "
                                                                 "substr(relative_path, -length(?2)) = ?2"));
  const std::string tail = "/" + std::string(name);
  KELVO_TRY(stmt.bind_all(name, std::string_view(tail)));
  return stmt.all_rows(read_file_entry);
}

Result<std::vector<FileEntry>> Indexer::get_synced_files() {
  return query_files(std::string("SELECT ") + kFileColumns + " FROM files WHERE synced = 1 ORDER BY synced_at DESC");
}

Result<std::int64_t> Indexer::file_count() {
  KELVO_TRY_ASSIGN(Statement stmt, Statement::prepare(conn_, "SELECT COUNT(*) FROM files"));
  KELVO_TRY_ASSIGN(bool row, stmt.step());
  if (!row) return std::int64_t{0};
  return stmt.column_int64(0);
}

// Marks the row whatever content it now describes. Where the file may have been indexed again in
// the meantime, mark_synced_if_hash() makes the check.
Status Indexer::mark_synced(std::string_view key) {
  // With an unusable clock the mark is still made, with time 0, and get_synced_files() lists such
  // a row after those with a real time.
  const std::int64_t now = now_seconds().value_or(0);
  KELVO_TRY_ASSIGN(Statement stmt,
                   Statement::prepare(conn_, "UPDATE files SET synced = 1, synced_at = ? WHERE relative_path = ?"));
  KELVO_TRY(stmt.bind_all(now, key));
  KELVO_TRY(stmt.run());
  support::log::info(kLogTarget, "Marked synced: {}", key);
  return forget_refusal(key);
}

// Marks the row only if it still carries the given hash. If content "ab" was sent and the file was
// indexed as "cd" meanwhile, the update matches no row, the result is false and the new content
// stays unsynced.
Result<bool> Indexer::mark_synced_if_hash(std::string_view key, std::string_view sha256_hash) {
  const std::int64_t now = now_seconds().value_or(0);
  KELVO_TRY_ASSIGN(Statement stmt,
                   Statement::prepare(conn_,
                                      "UPDATE files SET synced = 1, synced_at = ? WHERE relative_path = ? "
                                      "AND sha256_hash = ?"));
  KELVO_TRY(stmt.bind_all(now, key, sha256_hash));
  KELVO_TRY_ASSIGN(int changed, stmt.run_counting());
  // Also the result when the key has no row at all. The refusal is left alone, since nothing was
  // marked.
  if (changed == 0) return false;
  support::log::info(kLogTarget, "Marked synced: {}", key);
  KELVO_TRY(forget_refusal(key));
  return true;
}

Status Indexer::mark_deleted(std::string_view key) {
  KELVO_TRY(mark_removed_row(key));
  support::log::info(kLogTarget, "Removed from index: {}", key);
  return {};
}

Status Indexer::mark_unsynced(std::string_view key) {
  const std::string one(key);
  // The span points at the local copy, which lives until the call has returned.
  return mark_unsynced(std::span<const std::string>(&one, 1));
}

// Clears the sync time together with the flag, so the rows look like ones never synced, just as
// settle() leaves them after a change. The first key that fails ends the loop with its error.
Status Indexer::mark_unsynced(std::span<const std::string> keys) {
  KELVO_TRY_ASSIGN(Statement stmt,
                   Statement::prepare(conn_, "UPDATE files SET synced = 0, synced_at = NULL WHERE relative_path = ?"));
  return detail::in_transaction(conn_, [&]() -> Status {
    for (const std::string& key : keys) {
      KELVO_TRY(stmt.bind_all(key));
      KELVO_TRY(stmt.run());
      // SQLite accepts new values only after a statement that has run is reset, so without this
      // the second key could not be bound.
      stmt.reset();
    }
    return {};
  });
}

}  // namespace kelvo_client::indexer
