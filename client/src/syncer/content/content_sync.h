// syncer/content/content_sync.h - forwarding edits of Markdown and text sources into the cached
// rendered pages, and the upkeep of the source cache those edits are measured against.
//
//   ContentSync content(root, support::Guarded<Indexer>(index_mutex, indexer),
//                       [this] { return api_.get_chunk_manifest(); });
//   KELVO_TRY(content.forward_sync_content_changes(changed_paths));
//
// forward_sync_content_changes() compares each changed source with its cached text and
// places the edit on the source's chunks in the stored chunk manifest (fetched from the
// service only when the index holds none) by the rule of plan.h: the new text's blocks give
// every chunk its new range, chunks whose text changed are re-rendered from the new text,
// and every cached page ("pages", then "site") holding one of the chunks' elements gets the
// new content and the new data-source-start/end, marked dirty. An edit that cannot be
// placed with certainty patches no page: the stored manifest is dropped (the next forward
// sync fetches the service's) and a build is requested; so does a page whose elements do
// not match the manifest, which is left as it is. Source keys are index keys (path_utils);
// the manifest's `file` fields are compared with them byte for byte.
//
// A page that another writer changed between the read of the page lists and the write-back
// is patched once more on its new content; if it changes again, no longer holds any of the
// ids or cannot be patched with certainty, it is left alone with a warning. So an edit
// saved in the page editor meanwhile is never overwritten by the older text.
//
// Threads: operations block on the calling thread (file reads, hashing, rendering and the
// HTML work run there). Index work goes through the owner's guarded index, under its lock
// once per index step and once for the write-back; the lock is never held across the
// manifest request or a file read. A ContentSync holds no state of its own
// between calls; one may be built per call.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "api/chunk_manifest.h"
#include "indexer/indexer.h"
#include "support/error.h"
#include "support/guarded.h"

namespace kelvo_client::syncer {

// Fetches the chunk manifest from the service (no lock held).
using FetchManifest = std::function<support::Result<api::client::ChunkManifest>()>;

class ContentSync {
 public:
  // `request_build`: asks for a site build when an edit could not be forwarded with
  // certainty (the engine arms its debounced build); may be empty.
  ContentSync(std::filesystem::path root, support::Guarded<indexer::Indexer> index, FetchManifest fetch_manifest,
              std::function<void()> request_build = {});

  // ContentSync::forward_sync_content_changes() - `paths` are absolute paths of changed
  // files (the ones the index reported changed and not new), in the watch run's order;
  // non-sources are skipped. Fails with "Path {:?} is not under root {:?}" before touching
  // anything, or with the index's error (reading the manifest, storing a fetched one,
  // listing pages, reading or seeding a source row, any write-back). A manifest that
  // cannot be fetched is logged ("Chunk manifest unavailable: {}") and every source's
  // current text becomes its cached text; success. An unreadable source is logged
  // ("Failed to read {}: {}") and skipped; its chunks do not move.
  support::Status forward_sync_content_changes(std::span<const std::filesystem::path> paths);

  // ContentSync::cache_source_file() - stores the text of one source (path relative to
  // the root, any case) under its index key. A missing entry or a file that is not a
  // source: success, nothing written. The read's error (not UTF-8, a folder) and the
  // index's error are returned.
  support::Status cache_source_file(std::string_view relative_path);

  // ContentSync::remove_source_cache() - deletes the row of a relative path's index key;
  // no file-system access; a key without a row is no error.
  support::Status remove_source_cache(std::string_view relative_path);

  // ContentSync::full_scan() - Indexer::full_scan, then seeds the source cache with the
  // text on disk of every source among the returned entries (one index step for all
  // writes). An unreadable source is logged ("Failed to read {} for cache seed: {}") and
  // skipped. Returns the scan's entries; fails with the scan's or the first write's error.
  support::Result<std::vector<indexer::FileEntry>> full_scan();

 private:
  struct Source;  // one changed source: its key and where to read it
  struct Pass;    // the working state of one call, written back at its end

  // The steps of forward_sync_content_changes, in order.
  support::Result<std::vector<Source>> source_keys(std::span<const std::filesystem::path> paths) const;
  support::Result<std::optional<api::client::ChunkManifest>> working_manifest(const std::vector<Source>& sources);
  support::Status read_pages(Pass& pass);
  support::Status forward_source(Pass& pass, const Source& source);
  support::Status write_back(const Pass& pass);

  std::filesystem::path root_;
  support::Guarded<indexer::Indexer> index_;
  FetchManifest fetch_manifest_;
  std::function<void()> request_build_;
};

}  // namespace kelvo_client::syncer
