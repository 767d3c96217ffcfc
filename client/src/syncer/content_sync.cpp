#include "syncer/content_sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "path_utils/path_utils.h"
#include "support/debug.h"
#include "support/files.h"
#include "support/log.h"
#include "syncer/edits.h"
#include "syncer/markdown.h"
#include "syncer/patch.h"
#include "syncer/source_files.h"

namespace kelvo_client::syncer {
namespace {

namespace log = support::log;
using api::client::ChunkManifest;
using indexer::HtmlCacheEntry;
using indexer::Indexer;
using support::Result;
using support::Status;

constexpr std::string_view kTarget = "kelvo_client::syncer";
constexpr std::string_view kPages = "pages";
constexpr std::string_view kSite = "site";

struct Source {
  std::string key;                   // index key
  std::filesystem::path path;        // as passed in, read from here
  std::filesystem::path relative;    // with its letter case, for seeding
};

struct CacheUpdate {
  std::string key;
  std::string text;
  std::string hash;
};

// One namespace of the page cache as read in step 4, with what this call made of it.
struct PageSet {
  std::string_view ns;
  std::vector<HtmlCacheEntry> pages;
  std::vector<std::optional<std::string>> patched;  // parallel to pages

  const std::string& current(std::size_t i) const { return patched[i] ? *patched[i] : pages[i].content; }
};

// Reads a source by its index key: keys are lower-cased, the name on disk may not be.
Result<std::string> read_by_key(const std::filesystem::path& root, const std::string& key) {
  KELVO_TRY_ASSIGN(std::optional<std::filesystem::path> found, indexer::resolve_key(root, key));
  // Nothing matches: the plain join gives the system's own "not found" error.
  return read_source_text(found ? *found : root / key);
}

// Moves every chunk of `key` over the edit from `old_text` to `new_text` and returns the
// rendered fragments of the chunks it moved, by element id.
RenderedMap move_chunks(ChunkManifest& manifest, const std::string& key, std::string_view old_text,
                        std::string_view new_text) {
  // Whole characters only, so no boundary lands inside a multi-byte character.
  const EditOperation edit = align_edit_to_chars(old_text, new_text, compute_edit_operation(old_text, new_text));
  const std::uint64_t len = new_text.size();
  RenderedMap rendered;
  for (auto& [id, chunk] : manifest.chunks) {
    if (chunk.file != key) continue;
    if (!range_fits_text(old_text, chunk.start, chunk.end)) {
      log::warn(kTarget, "Skipping chunk {} of {}: range {}..{} does not fit the cached text of {} bytes", id, key,
                chunk.start, chunk.end, old_text.size());
      continue;
    }
    apply_edit_to_chunk(chunk, edit);
    chunk.start = std::min(chunk.start, len);
    chunk.end = std::max(chunk.start, std::min(chunk.end, len));
    chunk.content = slice_content(new_text, chunk.start, chunk.end);
    rendered[id] = markdown_to_html(chunk.content);
  }
  return rendered;
}

void patch_pages(PageSet& set, const RenderedMap& rendered) {
  for (std::size_t i = 0; i < set.pages.size(); ++i) {
    if (auto out = update_html_entry(set.current(i), rendered)) set.patched[i] = std::move(*out);
  }
}

// Writes one patched page unless another writer changed it since step 4; then its current
// content is patched once more with every map of this call, and written only if it is still
// what was patched.
Status write_page(Indexer& idx, std::string_view ns, const HtmlCacheEntry& read, const std::string& patched,
                  const std::vector<RenderedMap>& maps) {
  KELVO_TRY_ASSIGN(std::optional<HtmlCacheEntry> now, idx.get_html_cache(ns, read.path));
  if (!now) {
    log::warn(kTarget, "Cached page {} in {} was removed during forward sync; not written", read.path, ns);
    return support::ok();
  }
  if (now->content == read.content) return idx.set_html_cache(ns, read.path, patched, true);

  std::string repatched = now->content;
  bool changed = false;
  for (const RenderedMap& m : maps) {
    if (auto out = update_html_entry(repatched, m)) {
      repatched = std::move(*out);
      changed = true;
    }
  }
  if (!changed) {
    log::warn(kTarget, "Cached page {} in {} changed during forward sync and holds none of the edited elements; "
                       "not written", read.path, ns);
    return support::ok();
  }
  KELVO_TRY_ASSIGN(std::optional<HtmlCacheEntry> again, idx.get_html_cache(ns, read.path));
  if (!again || again->content != now->content) {
    log::warn(kTarget, "Cached page {} in {} changed again during forward sync; not written", read.path, ns);
    return support::ok();
  }
  log::info(kTarget, "Cached page {} in {} changed during forward sync; patched its new content", read.path, ns);
  return idx.set_html_cache(ns, read.path, repatched, true);
}

}  // namespace

ContentSync::ContentSync(std::filesystem::path root, WithIndex with_index, FetchManifest fetch_manifest)
    : root_(std::move(root)), with_index_(std::move(with_index)), fetch_manifest_(std::move(fetch_manifest)) {}

Status ContentSync::forward_sync_content_changes(std::span<const std::filesystem::path> paths) {
  // 1. Keys.
  std::vector<Source> sources;
  for (const std::filesystem::path& p : paths) {
    if (!is_forward_sync_source(p)) continue;
    std::optional<std::filesystem::path> rel = path_utils::relative_to_root(p, root_);
    if (!rel) {
      return support::Error(
          fmt::format("Path {} is not under root {}", support::debug_path(p), support::debug_path(root_)));
    }
    sources.push_back(Source{path_utils::normalize_relative_pathbuf(*rel), p, *rel});
  }
  if (sources.empty()) return support::ok();

  // 2. The stored manifest is the working copy.
  std::optional<ChunkManifest> stored;
  KELVO_TRY(with_index_([&](Indexer& idx) -> Status {
    KELVO_TRY_ASSIGN(stored, idx.get_chunk_manifest());
    return support::ok();
  }));

  // 3. First fetch; without a manifest the current texts simply become the cached ones.
  if (!stored) {
    Result<ChunkManifest> fetched = fetch_manifest_();
    if (!fetched) {
      log::warn(kTarget, "Chunk manifest unavailable: {}", fetched.error().message());
      for (const Source& s : sources) {
        if (Status st = cache_source_file(s.relative.generic_string()); !st) {
          log::warn(kTarget, "Failed to cache source file {}: {}", s.key, st.error().message());
        }
      }
      return support::ok();
    }
    KELVO_TRY(with_index_([&](Indexer& idx) { return idx.set_chunk_manifest(*fetched); }));
    stored = std::move(*fetched);
  }
  ChunkManifest& manifest = *stored;

  // 4. Pages.
  PageSet pages{kPages, {}, {}};
  PageSet site{kSite, {}, {}};
  KELVO_TRY(with_index_([&](Indexer& idx) -> Status {
    KELVO_TRY_ASSIGN(pages.pages, idx.list_html_cache_entries(kPages));
    KELVO_TRY_ASSIGN(site.pages, idx.list_html_cache_entries(kSite));
    return support::ok();
  }));
  pages.patched.resize(pages.pages.size());
  site.patched.resize(site.pages.size());
  if (pages.pages.empty() && site.pages.empty()) {
    log::debug(kTarget, "No cached HTML pages available for forward sync");
  }

  // 5. Each source in order.
  std::vector<RenderedMap> maps;
  std::vector<CacheUpdate> updates;
  for (const Source& s : sources) {
    Result<std::string> text = read_source_text(s.path);
    if (!text) {
      log::warn(kTarget, "Failed to read {}: {}", s.key, text.error().message());
      continue;
    }
    // A key met earlier in this call is measured against the text it had then: its row is
    // only written at the end, and moving its chunks twice for one edit would corrupt them.
    const auto earlier = std::find_if(updates.rbegin(), updates.rend(),
                                      [&](const CacheUpdate& u) { return u.key == s.key; });
    std::optional<indexer::SourceCacheEntry> cached;
    if (earlier != updates.rend()) {
      cached = indexer::SourceCacheEntry{s.key, earlier->text, earlier->hash, 0};
    } else {
      KELVO_TRY(with_index_([&](Indexer& idx) -> Status {
        KELVO_TRY_ASSIGN(cached, idx.get_source_cache(s.key));
        return support::ok();
      }));
    }
    if (!cached) {
      // First sight: nothing to measure the edit against.
      const std::string hash = hash_content(*text);
      KELVO_TRY(with_index_([&](Indexer& idx) { return idx.set_source_cache(s.key, *text, hash); }));
      continue;
    }
    if (cached->content == *text) continue;

    RenderedMap rendered = move_chunks(manifest, s.key, cached->content, *text);
    if (!rendered.empty()) {
      patch_pages(pages, rendered);
      patch_pages(site, rendered);
      maps.push_back(std::move(rendered));
    }
    std::string hash = hash_content(*text);
    updates.push_back(CacheUpdate{s.key, std::move(*text), std::move(hash)});
  }

  // 6. Write-back under one lock.
  return with_index_([&](Indexer& idx) -> Status {
    KELVO_TRY(idx.set_chunk_manifest(manifest));
    for (const PageSet* set : {&pages, &site}) {
      for (std::size_t i = 0; i < set->pages.size(); ++i) {
        if (!set->patched[i]) continue;
        KELVO_TRY(write_page(idx, set->ns, set->pages[i], *set->patched[i], maps));
      }
    }
    for (const CacheUpdate& u : updates) KELVO_TRY(idx.set_source_cache(u.key, u.text, u.hash));
    return support::ok();
  });
}

Status ContentSync::cache_source_file(std::string_view relative_path) {
  const std::string key = path_utils::normalize_relative_path(relative_path);
  std::filesystem::path path = root_ / std::filesystem::path(relative_path);
  if (!support::file_exists(path)) {
    // The name may differ in case from the one on disk (a key was passed).
    Result<std::optional<std::filesystem::path>> resolved = indexer::resolve_key(root_, key);
    if (!resolved || !*resolved) return support::ok();
    path = **resolved;
  }
  if (!is_forward_sync_source(path)) return support::ok();
  KELVO_TRY_ASSIGN(std::string text, read_source_text(path));
  const std::string hash = hash_content(text);
  return with_index_([&](Indexer& idx) { return idx.set_source_cache(key, text, hash); });
}

Status ContentSync::remove_source_cache(std::string_view relative_path) {
  const std::string key = path_utils::normalize_relative_path(relative_path);
  return with_index_([&](Indexer& idx) { return idx.delete_source_cache(key); });
}

Result<std::vector<indexer::FileEntry>> ContentSync::full_scan() {
  std::vector<indexer::FileEntry> entries;
  KELVO_TRY(with_index_([&](Indexer& idx) -> Status {
    KELVO_TRY_ASSIGN(entries, idx.full_scan());
    return support::ok();
  }));

  std::vector<CacheUpdate> seeds;
  for (const indexer::FileEntry& e : entries) {
    if (!is_forward_sync_source(root_ / e.relative_path)) continue;
    Result<std::string> text = read_by_key(root_, e.relative_path);
    if (!text) {
      log::warn(kTarget, "Failed to read {} for cache seed: {}", e.relative_path, text.error().message());
      continue;
    }
    std::string hash = hash_content(*text);
    seeds.push_back(CacheUpdate{e.relative_path, std::move(*text), std::move(hash)});
  }
  if (!seeds.empty()) {
    KELVO_TRY(with_index_([&](Indexer& idx) -> Status {
      for (const CacheUpdate& u : seeds) KELVO_TRY(idx.set_source_cache(u.key, u.text, u.hash));
      return support::ok();
    }));
  }
  return entries;
}

}  // namespace kelvo_client::syncer
