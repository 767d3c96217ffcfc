// indexer/scan.cpp - the folder walk and the full scan with its removal of stale rows.
//
// Notes on the design of the walk:
//
// 1. Order. Whatever a caller can observe (the rows, the order they are written in and so
//    their row numbers, the log lines, the entries returned) follows the depth-first walk
//    as if each file were indexed in turn. Work runs ahead or aside only where nothing shows
//    it: files are hashed on worker threads while the walk goes on, and new rows wait to be
//    written together.
// 2. Reads. When the walk enters a folder it reads the stored rows of the folder's files
//    with one statement and decides for each file in memory. A file whose key does not have
//    the form "<folder key>/<name>" (its name holds a backslash) is looked up on its own,
//    after everything pending is written, so it sees rows written earlier in this scan; a
//    folder entered after such a file likewise reads only once everything is written.
// 3. Writes. Rows are written in walk order in transactions of kRowsPerCommit. A kill loses
//    at most the rows not yet committed, and the file stays consistent because a
//    transaction commits whole; the next scan finds those files with their old rows (or
//    none) and writes them again. A trusted row is not written at all.
// 4. Failure. When the walk stops on an error (a folder that cannot be listed), the files
//    before it are still settled and written, as when each was written in turn, and then
//    the error is returned. A failure of the index itself ends the scan at once.
// 5. Threads. Only the walking thread uses the connection and logs; the workers open, read
//    and hash the files handed to them and nothing else.
#include <fcntl.h>
#include <limits.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "indexer/file_rows.h"
#include "indexer/fs_util.h"
#include "indexer/indexer.h"
#include "path_utils/path_utils.h"
#include "support/files.h"
#include "path_utils/path_utils.h"
#include "support/ascii.h"
#include "support/debug.h"
#include "support/files.h"
#include "support/log.h"

namespace kelvo_client::indexer {

namespace fs = std::filesystem;
using detail::Statement;
using detail::StoredRow;
using support::debug_path;
using support::Error;

namespace {

constexpr std::size_t kRowsPerCommit = 256;
// Files taken ahead of the oldest one not yet settled: bounds the memory of the walk and
// how much is waited for when it stops.
constexpr std::size_t kLookahead = 512;
constexpr unsigned kMaxHashThreads = 4;
// Folder handles the walk keeps open at most, one per level.
constexpr std::size_t kMaxHandles = 128;

// `text` lower-cased with each backslash turned into "/" when it is ASCII, where that is all
// the Unicode lower-casing of path_utils would do; none otherwise.
std::optional<std::string> ascii_key(std::string_view text) {
  if (!std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::nullopt;
  }
  std::string key(text);
  for (char& c : key) c = c == '\\' ? '/' : support::ascii_lower(c);
  return key;
}

// The index key of a path below the root, as path_utils forms it.
std::string key_of(std::string_view relative) {
  std::optional<std::string> key = ascii_key(relative);
  if (!key) return path_utils::normalize_relative_path(relative);
  key->erase(0, std::min(key->size(), key->find_first_not_of('/')));
  return std::move(*key);
}

// detail::name_key, with the same shortcut.
std::string name_key(std::string_view name) {
  std::optional<std::string> key = ascii_key(name);
  return key ? std::move(*key) : detail::name_key(name);
}

bool plain_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\\'; });
}

// A file to hash. A worker fills `result` and then sets `done`, both under the pool's lock.
struct HashJob {
  std::string path;
  std::optional<Result<std::string>> result;
  bool done = false;
};

// A few threads that hash the files handed to them, in any order. They start with the first
// file, so a scan that finds nothing changed starts none.
class HashPool {
 public:
  HashPool() = default;
  // The jobs still queued are dropped; a job being hashed is finished first.
  ~HashPool() {
    for (std::jthread& t : threads_) t.request_stop();
    threads_.clear();
  }
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  void submit(HashJob* job) {
    if (threads_.empty()) {
      const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxHashThreads);
      for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this](std::stop_token stop) { run(stop); });
    }
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(job);
    }
    work_.notify_one();
  }
  bool done(const HashJob& job) {
    std::lock_guard lock(mutex_);
    return job.done;
  }
  void wait(const HashJob& job) {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return job.done; });
  }

 private:
  void run(std::stop_token stop) {
    for (;;) {
      HashJob* job = nullptr;
      {
        std::unique_lock lock(mutex_);
        if (!work_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
        job = queue_.front();
        queue_.pop_front();
      }
      Result<std::string> hash = compute_sha256(fs::path(job->path));
      {
        std::lock_guard lock(mutex_);
        job->result = std::move(hash);
        job->done = true;
      }
      finished_.notify_all();
    }
  }

  std::mutex mutex_;  // guards queue_ and every job's result and done
  std::condition_variable_any work_;
  std::condition_variable finished_;
  std::deque<HashJob*> queue_;
  std::vector<std::jthread> threads_;
};

// One step of the walk, settled in walk order: a warning to log, or a regular file.
struct Item {
  std::string warning;
  std::string path;
  std::string key;
  std::int64_t mtime = 0;
  std::int64_t size = 0;
  std::optional<StoredRow> stored;
  std::optional<std::int64_t> hashed_at;
  std::unique_ptr<HashJob> job;  // none: the stored hash is trusted
};

// A folder on the walk's current path, by identity, so a link back to it is recognised.
struct FolderId {
  dev_t dev;
  ino_t ino;
  friend bool operator==(const FolderId&, const FolderId&) = default;
};

// The stored rows of one folder's files: every row whose key is the folder's key, "/" and a
// name without "/" (at the root: every key without "/"). Read when the folder's first file
// is taken, so a folder of folders costs no read.
struct FolderRows {
  explicit FolderRows(const std::string& folder_relative) : relative(folder_relative) {}
  const std::string& relative;
  bool loaded = false;
  std::string prefix;
  bool read = false;                                    // false: the read failed, each file is looked up alone
  bool plain = false;                                   // the folder's path is ASCII without backslashes
  std::vector<std::pair<std::string, StoredRow>> rows;  // by key, in byte order

  bool covers(std::string_view key) const {
    return read && key.starts_with(prefix) && key.find('/', prefix.size()) == std::string_view::npos;
  }
  StoredRow* find(std::string_view key) {
    auto it = std::lower_bound(rows.begin(), rows.end(), key,
                               [](const auto& row, std::string_view k) { return row.first < k; });
    return it != rows.end() && it->first == key ? &it->second : nullptr;
  }
};

class Walk {
 public:
  Walk(const detail::Connection& conn, const fs::path& root, std::function<Result<std::int64_t>()> now,
       std::vector<FileEntry>& out)
      : conn_(conn), root_(root), now_(std::move(now)), out_(out) {}

  Status run(const fs::path& dir) {
    base_ = path_utils::relative_to_root(dir, root_).transform([](const fs::path& p) { return p.native(); });
    if (support::StatResult st = support::stat_path(dir); st.ok()) ancestors_.push_back({st.st.st_dev, st.st.st_ino});
    Status walked = walk_folder(dir.native(), base_.value_or(std::string()));
    if (index_failed_) return walked;
    KELVO_TRY(settle_all());
    return walked;
  }

 private:
  Status walk_folder(const std::string& folder, const std::string& relative) {
    KELVO_TRY_ASSIGN(std::vector<std::string> names, detail::list_dir(fs::path(folder)));
    std::erase_if(names, [](const std::string& n) { return n.front() == '.'; });
    drop_case_variants(folder, names);

    // Entries are examined relative to the folder, which spares the system a walk of the
    // whole path per entry. Past a depth where handles could run short, whole paths serve.
    support::UniqueFd handle;
    if (ancestors_.size() < kMaxHandles)
      handle = support::UniqueFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));

    FolderRows rows(relative);
    const std::string folder_slash = folder.ends_with('/') ? folder : folder + '/';
    for (const std::string& name : names) {
      // The entry's whole path is formed only where it is used (a warning, a folder, a hash).
      auto entry = [&] { return folder_slash + name; };
      struct stat st {};
      // Through the handle a path too long would still be examined, but nothing could open
      // it later; it fails as it would on its own.
      const int err = folder_slash.size() + name.size() >= PATH_MAX ? ENAMETOOLONG
                      : (handle ? ::fstatat(handle.get(), name.c_str(), &st, 0) : ::stat(entry().c_str(), &st)) == 0
                          ? 0
                          : errno;
      if (err != 0) {
        // A broken link, or an entry gone since the listing, is simply not there; anything
        // else (a path too long, a link loop) is a file the user would miss.
        if (!support::is_absent_error(err)) {
          warn(fmt::format("Skipping {}: {}", debug_path(fs::path(entry())), support::os_error_text(err)));
        }
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        FolderId id{st.st_dev, st.st_ino};
        if (std::find(ancestors_.begin(), ancestors_.end(), id) != ancestors_.end()) {
          warn(fmt::format("Skipping {}: it leads back to a folder above it", debug_path(fs::path(entry()))));
          continue;
        }
        ancestors_.push_back(id);
        Status sub = walk_folder(entry(), relative.empty() ? name : relative + '/' + name);
        ancestors_.pop_back();
        if (!sub) return sub;
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      KELVO_TRY(take_file(folder_slash, name, st, rows));
    }
    return {};
  }

  // Of names that share a key, keeps one and warns about the others.
  void drop_case_variants(const std::string& folder, std::vector<std::string>& names) {
    std::vector<std::string> keys;
    keys.reserve(names.size());
    for (const std::string& n : names) keys.push_back(name_key(n));
    std::sort(keys.begin(), keys.end());
    if (std::adjacent_find(keys.begin(), keys.end()) == keys.end()) return;

    std::map<std::string, std::vector<std::string>> by_key;
    for (const std::string& n : names) by_key[name_key(n)].push_back(n);
    for (auto& [lowered, group] : by_key) {
      if (group.size() < 2) continue;
      const std::string keep = detail::pick_case_variant(group);
      for (const std::string& other : group) {
        if (other == keep) continue;
        warn(fmt::format("Names differ only in letter case: indexing {}, skipping {}",
                         debug_path(fs::path(folder) / keep), debug_path(fs::path(folder) / other)));
        std::erase(names, other);
      }
    }
  }

  Status read_folder_rows(FolderRows& rows) {
    rows.loaded = true;
    rows.plain = plain_ascii(rows.relative);
    const std::string folder_key = key_of(rows.relative);
    rows.prefix = folder_key.empty() ? std::string() : folder_key + '/';
    // Rows of this scan still waiting to be written may belong here (note 2).
    if (irregular_pending_) {
      KELVO_TRY(settle_all());
      irregular_pending_ = false;
    }
    auto read = [&]() -> Status {
      Statement* stmt = nullptr;
      if (rows.prefix.empty()) {
        KELVO_TRY(
            prepare_once(root_rows_, std::string("SELECT relative_path, ") + detail::kStoredColumns +
                                         " FROM files WHERE instr(relative_path, '/') = 0 ORDER BY relative_path"));
        stmt = &*root_rows_;
      } else {
        // Keys between "<prefix>" and "<prefix without its '/'>0" start with the prefix;
        // substr counts characters, so the prefix's length is given in characters.
        KELVO_TRY(prepare_once(folder_rows_, std::string("SELECT relative_path, ") + detail::kStoredColumns +
                                                 " FROM files WHERE relative_path >= ? AND relative_path < ? AND "
                                                 "instr(substr(relative_path, ?), '/') = 0 ORDER BY relative_path"));
        stmt = &*folder_rows_;
        std::string upper = rows.prefix;
        upper.back() = '0';
        const auto characters =
            static_cast<std::int64_t>(std::count_if(rows.prefix.begin(), rows.prefix.end(), [](char c) {
              return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
            }));
        KELVO_TRY(stmt->bind_all(std::string_view(rows.prefix), std::string_view(upper), characters + 1));
      }
      for (;;) {
        KELVO_TRY_ASSIGN(bool row, stmt->step());
        if (!row) break;
        KELVO_TRY_ASSIGN(std::string key, stmt->column_text(0));
        KELVO_TRY_ASSIGN(StoredRow stored, detail::read_stored_row(*stmt, 1));
        rows.rows.emplace_back(std::move(key), std::move(stored));
      }
      return {};
    };
    Status st = read();
    if (root_rows_) root_rows_->reset();
    if (folder_rows_) folder_rows_->reset();
    // As with a failed lookup of one file: no row is known, so the files are looked up alone.
    rows.read = st.has_value();
    if (!rows.read) rows.rows.clear();
    return {};
  }

  Status take_file(const std::string& folder_slash, const std::string& name, const struct stat& st, FolderRows& rows) {
    if (!base_) {
      return Error(
          fmt::format("Path {} is not under root {}", debug_path(fs::path(folder_slash + name)), debug_path(root_)));
    }
    if (st.st_mtim.tv_sec < 0) return Error("modification time lies before 1970-01-01 00:00 UTC");

    if (!rows.loaded) KELVO_TRY(read_folder_rows(rows));
    Item item;
    // The key of "<folder>/<name>": the folder's key, "/" and the name's, unless a backslash
    // or a non-ASCII letter calls for the whole path's lower-casing.
    if (rows.plain && plain_ascii(name)) {
      item.key = rows.prefix;
      for (char c : name) item.key += support::ascii_lower(c);
    } else {
      item.key = key_of(rows.relative.empty() ? name : rows.relative + '/' + name);
    }
    item.mtime = st.st_mtim.tv_sec;
    item.size = st.st_size;
    if (rows.covers(item.key)) {
      // Each name is taken once, so its row can move out.
      if (StoredRow* found = rows.find(item.key)) item.stored = std::move(*found);
    } else {
      // A name holding a backslash spells the key of another path ("b\c.md" and "b/c.md");
      // of the two, the one every read by key reaches is indexed (as index_file does).
      if (auto chosen = resolve_key(root_, item.key); chosen && *chosen) {
        const support::StatResult other = support::stat_path(**chosen);
        if (other.ok() && (other.st.st_dev != st.st_dev || other.st.st_ino != st.st_ino)) {
          warn(fmt::format("Names share one key: indexing {}, skipping {}", debug_path(**chosen),
                           debug_path(fs::path(folder_slash + name))));
          return settle_ready();
        }
      }
      // Rows written earlier in this scan may carry this key (note 2).
      KELVO_TRY(settle_all());
      irregular_pending_ = true;
      KELVO_TRY(prepare_once(lookup_,
                             std::string("SELECT ") + detail::kStoredColumns + " FROM files WHERE relative_path = ?"));
      auto looked_up = [&]() -> Result<std::optional<StoredRow>> {
        KELVO_TRY(lookup_->bind_all(std::string_view(item.key)));
        KELVO_TRY_ASSIGN(bool row, lookup_->step());
        if (!row) return std::optional<StoredRow>();
        KELVO_TRY_ASSIGN(StoredRow stored, detail::read_stored_row(*lookup_, 0));
        return std::optional<StoredRow>(std::move(stored));
      }();
      lookup_->reset();
      // A failed lookup counts as no row: the file is hashed and written as new.
      if (looked_up) item.stored = std::move(*looked_up);
    }
    if (!detail::trusts(item.stored, item.mtime, item.size)) {
      if (Result<std::int64_t> now = now_(); now) item.hashed_at = *now;
      item.path = folder_slash + name;
      item.job = std::make_unique<HashJob>();
      item.job->path = item.path;
      pool_.submit(item.job.get());
    }
    // Nothing waits before a trusted file: it is settled at once.
    if (!item.job && items_.empty()) return settle(item);
    items_.push_back(std::move(item));
    return settle_ready();
  }

  void warn(std::string text) { items_.emplace_back().warning = std::move(text); }

  // Settles the items at the front that are ready, waiting only while too many are ahead.
  Status settle_ready() {
    while (!items_.empty()) {
      Item& front = items_.front();
      if (front.job && !pool_.done(*front.job)) {
        if (items_.size() <= kLookahead) return {};
        pool_.wait(*front.job);
      }
      KELVO_TRY(settle(front));
      items_.pop_front();
    }
    return {};
  }

  // Settles every item taken and writes every pending row.
  Status settle_all() {
    while (!items_.empty()) {
      Item& front = items_.front();
      if (front.job) pool_.wait(*front.job);
      KELVO_TRY(settle(front));
      items_.pop_front();
    }
    return write_pending();
  }

  Status settle(Item& item) {
    if (!item.warning.empty()) {
      support::log::warn(kLogTarget, "{}", item.warning);
      return {};
    }
    if (!item.job) {
      StoredRow& stored = *item.stored;
      support::log::debug(kLogTarget, "File {} unchanged (mtime match)", item.key);
      support::log::debug(kLogTarget, "Indexed: {} (size: {}, needs_sync: {})", item.key, item.size, !stored.synced);
      out_.push_back(FileEntry{std::move(item.key), item.mtime, std::move(stored.hash), item.size, stored.synced,
                               stored.synced_at});
      return {};
    }
    Result<std::string>& hash = *item.job->result;
    if (!hash) {
      // Its row stays: the file is there, only its bytes are not to be had now.
      support::log::warn(kLogTarget, "Skipping unreadable file {}: {}", debug_path(fs::path(item.path)),
                         hash.error().message());
      return {};
    }
    detail::NewRow row =
        detail::settle(std::move(item.key), item.mtime, item.size, std::move(*hash), item.hashed_at, item.stored);
    support::log::debug(kLogTarget, "Indexed: {} (size: {}, needs_sync: {})", row.entry.relative_path, row.entry.size,
                        !row.entry.synced);
    out_.push_back(row.entry);
    pending_.push_back(std::move(row));
    if (pending_.size() >= kRowsPerCommit) return write_pending();
    return {};
  }

  Status write_pending() {
    if (pending_.empty()) return {};
    Status st = [&]() -> Status {
      KELVO_TRY(prepare_once(write_, detail::kWriteRow));
      return detail::in_transaction(conn_, [&]() -> Status {
        for (const detail::NewRow& row : pending_) {
          write_->reset();
          KELVO_TRY(detail::bind_row(*write_, row));
          KELVO_TRY(write_->run());
        }
        return {};
      });
    }();
    if (write_) write_->reset();
    if (!st) {
      index_failed_ = true;
      return st;
    }
    pending_.clear();
    return {};
  }

  Status prepare_once(std::optional<Statement>& slot, std::string_view sql) {
    if (slot) return {};
    auto prepared = Statement::prepare(conn_, sql);
    if (!prepared) {
      index_failed_ = true;
      return std::move(prepared.error());
    }
    slot.emplace(std::move(*prepared));
    return {};
  }

  const detail::Connection& conn_;
  const fs::path& root_;
  std::function<Result<std::int64_t>()> now_;
  std::vector<FileEntry>& out_;
  std::optional<std::string> base_;  // the walked folder below the root; none: not under it
  std::vector<FolderId> ancestors_;
  std::optional<Statement> root_rows_, folder_rows_, lookup_, write_;
  std::vector<detail::NewRow> pending_;
  bool irregular_pending_ = false;
  bool index_failed_ = false;
  std::deque<Item> items_;
  HashPool pool_;  // last: stopped before the items its workers point into go
};

}  // namespace

Status Indexer::scan_dir(const fs::path& dir, std::vector<FileEntry>& out) {
  Walk walk(
      conn_, root_, [this] { return now_seconds(); }, out);
  return walk.run(dir);
}

Status Indexer::check_root() const {
  support::StatResult st = support::stat_path(root_);
  if (!st.ok())
    return support::os_error(st.err).context(fmt::format("Cannot read project folder {}", debug_path(root_)));
  if (!S_ISDIR(st.st.st_mode)) return Error(fmt::format("Project folder {} is not a folder", debug_path(root_)));
  auto names = detail::list_dir(root_);
  if (!names) return std::move(names.error()).context(fmt::format("Cannot read project folder {}", debug_path(root_)));
  return {};
}

namespace {

// The entries of one folder with their types as the listing gives them; none when it
// cannot be listed.
// The entries of one folder with their types as the listing gives them, sorted by name;
// none when it cannot be listed.
using TypedNames = std::vector<std::pair<std::string, unsigned char>>;
std::optional<TypedNames> list_types(const std::string& folder) {
  support::DirHandle d(::opendir(folder.c_str()));
  if (!d) return std::nullopt;
  TypedNames types;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) break;
    types.emplace_back(e->d_name, e->d_type);
  }
  if (errno != 0) return std::nullopt;
  std::sort(types.begin(), types.end());
  return types;
}

// The type the listing gives `name`; none when it is not listed.
std::optional<unsigned char> type_of(const TypedNames& types, std::string_view name) {
  auto it = std::lower_bound(types.begin(), types.end(), name,
                             [](const auto& entry, std::string_view n) { return entry.first < n; });
  if (it == types.end() || it->first != name) return std::nullopt;
  return it->second;
}

// True when every segment of the key is a plain name: no empty, "." or ".." segment, no
// hidden name (the walk never writes one), no NUL.
bool plain_key(std::string_view key) {
  if (key.empty() || key.find('\0') != std::string_view::npos) return false;
  for (std::size_t pos = 0;;) {
    const std::size_t slash = key.find('/', pos);
    const std::string_view segment = key.substr(pos, slash == std::string_view::npos ? key.npos : slash - pos);
    if (segment.empty() || segment.front() == '.') return false;
    if (slash == std::string_view::npos) return true;
    pos = slash + 1;
  }
}

// What becomes of one row: it goes, or it stays because its file cannot be examined (why).
struct Verdict {
  std::string key;
  std::optional<std::string> kept_because;
};

// The type of a plain key's file as a listing of its folder gives it. Rows come in the order
// they were written, so a folder's rows mostly follow each other: the listing is kept while
// they do.
class FolderListings {
 public:
  explicit FolderListings(const fs::path& root)
      : root_slash_(root.native().ends_with('/') ? root.native() : root.native() + '/') {}

  // None when the folder cannot be listed or does not list the name.
  std::optional<unsigned char> type_of_file(std::string_view key) {
    const std::size_t slash = key.rfind('/');
    const std::string_view parent = key.substr(0, slash == std::string::npos ? 0 : slash);
    if (parent != listed_parent_) {
      listed_parent_ = std::string(parent);
      listed_ = list_types(root_slash_ + *listed_parent_);
    }
    if (!listed_) return std::nullopt;
    return type_of(*listed_, key.substr(slash == std::string::npos ? 0 : slash + 1));
  }

 private:
  const std::string root_slash_;
  // None until the first listing: the root's own keys have the empty parent.
  std::optional<std::string> listed_parent_;
  std::optional<TypedNames> listed_;
};

// The rows that go, and those kept because their file cannot be examined, in row order (their
// log lines keep that order). A listing answers for a plain file or a folder by its exact
// name; anything else (absent under that name, a link, an unknown type) is resolved by
// locate_key().
std::vector<Verdict> judge_rows(const fs::path& root, std::vector<std::string> keys) {
  std::vector<Verdict> verdicts;
  FolderListings listings(root);
  for (std::string& key : keys) {
    if (plain_key(key)) {
      const std::optional<unsigned char> type = listings.type_of_file(key);
      if (type == DT_REG) continue;
      if (type == DT_DIR) {
        verdicts.push_back({std::move(key), std::nullopt});
        continue;
      }
    }
    auto found = detail::locate_key(root, key);
    if (!found) {
      verdicts.push_back({std::move(key), found.error().full()});
      continue;
    }
    // A file replaced by a folder is gone too; the folder's own files are walked as usual.
    if (*found && !S_ISDIR((*found)->mode)) continue;
    verdicts.push_back({std::move(key), std::nullopt});
  }
  return verdicts;
}

// Deletes the rows that go, kRowsPerCommit at a time; how many. Rows removed before a
// failure stay removed, and the rows of a failed transaction are found stale again by the
// next scan.
Result<std::uint64_t> remove_stale_rows(const detail::Connection& conn, const std::vector<Verdict>& verdicts) {
  KELVO_TRY_ASSIGN(Statement remove, Statement::prepare(conn, "DELETE FROM files WHERE relative_path = ?"));
  std::uint64_t removed = 0;
  std::size_t next = 0;
  while (next < verdicts.size()) {
    std::uint64_t in_batch = 0;
    KELVO_TRY(detail::in_transaction(conn, [&]() -> Status {
      for (; next < verdicts.size() && in_batch < kRowsPerCommit; ++next) {
        const Verdict& v = verdicts[next];
        if (v.kept_because) {
          support::log::debug(kLogTarget, "Keeping entry {}: {}", v.key, *v.kept_because);
          continue;
        }
        support::log::debug(kLogTarget, "Removing stale entry: {}", v.key);
        remove.reset();
        KELVO_TRY(remove.bind_all(std::string_view(v.key)));
        KELVO_TRY(remove.run());
        ++in_batch;
      }
      return {};
    }));
    removed += in_batch;
  }
  return removed;
}

}  // namespace

Result<std::uint64_t> Indexer::cleanup_stale_entries() {
  // A missing or unreadable root would make every row look stale.
  KELVO_TRY(check_root());
  std::vector<std::string> keys;
  {
    KELVO_TRY_ASSIGN(Statement stmt, Statement::prepare(conn_, "SELECT relative_path FROM files"));
    KELVO_TRY_ASSIGN(keys, stmt.all_rows([](const Statement& row) { return row.column_text(0); }));
  }
  const std::vector<Verdict> verdicts = judge_rows(root_, std::move(keys));
  KELVO_TRY_ASSIGN(std::uint64_t removed, remove_stale_rows(conn_, verdicts));
  // Refusals of files no longer indexed hold nothing back; a file that comes back is new.
  KELVO_TRY_ASSIGN(Statement orphans, Statement::prepare(conn_,
                                                         "DELETE FROM refused_files WHERE relative_path NOT "
                                                         "IN (SELECT relative_path FROM files)"));
  KELVO_TRY(orphans.run());
  return removed;
}

Result<std::vector<FileEntry>> Indexer::full_scan() {
  support::log::info(kLogTarget, "Starting full scan of {}", debug_path(root_));
  KELVO_TRY_ASSIGN(std::uint64_t removed, cleanup_stale_entries());
  if (removed > 0) support::log::info(kLogTarget, "Cleaned up {} stale database entries", removed);
  std::vector<FileEntry> entries;
  KELVO_TRY(scan_dir(root_, entries));
  support::log::info(kLogTarget, "Full scan complete: {} files indexed", entries.size());
  return entries;
}

}  // namespace kelvo_client::indexer
