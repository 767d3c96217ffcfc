// indexer/indexer.h - the local index database of one user and the file index of a project.
//
//   KELVO_TRY_ASSIGN(Indexer idx, Indexer::open(config.db_path(), root));
//   KELVO_TRY_ASSIGN(auto entries, idx.full_scan());
//   for (const FileEntry& f : *idx.get_unsynced()) upload(f);
//
// One SQLite file ("index.db") holds six tables: `files` (one row per file of the project
// folder, keyed by the index key of path_utils), `refused_files` (the files the service
// refused for good, each with the content it refused), and the stores `html_pages`,
// `source_cache`, `chunk_manifest` and `project_structure`, which are not tied to a folder.
// Opening runs the schema and its migrations every time and switches the file to WAL
// journaling (synchronous=NORMAL), falling back to the default journal where WAL cannot be
// set. Every statement commits on its own, except the rows a scan writes or removes, which
// it commits a few hundred at a time (see scan.cpp); separate Indexers on one file
// coordinate only through SQLite's locking with a 5-second busy wait.
//
// Letter case: keys are lower-cased, Linux names are not. Whatever reaches a file from a key
// resolves it with resolve_key(): the exact path first, else, component by component, the
// entry whose lower-cased name matches. Where two names differ only in case, the one already
// in lower case wins, else the first in byte order; the walk warns naming both.
//
// Threads: an Indexer owns its connection (opened without SQLite's mutex) and is used by one
// thread at a time; it may move between threads between calls. Operations block on disk
// and database work; a scan hashes on a few threads of its own, which end with it. Errors carry SQLite's or the
// operating system's message; only the messages named below add context.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/chunk_manifest.h"
#include "indexer/sqlite.h"
#include "structure/project_structure.h"
#include "support/clock.h"
#include "support/confined.h"
#include "support/error.h"

namespace kelvo_client::indexer {

namespace detail {
struct StoredRow;
}

using support::Result;
using support::Status;

inline constexpr std::string_view kLogTarget = "kelvo_client::indexer";

// One indexed file. `synced_at` is none when never confirmed or changed since.
struct FileEntry {
  std::string relative_path;
  std::int64_t mtime = 0;
  std::string sha256_hash;
  std::int64_t size = 0;
  bool synced = false;
  std::optional<std::int64_t> synced_at;
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// A file the service refused for good: the content it refused (`sha256_hash`), the
// service's reason and when (Unix seconds).
struct RefusedFile {
  std::string relative_path;
  std::string sha256_hash;
  std::string reason;
  std::int64_t refused_at = 0;
  friend bool operator==(const RefusedFile&, const RefusedFile&) = default;
};

// One cached page; `namespace_` is "pages" or "site".
struct HtmlCacheEntry {
  std::string namespace_;
  std::string path;
  std::string content;
  std::int64_t updated_at = 0;
  bool dirty = false;
  friend bool operator==(const HtmlCacheEntry&, const HtmlCacheEntry&) = default;
};

// The listing line of a cached page; `size` counts characters (SQLite's length()).
struct HtmlCacheInfo {
  std::string path;
  std::int64_t size = 0;
  std::int64_t updated_at = 0;
  bool dirty = false;
  friend bool operator==(const HtmlCacheInfo&, const HtmlCacheInfo&) = default;
};

// The last seen text of a Markdown or text source.
struct SourceCacheEntry {
  std::string path;
  std::string content;
  std::string sha256_hash;
  std::int64_t updated_at = 0;
  friend bool operator==(const SourceCacheEntry&, const SourceCacheEntry&) = default;
};

// The stored project structure with the numbers that order it against the service's copy.
struct StoredStructure {
  structure::ProjectStructure document;
  std::int64_t version = 0;
  bool synced = false;
  std::optional<std::int64_t> server_version;
};

// compute_sha256() - SHA-256 of a file's bytes as 64 lower-case hex digits, read 8 KiB at a
// time. Fails with the operating system's error (open or read), no context.
Result<std::string> compute_sha256(const std::filesystem::path& path);

// The payload of resolve_key()'s error when the key leads through a link whose target cannot
// be reached (a drive unplugged, a share unmounted, a folder renamed away): whatever lies below
// the link is unknown, not absent. `link` is the link's path under the root.
struct LinkAway {
  std::filesystem::path link;
};

// resolve_key() - the file a key names under `root` on a file system that tells case apart.
// Gives the path, none when nothing there matches (absent), or the operating system's error
// when a folder on the way cannot be examined (neither present nor absent). A link on the way
// whose target is missing is no answer either: "Link {:?} leads to a folder that cannot be
// reached", with LinkAway; a key naming such a link itself is absent. A key with a ".."
// segment or a NUL byte names nothing (none), so no key reaches outside `root`.
Result<std::optional<std::filesystem::path>> resolve_key(const std::filesystem::path& root, std::string_view key);

// match_case_variant() - resolve_key()'s choice in one folder: of `names` (its entries), the
// one whose key form matches the longest stretch of whole components at the start of `rest`
// (a key's remainder), picked as above where several do; none when no name matches. Serves
// as the case rule of support::ConfinedFolder.
std::optional<support::CaseMatch> match_case_variant(const std::vector<std::string>& names, std::string_view rest);

class Indexer {
 public:
  // Indexer::open() - opens (creating when missing) the database at `db_path` and brings its
  // schema up to date. `root` is kept as given; file keys are relative to it. Fails with
  // "Failed to open database at {:?}" over the cause when the path holds a NUL byte or the
  // file cannot be opened (no folder is created); a file that is not a database fails with
  // SQLite's error and no context. `clock` supplies every stored time.
  static Result<Indexer> open(const std::filesystem::path& db_path, const std::filesystem::path& root,
                              std::shared_ptr<const support::Clock> clock = support::system_clock());

  const std::filesystem::path& root() const { return root_; }

  // ---- files ----

  // Indexer::index_file() - records one file given by a path under root(). None (nothing
  // written) when the path is not a regular file after following links. Fails with
  // "Path {:?} is not under root {:?}". The file is hashed unless its stored row has the
  // same modification time and size and was hashed at least two seconds after that time, so
  // a rewrite within the same second is still seen; such a trusted row is not rewritten.
  // A new hash clears `synced` and `synced_at`; an equal one keeps them. Of names that
  // differ only in case, the one resolve_key() takes is indexed whichever is given (none
  // when that one is no regular file), as the walk does.
  Result<std::optional<FileEntry>> index_file(const std::filesystem::path& path);
  // Indexer::rehash_file() - index_file() that hashes the file whatever its row says: for a
  // file found not to hold the content its row records.
  Result<std::optional<FileEntry>> rehash_file(const std::filesystem::path& path);

  // Indexer::scan_dir() - depth-first walk of `dir` in the order the system lists it,
  // appending one entry per file indexed. Names beginning with "." are skipped with
  // everything below them; links are followed, but a link back to a folder on the current
  // path is skipped with a warning; of names differing only in case one is indexed (see
  // above), and of a name holding a backslash and the path it spells ("b\c.md", "b/c.md")
  // the one resolve_key() reaches, with a warning naming both. A file whose bytes cannot be
  // read is skipped with a warning naming it and the error, and its row stays as it was;
  // an entry that cannot be examined for another reason than being gone (a path too long,
  // a link loop) is skipped with a warning. The first
  // other error (listing a folder, writing a row) ends the walk; the rows of the files
  // before a folder that cannot be listed are still written. Rows are committed a few
  // hundred at a time: a process killed meanwhile leaves the last ones to the next scan.
  Status scan_dir(const std::filesystem::path& dir, std::vector<FileEntry>& out);

  // Indexer::full_scan() - checks that root() is a readable folder (else fails before any
  // row is touched), removes stale rows, then walks root(). Returns the entries of this walk.
  Result<std::vector<FileEntry>> full_scan();

  // Indexer::cleanup_stale_entries() - removes the rows whose file is absent under root(),
  // or is a folder now, and returns how many. A file that exists but cannot be examined
  // keeps its row; a root that is missing or unreadable fails the call before any row is
  // removed.
  Result<std::uint64_t> cleanup_stale_entries();

  Result<std::optional<FileEntry>> get_file(std::string_view key);
  Result<std::vector<FileEntry>> get_unsynced();
  Result<std::vector<FileEntry>> get_all_files();
  // The unsynced rows except those refused with their current content: what a pass sends.
  Result<std::vector<FileEntry>> get_sendable();
  // The refusals in force (the row unsynced and still carrying the refused hash), by key.
  Result<std::vector<RefusedFile>> get_refused();
  // Records that the service refused the file with this content for good; it is left out of
  // get_sendable() until its row carries another hash. Replaces an earlier refusal.
  Status mark_refused(std::string_view key, std::string_view sha256_hash, std::string_view reason);
  // The rows whose last path component is `name` (a key, so lower-case).
  Result<std::vector<FileEntry>> get_files_named(std::string_view name);
  // Latest `synced_at` first.
  Result<std::vector<FileEntry>> get_synced_files();
  Result<std::int64_t> file_count();
  // Sets synced with the current time (0 before 1970) and drops the file's refusal; a key
  // without a row still succeeds.
  Status mark_synced(std::string_view key);
  // Sets synced only while the row still carries `sha256_hash`, in one statement, so a
  // re-index by any connection in between wins. True when the row was marked (its refusal,
  // if any, is then dropped).
  Result<bool> mark_synced_if_hash(std::string_view key, std::string_view sha256_hash);
  Status mark_deleted(std::string_view key);
  // Clears synced and synced_at: the service no longer holds the file, so the next index
  // of it (even a trusted one) leaves it for upload. A key without a row still succeeds.
  Status mark_unsynced(std::string_view key);
  // The same for many keys, in one transaction: all or none.
  Status mark_unsynced(std::span<const std::string> keys);

  // ---- page cache (paths stored as given) ----
  Result<std::optional<HtmlCacheEntry>> get_html_cache(std::string_view ns, std::string_view path);
  // Whether the page has a row (none: not) and whether it is dirty, without reading its
  // content: a reader decides on it before loading a page that may be large.
  Result<std::optional<bool>> html_cache_dirty(std::string_view ns, std::string_view path);
  Status set_html_cache(std::string_view ns, std::string_view path, std::string_view content, bool dirty);
  // A page without a row is not created.
  Status mark_html_cache_dirty(std::string_view ns, std::string_view path, bool dirty);
  // Clears the dirty flag only while the page still holds `content`, in one statement, so
  // an edit stored meanwhile by any connection stays dirty. True when the flag was cleared.
  Result<bool> clear_html_cache_dirty_if_content(std::string_view ns, std::string_view path, std::string_view content);
  // Stores a fetched page clean, unless its row is dirty at the moment of the write (an
  // edit stored meanwhile by any connection wins), in one statement. True when stored.
  Result<bool> set_html_cache_clean_unless_dirty(std::string_view ns, std::string_view path, std::string_view content);
  // Clears the dirty flag only while the row is dirty with the `updated_at` it was listed
  // with, in one statement, so an edit stored since keeps its mark. True when cleared.
  Result<bool> clear_html_cache_dirty_if_updated_at(std::string_view ns, std::string_view path,
                                                    std::int64_t updated_at);
  // Ordered by path, byte-wise.
  Result<std::vector<HtmlCacheInfo>> list_html_cache_info(std::string_view ns);
  Result<std::vector<HtmlCacheEntry>> list_html_cache_entries(std::string_view ns);
  Result<std::vector<HtmlCacheEntry>> list_dirty_html_cache(std::string_view ns);

  // ---- source cache (keys stored as given) ----
  Result<std::optional<SourceCacheEntry>> get_source_cache(std::string_view key);
  Status set_source_cache(std::string_view key, std::string_view content, std::string_view sha256);
  Status delete_source_cache(std::string_view key);

  // ---- chunk manifest (one row, replaced whole) ----
  // Fails with "Failed to parse chunk manifest JSON" over the reader's error.
  Result<std::optional<api::client::ChunkManifest>> get_chunk_manifest();
  Status set_chunk_manifest(const api::client::ChunkManifest& manifest);
  // Drops the stored manifest (none stored: no error), so the next forward sync fetches it.
  Status delete_chunk_manifest();

  // ---- project structure (one row) ----
  // Fails with "Failed to parse project structure JSON" over the reader's error.
  Result<std::optional<StoredStructure>> get_structure();
  // A local edit: stores the document unsynced under the stored version + 1 (1 when there
  // is none) and returns that version. Read and write run in one transaction, so two
  // connections never store the same number.
  Result<std::int64_t> set_structure(const structure::ProjectStructure& document);
  // The service now holds the stored document as `server_version`; no row: nothing changes.
  Status mark_structure_synced(std::int64_t server_version);
  // After a push of local version `pushed_version` that the service stored as
  // `server_version`, in one transaction: marks the row synced if it still holds the pushed
  // version; otherwise (edited meanwhile) records only the server version, so the edit stays
  // unsynced on the new base. True when the row was marked synced.
  Result<bool> record_pushed_structure(std::int64_t pushed_version, std::int64_t server_version);
  // The service's document of `version` was downloaded: stored synced under that version.
  Status set_structure_from_server(const structure::ProjectStructure& document, std::int64_t version);
  // As set_structure_from_server(), but only while the row is still the one a decision was
  // made on: its version equals `read_version` (none: no row). One transaction; true when
  // stored. A local edit stored meanwhile is never overwritten unseen.
  Result<bool> set_structure_from_server_if(const structure::ProjectStructure& document, std::int64_t version,
                                            std::optional<std::int64_t> read_version);
  // A local edit as one read-change-store transaction: `change` gets the stored document (a
  // new one when none is stored), which is then stored as set_structure() does. Two edits on
  // any connections never lose each other. Returns the new row version.
  Result<std::int64_t> update_structure(const std::function<void(structure::ProjectStructure&)>& change);
  // A first local document: stored unsynced as version 1 only when no row exists. True when
  // stored; false when a row was there (it is left as it is).
  Result<bool> create_structure_if_absent(const structure::ProjectStructure& document);

 private:
  Result<std::optional<std::int64_t>> stored_structure_version();
  Result<std::int64_t> store_local_structure(const structure::ProjectStructure& document);

  Indexer(detail::Connection conn, std::filesystem::path root, std::shared_ptr<const support::Clock> clock)
      : conn_(std::move(conn)), root_(std::move(root)), clock_(std::move(clock)) {}

  // Current Unix seconds; fails when the clock reads before 1970.
  Result<std::int64_t> now_seconds() const;
  Result<std::optional<detail::StoredRow>> lookup_for_index(const std::string& key);
  Result<std::optional<FileEntry>> index_path(const std::filesystem::path& given, bool trust_stored);
  Result<std::vector<FileEntry>> query_files(std::string_view sql);
  Result<std::vector<HtmlCacheEntry>> query_pages(std::string_view sql, std::string_view ns);
  Status check_root() const;
  Status mark_removed_row(std::string_view key);
  Status forget_refusal(std::string_view key);

  detail::Connection conn_;
  std::filesystem::path root_;
  std::shared_ptr<const support::Clock> clock_;
};

}  // namespace kelvo_client::indexer
