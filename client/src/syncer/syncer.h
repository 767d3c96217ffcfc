// syncer/syncer.h - the sync engine of one project folder.
//
//   auto engine = std::make_shared<Syncer>(api, std::move(indexer), root);
//   KELVO_TRY_ASSIGN(std::uint64_t uploaded, engine->sync_all());
//   engine->notify_structural_change();          // after a batch that changed the make-up
//   KELVO_TRY_ASSIGN(auto job, engine->maybe_trigger_vornel());   // from the poll loop
//
// A sync pass (sync_all) reconciles the project structure, deletes on the service what no
// longer exists locally, uploads every unsynced file in size-aware batches of requests of
// up to four files, uploads the edited cached pages and fires a build that was postponed
// while uploads ran.
//
// Refusals. A file the service refuses for good (see refusal_reason) would be refused
// again by every pass, so the pass records the refusal in the index with the content it
// refused and later passes leave the file out until its content changes, or until a pass
// the user asked for (Refusals::TryAgain) sends it again; a passing fault
// (5xx, 401, 408, 429, no connection) leaves the file unsynced for the next pass. Single changes of the folder go
// through index_file and remove_file; the build is asked for 30 s after the last structural change once no upload is
// active.
//
// Letter case: keys are lower-cased, Linux names are not. Wherever the engine reaches a
// local file from a key (upload, orphan test, deletion events) it resolves the key against
// the folder (indexer::resolve_key), so a file is never taken for missing because of its
// case, and a service path that would lead outside the folder is never looked up.
//
// Threads and locks. Every operation blocks on the calling thread. The engine of a watch
// run is shared by the watch loop (index_file, remove_file, the source-cache operations,
// sync_all, notify_structural_change) and the build poll loop (maybe_trigger_vornel);
// commands build engines of their own. The caller runs the passes of one engine one after
// another (never two sync_all at once; debug builds assert it); everything else may run on
// any thread at any time.
//   index_mutex_     guards indexer_. Held for one index call or a short run of them with no
//                    request in between (index_file holds it across the read and hash of
//                    the file). Never held across a network request, the read of a file
//                    for its upload, or any other lock of the engine.
//   trigger_         the build trigger's state under its own one lock, never held together
//                    with index_mutex_ or across a request.
//   upload_state_    atomic counters, no lock; changed only by the running pass.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/client.h"
#include "api/sync_records.h"
#include "api/upload.h"
#include "indexer/indexer.h"
#include "structure/project_structure.h"
#include "support/clock.h"
#include "support/error.h"
#include "syncer/content/content_sync.h"
#include "syncer/build_trigger.h"

namespace kelvo_client::syncer {

using support::Result;
using support::Status;

inline constexpr std::string_view kLogTarget = "kelvo_client::syncer";

// Size-aware batches: at most this many files ...
inline constexpr std::size_t MAX_FILES_PER_BATCH = 100;
// ... and at most this many bytes (90 MiB), except a single larger file, which is alone.
inline constexpr std::uint64_t MAX_BATCH_BYTES = 90ULL * 1024 * 1024;
// Files announced by one batch request.
inline constexpr std::size_t FILES_PER_REQUEST = 4;

// The counters of queued and in-flight uploads of one engine. Both are 0 whenever no pass
// runs: the pass gives back on every way out what it added.
struct UploadState {
  std::atomic<std::uint64_t> pending{0};    // files of the pass not yet handed to a request
  std::atomic<std::uint64_t> in_flight{0};  // files handed to a request, result not processed

  // UploadState::has_active_uploads() - true when either counter is not 0. Two separate
  // atomic reads, no lock: not a snapshot of both at one instant.
  bool has_active_uploads() const {
    return pending.load(std::memory_order_acquire) != 0 || in_flight.load(std::memory_order_acquire) != 0;
  }
};

// Payload of a file's result when the batch answered "error" for it: the service looked at
// the file and refused it, for the reason it gave.
struct FileRefused {
  std::string reason;
};

// refusal_reason() - the reason when a file's result is a refusal of the file itself that a
// repeat of the same content cannot change; none for anything worth another try. Refusals:
// the batch answered "error" for the file (its "error" text), or its upload address
// answered a 4xx (the error's text) other than 401, 408 and 429 (a passing state of the
// session or the service) and 403 and 404 (the address itself expired, was used or is
// unknown; the next batch hands out a new one).
std::optional<std::string> refusal_reason(const support::Error& error);

// Whether a pass sends the files the service refused with their current content: the
// automatic passes leave them until they change; a pass the user asked for tries again.
enum class Refusals { WaitForChange, TryAgain };

// What Syncer::index_file found.
struct IndexOutcome {
  bool changed = false;  // a regular file whose row is unsynced after indexing
  bool is_new = false;   // the index had no row under the key before and has one now
  friend bool operator==(const IndexOutcome&, const IndexOutcome&) = default;
};

// create_size_aware_batches() - cuts the pass's list, in order, into batches of at most
// MAX_FILES_PER_BATCH files whose sizes sum to at most MAX_BATCH_BYTES; a file that does
// not fit closes the batch before it, and a larger file is alone. Pointers into `files`.
std::vector<std::vector<const indexer::FileEntry*>> create_size_aware_batches(
    std::span<const indexer::FileEntry> files);

class Syncer {
 public:
  // Syncer() - takes over the engine's index connection (opened by the creator for this
  // engine, rooted at `root`) and a copy of the API client. No I/O, cannot fail. `clock`
  // drives the build debounce.
  Syncer(api::client::ApiClient api, indexer::Indexer indexer, std::filesystem::path root,
         std::shared_ptr<const support::Clock> clock = support::system_clock());

  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const api::client::ApiClient& api() const { return api_; }
  // Writable for tests of the build trigger; only the pass changes the counters otherwise.
  UploadState& upload_state() { return upload_state_; }
  const UploadState& upload_state() const { return upload_state_; }
  TriggerState trigger_state() const;

  // Syncer::with_index() - runs `fn(Indexer&)` under the index lock and returns its result.
  // For index work only: `fn` must not send a request or take another lock of the engine.
  // The source-edit forwarding and the source cache reach the index the same way, through
  // a support::Guarded over the same lock (content()).
  template <class F>
  auto with_index(F&& fn) -> std::invoke_result_t<F, indexer::Indexer&> {
    std::lock_guard lock(index_mutex_);
    return std::forward<F>(fn)(indexer_);
  }

  // ---- the sync pass ---------------------------------------------------------------------

  // Syncer::sync_all() - one pass: structure, orphan cleanup, upload of every unsynced file
  // (but those refused with their current content, unless `refusals` is TryAgain), cached
  // pages, deferred build. A file refused for good is recorded as refused with the hash it
  // was sent with; an index error doing so is only logged. Returns how many files were
  // uploaded and marked synced. Fails only when the index cannot list the unsynced files or
  // mark one synced; every other failure is logged and the pass goes on. The caller runs one
  // pass at a time.
  Result<std::uint64_t> sync_all(Refusals refusals = Refusals::WaitForChange);

  // Syncer::sync_structure() - reconciles the stored project structure with the service's
  // copy (the newer wins; a conflicting push takes the service's copy). Fails on an index
  // error, a fatal authentication error, or a failed fetch after a conflict; other request
  // failures are logged and end the step with success. The stored row is marked synced only
  // when it still holds the version that was pushed; a local edit made meanwhile stays
  // unsynced on top of the new server version.
  Status sync_structure();

  // Syncer::sync_batch() - announces 1 to 4 files in one batch request and sends the bytes
  // of each file the service asks for. One result per file, in order; never fails as a
  // whole. Reads no index row and touches no counter.
  std::vector<Status> sync_batch(std::span<const indexer::FileEntry> files);

  // Syncer::delete_orphaned_remote_files() - deletes on the service each listed file that
  // no longer exists in the folder; returns how many deletions succeeded. With the list in
  // hand, first marks unsynced every synced row whose key the service does not list
  // (another account, a service that lost files), so the pass sends it again; an index
  // error doing so is logged. Fails when the list cannot be fetched, or (deleting nothing)
  // when the project folder is not a readable folder. A listed file counts as missing only
  // when its key resolves to nothing; a key that is empty or holds "..", or a service path
  // holding a NUL byte, is never looked up or deleted, and a file below a folder link whose
  // target cannot be reached is kept. Such a link is looked at again by every cleanup; once
  // it leads to a folder again, that folder's files are indexed (changed ones then wait
  // for upload) before the list is compared. A deleted file's row (if any) is
  // removed, so the file is indexed as new and uploaded again should it come back, and no
  // pass tries to upload it meanwhile; an index error doing so ends the cleanup.
  Result<std::uint64_t> delete_orphaned_remote_files();

  // Syncer::flush_html_cache() - sends every dirty cached page ("pages", then "site", each
  // by path) and clears its flag once the service took it, unless the page changed while
  // it was sent. Fails on an index error or a fatal authentication error.
  Status flush_html_cache();

  // ---- single changes ------------------------------------------------------------------

  // Syncer::index_file() - brings the row of one changed entry (absolute path) up to date.
  // Fails with "Path {:?} is not under root {:?}" or the indexer's error.
  Result<IndexOutcome> index_file(const std::filesystem::path& path);

  // Syncer::remove_file() - a deletion event (path relative to the folder, any case):
  // deletes the file, or every indexed file below the folder, on the service, then drops
  // the rows. Service failures are logged and counted in pending_deletions(). The project
  // folder itself (empty key) is skipped, and nothing is deleted while the folder itself is
  // missing (a warning); a name whose key still resolves to a local entry is re-indexed
  // instead.
  Status remove_file(std::string_view relative_path);

  // Syncer::delete_file() - deletes one file on the service by its relative path.
  Status delete_file(std::string_view relative_path);

  // Syncer::pending_deletions() - how many deletions on the service failed (in remove_file
  // or in an orphan cleanup) and wait for an orphan cleanup that gets through. A cleanup
  // takes the count when it starts and gives it back when it fails; a pass is needed while
  // it is not 0. Kept in memory only: every run starts with a pass, whose cleanup compares
  // the whole folder with the service.
  std::uint64_t pending_deletions() const { return deletions_owed_.load(std::memory_order_acquire); }

  // Syncer::comparison_owed() - true while the folder's comparison with the service's list
  // is owed: the last orphan cleanup did not get through (the list could not be fetched, the
  // folder could not be read), or it kept files below a link whose target could not be
  // reached. What it owes (files deleted while nothing watched) is unknown until a cleanup
  // gets through, so a pass is needed meanwhile. In memory only, like pending_deletions().
  bool comparison_owed() const { return comparison_owed_.load(std::memory_order_acquire); }

  // ---- the debounced build -------------------------------------------------------------

  // Syncer::notify_structural_change() - arms the build and restarts its quiet period.
  void notify_structural_change();

  // Syncer::maybe_trigger_vornel() - when armed and VORNEL_DEBOUNCE has passed: postpones
  // while uploads are active, otherwise disarms and asks for the build, returning its job
  // id. None when nothing was asked for. Of evaluations that race, exactly one asks. A
  // failed request is returned and not repeated until the next arming; one that went out
  // and got no answer (time limit) also holds every build for VORNEL_UNANSWERED_HOLD.
  Result<std::optional<std::string>> maybe_trigger_vornel();

  // Syncer::check_deferred_vornel() - end of a pass: a postponed build is asked for at once
  // when no upload is active. Logs its outcome; never fails.
  void check_deferred_vornel();

  // Syncer::get_structure() - the stored project structure document, if any.
  Result<std::optional<structure::ProjectStructure>> get_structure();

  // ---- source edits and the source cache (see syncer/content/content_sync.h) ------------

  // Syncer::forward_sync_content_changes() - carries edits of the changed sources (absolute
  // paths the index reported changed, not new) into the cached pages, marking them dirty.
  Status forward_sync_content_changes(std::span<const std::filesystem::path> paths);
  // Syncer::full_scan() - the index's full scan, then the source cache seeded from disk.
  Result<std::vector<indexer::FileEntry>> full_scan();
  // Syncer::cache_source_file() / remove_source_cache() - keep one source's cached text.
  Status cache_source_file(std::string_view relative_path);
  Status remove_source_cache(std::string_view relative_path);

 private:
  class CounterLease;
  // The other indexed paths (absolute, as found on disk) of the regular file at `path`
  // (key `key`): rows of the same name whose file is the same one, reached through links.
  std::vector<std::filesystem::path> aliases_of(const std::filesystem::path& path, const std::string& key);
  // True (and its row removed) when the file of an unsynced row no longer exists.
  bool forget_if_gone(const indexer::FileEntry& file);

  // The orphan cleanup proper; `failed` counts the deletions the service did not take.
  Result<std::uint64_t> delete_orphans(std::uint64_t& failed);
  // Indexes the folders of the links found away that lead to a folder again; keeps the others.
  void check_links_away();
  // Marks unsynced the synced rows that `remote` (the service's full list) does not hold.
  Status unmark_files_not_held(const std::vector<api::client::ManifestEntry>& remote);
  // After an upload that found the file no longer matching its row: hashes it again.
  void reindex_changed(const indexer::FileEntry& file);
  // Uploads the pass's list; returns the synced count or the index error that ends it.
  Result<std::uint64_t> upload_unsynced(const std::vector<indexer::FileEntry>& files);
  // Records the service's refusal of the file's announced content, with its reason.
  void remember_refusal(const indexer::FileEntry& file, const std::string& reason);
  // Marks the file synced if its row still carries the announced hash; false when it
  // changed meanwhile (it stays unsynced for the next pass).
  Result<bool> mark_synced_if_unchanged(const indexer::FileEntry& file);
  // What the batch reply asked for one file: its upload when the service wants the bytes.
  Status carry_out(const indexer::FileEntry& file, const api::client::BatchResult& result) const;
  // The PUT of one file, resolved by key, checked against the hash it was announced with.
  Status upload_one(const indexer::FileEntry& file, const std::string& upload_url, const std::string& hash) const;
  // The push to a service that held no document: any failure but a fatal one is logged and
  // the edits wait for the next pass.
  Status push_first_structure(const indexer::StoredStructure& local);
  // The push of edits made on `base`: a stale base takes the service's copy; any other
  // failure but a fatal one is logged and the edits wait for the next pass.
  Status push_structure_changes(const indexer::StoredStructure& local, std::int64_t base);
  // After a push: marks the row synced under `server_version` if it still holds what was
  // pushed; an edit made meanwhile is kept unsynced on top of that version.
  Status store_pushed_structure(const indexer::StoredStructure& pushed, std::int64_t server_version);
  // Stores the service's document only if the row is still the one read (`read`); an edit
  // stored meanwhile stays, and the next pass decides again. True when stored.
  Result<bool> store_server_structure(const std::optional<indexer::StoredStructure>& read,
                                      const structure::ProjectStructure& document, std::int64_t version);
  // Clears the page's dirty flag if it still holds the text that was sent.
  Status clear_page_if_unchanged(std::string_view ns, const indexer::HtmlCacheEntry& page);
  ContentSync content();
  Status flush_namespace(std::string_view ns, const std::vector<indexer::HtmlCacheEntry>& pages);
  std::chrono::steady_clock::time_point steady_now() const { return clock_->steady_now(); }

  const std::filesystem::path root_;
  const api::client::ApiClient api_;
  std::shared_ptr<const support::Clock> clock_;

  std::mutex index_mutex_;
  indexer::Indexer indexer_;  // guarded by index_mutex_

  BuildTrigger trigger_;

  UploadState upload_state_;
  std::atomic<std::uint64_t> deletions_owed_{0};  // see pending_deletions()
  std::atomic<bool> comparison_owed_{false};      // see comparison_owed()
  // Links (paths under root_) whose target the last cleanup could not reach. Used by the
  // cleanup only, so by one pass at a time.
  std::vector<std::filesystem::path> links_away_;
  std::atomic<bool> pass_running_{false};  // checks the one-pass-at-a-time rule in debug builds
};

}  // namespace kelvo_client::syncer
