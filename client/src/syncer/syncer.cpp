// syncer/syncer.cpp - the engine object, the sync pass and the batch upload.
#include "syncer/syncer.h"

#include <algorithm>
#include <cassert>
#include <unordered_map>

#include "path_utils/path_utils.h"
#include "support/log.h"

namespace kelvo_client::syncer {

namespace log = support::log;
using indexer::FileEntry;
using support::Error;

Syncer::Syncer(api::client::ApiClient api, indexer::Indexer indexer, std::filesystem::path root,
               std::shared_ptr<const support::Clock> clock)
    : root_(std::move(root)), api_(std::move(api)), clock_(std::move(clock)), indexer_(std::move(indexer)) {}

TriggerState Syncer::trigger_state() const { return trigger_.state(); }

std::vector<std::vector<const FileEntry*>> create_size_aware_batches(std::span<const FileEntry> files) {
  std::vector<std::vector<const FileEntry*>> batches;
  std::vector<const FileEntry*> current;
  std::uint64_t current_bytes = 0;
  for (const FileEntry& file : files) {
    const auto size = static_cast<std::uint64_t>(file.size);
    const bool full = current.size() >= MAX_FILES_PER_BATCH;
    // Compared as "size > limit - sum" so a huge size cannot wrap the sum around.
    const bool too_big = current_bytes > MAX_BATCH_BYTES || size > MAX_BATCH_BYTES - current_bytes;
    if (!current.empty() && (full || too_big)) {
      batches.push_back(std::move(current));
      current.clear();
      current_bytes = 0;
    }
    current.push_back(&file);
    current_bytes += size;
  }
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

// Holds what one pass added to the upload counters and gives back whatever is left on every
// way out, so both counters are 0 again when the pass returns, error or not.
class Syncer::CounterLease {
 public:
  CounterLease(UploadState& state, std::uint64_t files) : state_(state), pending_(files) {
    state_.pending.fetch_add(files, std::memory_order_acq_rel);
  }
  ~CounterLease() {
    state_.in_flight.fetch_sub(in_flight_, std::memory_order_acq_rel);
    state_.pending.fetch_sub(pending_, std::memory_order_acq_rel);
  }
  CounterLease(const CounterLease&) = delete;
  CounterLease& operator=(const CounterLease&) = delete;

  // In-flight is raised before pending is lowered, so a reader never finds both at 0 while
  // files of the pass are still on their way.
  void hand_over(std::uint64_t files) {
    state_.in_flight.fetch_add(files, std::memory_order_acq_rel);
    in_flight_ += files;
    state_.pending.fetch_sub(files, std::memory_order_acq_rel);
    pending_ -= files;
  }
  void finish_one() {
    state_.in_flight.fetch_sub(1, std::memory_order_acq_rel);
    --in_flight_;
  }

 private:
  UploadState& state_;
  std::uint64_t pending_;
  std::uint64_t in_flight_ = 0;
};

Result<std::uint64_t> Syncer::sync_all(Refusals refusals) {
  // The counters belong to one pass at a time; callers run the passes of an engine in turn.
  [[maybe_unused]] const bool already_running = pass_running_.exchange(true);
  assert(!already_running && "two sync passes on one engine");
  struct PassEnd {
    std::atomic<bool>& flag;
    ~PassEnd() { flag = false; }
  } pass_end{pass_running_};

  if (Status st = sync_structure(); !st) {
    log::warn(kLogTarget, "Failed to sync project structure: {}", st.error().message());
  }
  if (Result<std::uint64_t> deleted = delete_orphaned_remote_files(); !deleted) {
    log::warn(kLogTarget, "Failed to clean up orphaned remote files: {}", deleted.error().message());
  }

  // Files refused with their current content stay out until they change, unless the user
  // asked for this pass: then the service gets another chance to take them.
  KELVO_TRY_ASSIGN(std::vector<FileEntry> files, with_index([&](indexer::Indexer& idx) {
                     return refusals == Refusals::TryAgain ? idx.get_unsynced() : idx.get_sendable();
                   }));

  std::uint64_t synced = 0;
  if (files.empty()) {
    log::debug(kLogTarget, "No files to sync");
  } else {
    KELVO_TRY_ASSIGN(synced, upload_unsynced(files));
  }

  if (Status st = flush_html_cache(); !st) {
    log::warn(kLogTarget, "Failed to sync cached HTML pages: {}", st.error().message());
  }
  check_deferred_vornel();
  return synced;
}

Result<std::uint64_t> Syncer::upload_unsynced(const std::vector<FileEntry>& files) {
  const std::uint64_t total = files.size();
  log::info(kLogTarget, "Syncing {} files", total);
  CounterLease lease(upload_state_, total);
  log::debug(kLogTarget, "Upload state: {} pending, {} in-flight", upload_state_.pending.load(),
             upload_state_.in_flight.load());

  const auto batches = create_size_aware_batches(files);
  log::info(kLogTarget, "Split {} files into {} batch(es) based on size/count limits", total, batches.size());

  std::uint64_t synced = 0;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    const auto& batch = batches[b];
    std::uint64_t bytes = 0;
    for (const FileEntry* f : batch) bytes += static_cast<std::uint64_t>(f->size);
    log::info(kLogTarget, "Processing batch {}/{}: {} files, {:.2f} MB", b + 1, batches.size(), batch.size(),
              static_cast<double>(bytes) / 1'048'576.0);

    for (std::size_t start = 0; start < batch.size(); start += FILES_PER_REQUEST) {
      const std::size_t count = std::min(FILES_PER_REQUEST, batch.size() - start);
      std::vector<FileEntry> group;
      group.reserve(count);
      for (std::size_t i = start; i < start + count; ++i) {
        // A file deleted since it was listed is not an upload failure: its row goes.
        if (forget_if_gone(*batch[i])) {
          lease.hand_over(1);
          lease.finish_one();
          continue;
        }
        group.push_back(*batch[i]);
      }
      if (group.empty()) continue;

      lease.hand_over(group.size());
      std::vector<Status> results = sync_batch(group);

      for (std::size_t i = 0; i < group.size(); ++i) {
        const FileEntry& file = group[i];
        if (!results[i]) {
          log::error(kLogTarget, "Failed to sync {}: {}", file.relative_path, results[i].error().message());
          if (auto reason = refusal_reason(results[i].error())) remember_refusal(file, *reason);
          if (results[i].error().is<api::client::UploadContentChanged>()) reindex_changed(file);
          lease.finish_one();
          continue;
        }
        // The result is counted off only once its row is written, so the build trigger
        // never sees the pass idle before the last file is marked.
        KELVO_TRY_ASSIGN(bool marked, mark_synced_if_unchanged(file));
        lease.finish_one();
        if (marked) ++synced;
      }
    }
  }

  log::info(kLogTarget, "Synced {}/{} files", synced, total);
  return synced;
}

bool Syncer::forget_if_gone(const FileEntry& file) {
  Result<std::optional<std::filesystem::path>> local = indexer::resolve_key(root_, file.relative_path);
  if (!local || *local) return false;  // present, or cannot tell: the upload decides
  log::info(kLogTarget, "Not uploading {}: the file is gone", file.relative_path);
  if (Status st = with_index([&](indexer::Indexer& idx) { return idx.mark_deleted(file.relative_path); }); !st) {
    log::warn(kLogTarget, "Failed to remove {} from the index: {}", file.relative_path, st.error().message());
  }
  return true;
}

void Syncer::reindex_changed(const FileEntry& file) {
  // A change the watcher did not report (or one within the same second and size) would
  // otherwise be announced with the old hash, and fail, by every pass.
  Result<std::optional<std::filesystem::path>> local = indexer::resolve_key(root_, file.relative_path);
  if (!local || !*local) return;  // gone or out of reach: the next pass finds out
  Result<std::optional<FileEntry>> indexed =
      with_index([&](indexer::Indexer& idx) { return idx.rehash_file(**local); });
  if (!indexed) {
    log::warn(kLogTarget, "Failed to index {} again: {}", file.relative_path, indexed.error().message());
    return;
  }
  log::info(kLogTarget, "Indexed {} again: it changed since it was indexed", file.relative_path);
}

std::optional<std::string> refusal_reason(const Error& error) {
  if (const auto* refused = error.find<FileRefused>()) return refused->reason;
  const auto* upload = error.find<api::client::UploadFailed>();
  if (upload == nullptr || upload->status < 400 || upload->status > 499) return std::nullopt;
  switch (upload->status) {
    case 401:  // the session, not the file
    case 403:  // an expired or used address
    case 404:  // an unknown address
    case 408:  // too slow this time
    case 429:  // too many at once
      return std::nullopt;
  }
  return error.message();
}

void Syncer::remember_refusal(const FileEntry& file, const std::string& reason) {
  // Recorded with the hash the file was announced with: should it have changed meanwhile,
  // its row no longer matches and the new content is sent.
  Status stored =
      with_index([&](indexer::Indexer& idx) { return idx.mark_refused(file.relative_path, file.sha256_hash, reason); });
  if (!stored) {
    log::warn(kLogTarget, "Failed to record the refusal of {}: {}", file.relative_path, stored.error().message());
    return;
  }
  log::warn(kLogTarget, "The service refused {}: {}. It is sent again once it changes", file.relative_path, reason);
}

Result<bool> Syncer::mark_synced_if_unchanged(const FileEntry& file) {
  return with_index([&](indexer::Indexer& idx) -> Result<bool> {
    // A re-index since the announcement wins: the service took the old content, the row
    // describes the new one, which the next pass uploads.
    KELVO_TRY_ASSIGN(bool marked, idx.mark_synced_if_hash(file.relative_path, file.sha256_hash));
    if (!marked) log::info(kLogTarget, "Not marking {} synced: it changed while it was uploaded", file.relative_path);
    return marked;
  });
}

namespace {

// One put per file; a file's operation id is its position in the batch.
std::vector<api::client::BatchOp> put_operations(std::span<const FileEntry> files) {
  std::vector<api::client::BatchOp> operations;
  operations.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    operations.push_back(api::client::BatchOp::put(std::to_string(i),
                                                   path_utils::normalize_api_path(files[i].relative_path),
                                                   files[i].size, files[i].sha256_hash));
  }
  return operations;
}

// The reply's results by operation id; of two with one id the later counts.
std::unordered_map<std::string, api::client::BatchResult> results_by_id(
    std::vector<api::client::BatchResult>& results) {
  std::unordered_map<std::string, api::client::BatchResult> by_id;
  for (api::client::BatchResult& result : results) {
    std::string id = result.id;
    if (by_id.contains(id)) log::warn(kLogTarget, "Duplicate batch result id: {}", id);
    by_id.insert_or_assign(std::move(id), std::move(result));
  }
  return by_id;
}

}  // namespace

std::vector<Status> Syncer::sync_batch(std::span<const FileEntry> files) {
  auto reply = api_.batch(put_operations(files));
  if (!reply) {
    const std::string cause = reply.error().message();
    log::error(kLogTarget, "Batch request failed: {}", cause);
    return std::vector<Status>(files.size(), Status(Error("Batch request failed: " + cause)));
  }

  const api::client::BatchStats& stats = reply->stats;
  log::info(kLogTarget, "Batch response: {} uploaded, {} unchanged, {} errors", stats.uploaded, stats.unchanged,
            stats.errors);

  std::unordered_map<std::string, api::client::BatchResult> by_id = results_by_id(reply->results);
  std::vector<Status> outcomes;
  outcomes.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string id = std::to_string(i);
    auto found = by_id.find(id);
    if (found == by_id.end()) {
      std::string text = fmt::format("Missing batch result for op id {} ({})", id, files[i].relative_path);
      log::error(kLogTarget, "{}", text);
      outcomes.emplace_back(Error(std::move(text)));
      continue;
    }
    api::client::BatchResult result = std::move(found->second);
    by_id.erase(found);
    outcomes.push_back(carry_out(files[i], result));
  }

  if (!by_id.empty()) log::warn(kLogTarget, "Batch response included {} unexpected result(s)", by_id.size());
  return outcomes;
}

Status Syncer::carry_out(const FileEntry& file, const api::client::BatchResult& result) const {
  const std::string& key = file.relative_path;
  if (result.status == "uploaded") {
    if (!result.upload_url) {
      log::error(kLogTarget, "Server returned 'uploaded' status but no upload_url for: {}", key);
      return Error("Missing upload_url");
    }
    if (!result.hash) {
      log::error(kLogTarget, "Server returned 'uploaded' status but no hash for: {}", key);
      return Error("Missing hash");
    }
    Status sent = upload_one(file, *result.upload_url, *result.hash);
    if (!sent) {
      log::error(kLogTarget, "Failed to upload {}: {}", key, sent.error().message());
      return sent;
    }
    log::debug(kLogTarget, "Uploaded: {}", key);
    return {};
  }
  if (result.status == "unchanged") {
    log::debug(kLogTarget, "File unchanged on server: {}", key);
    return {};
  }
  if (result.status == "error") {
    const std::string text = result.error.value_or("Unknown error");
    log::error(kLogTarget, "Server error for {}: {}", key, text);
    return Error::with_payload("Server error: " + text, FileRefused{text});
  }
  log::error(kLogTarget, "Unexpected status '{}' for: {}", result.status, key);
  return Error("Unexpected status: " + result.status);
}

Status Syncer::upload_one(const FileEntry& file, const std::string& upload_url, const std::string& hash) const {
  // The key is lower-case; the file on disk may not be. An unresolvable key falls back to
  // the plain join, whose read then fails with the upload's own "Failed to read file".
  std::filesystem::path local = root_ / file.relative_path;
  if (auto resolved = indexer::resolve_key(root_, file.relative_path); resolved && *resolved) local = **resolved;
  api::client::UploadOptions options;
  options.expected_sha256 = file.sha256_hash;
  return api_.upload_file(upload_url, local, hash, options);
}

}  // namespace kelvo_client::syncer
