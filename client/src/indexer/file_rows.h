// indexer/file_rows.h - private: what one file's row holds before and after indexing, shared
// by Indexer::index_file and the folder walk, so both decide and write a row the same way.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "indexer/indexer.h"
#include "indexer/sqlite.h"

namespace kelvo_client::indexer::detail {

// The stored columns that change detection needs, in this order after any leading columns.
inline constexpr const char* kStoredColumns = "mtime, sha256_hash, synced, synced_at, size, hashed_at";

inline constexpr const char* kWriteRow =
    "INSERT OR REPLACE INTO files (relative_path, mtime, sha256_hash, size, synced, synced_at, hashed_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";

struct StoredRow {
  std::int64_t mtime = 0;
  std::string hash;
  bool synced = false;
  std::optional<std::int64_t> synced_at;
  std::int64_t size = 0;
  std::optional<std::int64_t> hashed_at;
};

// Reads kStoredColumns starting at column `first`.
support::Result<StoredRow> read_stored_row(const Statement& stmt, int first);

// Whole-second times cannot tell two writes within one second apart, so a stored hash is
// trusted only when it was computed at least two seconds after the file's last write (any
// later write then carries a later modification time) and time and size still match.
bool trusts(const std::optional<StoredRow>& stored, std::int64_t mtime, std::int64_t size);

// A file's new row: the values written and returned.
struct NewRow {
  FileEntry entry;
  std::optional<std::int64_t> hashed_at;
};

// The row after hashing: an equal hash keeps the stored sync state, another one clears it.
NewRow settle(std::string key, std::int64_t mtime, std::int64_t size, std::string hash,
              std::optional<std::int64_t> hashed_at, const std::optional<StoredRow>& stored);

// Binds a row to a prepared kWriteRow statement.
support::Status bind_row(Statement& stmt, const NewRow& row);

// The part of `path` below `root` ("/"-joined), or none when `path` does not begin with it.
// Nothing is resolved: links, ".." and letter case are compared as written; repeated
// separators and inner "." do not count.
std::optional<std::string> strip_root(const std::filesystem::path& path, const std::filesystem::path& root);

// What resolve_key() found, with its type (links followed).
struct Located {
  std::filesystem::path path;
  mode_t mode = 0;
};
support::Result<std::optional<Located>> locate_key(const std::filesystem::path& root, std::string_view key);

}  // namespace kelvo_client::indexer::detail
