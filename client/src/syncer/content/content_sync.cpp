#include "syncer/content/content_sync.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "path_utils/path_utils.h"
#include "support/debug.h"
#include "support/log.h"
#include "syncer/content/edits.h"
#include "syncer/content/markdown.h"
#include "syncer/content/patch.h"
#include "syncer/content/source_files.h"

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

  explicit PageSet(std::string_view name, std::vector<HtmlCacheEntry> read = {})
      : ns(name), pages(std::move(read)), patched(pages.size()) {}
  const std::string& current(std::size_t i) const { return patched[i] ? *patched[i] : pages[i].content; }
};

bool metadata_readable(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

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

struct ContentSync::Source {
  std::string key;                 // index key
  std::filesystem::path path;      // as passed in, read from here
  std::filesystem::path relative;  // with its letter case, for seeding
};

struct ContentSync::Pass {
  explicit Pass(ChunkManifest m) : manifest(std::move(m)) {}

  ChunkManifest manifest;
  PageSet pages{kPages};
  PageSet site{kSite};
  std::vector<RenderedMap> maps;  // every map spliced, for pages changed meanwhile
  std::vector<CacheUpdate> updates;
};

ContentSync::ContentSync(std::filesystem::path root, support::Guarded<Indexer> index, FetchManifest fetch_manifest)
    : root_(std::move(root)), index_(std::move(index)), fetch_manifest_(std::move(fetch_manifest)) {}

Status ContentSync::forward_sync_content_changes(std::span<const std::filesystem::path> paths) {
  KELVO_TRY_ASSIGN(std::vector<Source> sources, source_keys(paths));
  if (sources.empty()) return support::ok();
  KELVO_TRY_ASSIGN(std::optional<ChunkManifest> manifest, working_manifest(sources));
  if (!manifest) return support::ok();  // unavailable: the sources were seeded instead

  Pass pass(std::move(*manifest));
  KELVO_TRY(read_pages(pass));
  for (const Source& s : sources) KELVO_TRY(forward_source(pass, s));
  return write_back(pass);
}

// Step 1: the index keys of the changed sources, in order.
Result<std::vector<ContentSync::Source>> ContentSync::source_keys(std::span<const std::filesystem::path> paths) const {
  std::vector<Source> sources;
  for (const std::filesystem::path& p : paths) {
    if (!is_forward_sync_source(p)) continue;
    std::optional<std::filesystem::path> rel = relative_to_root(p, root_);
    if (!rel) {
      return support::Error(
          fmt::format("Path {} is not under root {}", support::debug_path(p), support::debug_path(root_)));
    }
    sources.push_back(Source{path_utils::normalize_relative_pathbuf(*rel), p, *rel});
  }
  return sources;
}

// Steps 2 and 3: the stored manifest is the working copy; only without one is it fetched.
// None when it cannot be had: then the current texts simply become the cached ones.
Result<std::optional<ChunkManifest>> ContentSync::working_manifest(const std::vector<Source>& sources) {
  KELVO_TRY_ASSIGN(std::optional<ChunkManifest> stored, index_.with([](Indexer& idx) { return idx.get_chunk_manifest(); }));
  if (stored) return stored;

  Result<ChunkManifest> fetched = fetch_manifest_();
  if (!fetched) {
    log::warn(kTarget, "Chunk manifest unavailable: {}", fetched.error().message());
    for (const Source& s : sources) {
      if (Status st = cache_source_file(s.relative.generic_string()); !st) {
        log::warn(kTarget, "Failed to cache source file {}: {}", s.key, st.error().message());
      }
    }
    return std::optional<ChunkManifest>();
  }
  KELVO_TRY(index_.with([&](Indexer& idx) { return idx.set_chunk_manifest(*fetched); }));
  return std::optional<ChunkManifest>(std::move(*fetched));
}

// Step 4: both page lists, read in one index step.
Status ContentSync::read_pages(Pass& pass) {
  KELVO_TRY_ASSIGN(auto lists, index_.with([](Indexer& idx) -> Result<std::pair<std::vector<HtmlCacheEntry>,
                                                                                  std::vector<HtmlCacheEntry>>> {
    KELVO_TRY_ASSIGN(auto pages, idx.list_html_cache_entries(kPages));
    KELVO_TRY_ASSIGN(auto site, idx.list_html_cache_entries(kSite));
    return std::pair(std::move(pages), std::move(site));
  }));
  pass.pages = PageSet(kPages, std::move(lists.first));
  pass.site = PageSet(kSite, std::move(lists.second));
  if (pass.pages.pages.empty() && pass.site.pages.empty()) {
    log::debug(kTarget, "No cached HTML pages available for forward sync");
  }
  return support::ok();
}

// Step 5, for one source: move its chunks over the one edit, patch the pages in memory,
// and note its new cached text.
Status ContentSync::forward_source(Pass& pass, const Source& source) {
  Result<std::string> text = read_source_text(source.path);
  if (!text) {
    log::warn(kTarget, "Failed to read {}: {}", source.key, text.error().message());
    return support::ok();
  }
  // A key met earlier in this call is measured against the text it had then: its row is
  // only written at the end, and moving its chunks twice for one edit would corrupt them.
  const auto earlier = std::find_if(pass.updates.rbegin(), pass.updates.rend(),
                                    [&](const CacheUpdate& u) { return u.key == source.key; });
  std::optional<std::string> cached;
  if (earlier != pass.updates.rend()) {
    cached = earlier->text;
  } else {
    KELVO_TRY_ASSIGN(std::optional<indexer::SourceCacheEntry> row,
                     index_.with([&](Indexer& idx) { return idx.get_source_cache(source.key); }));
    if (row) cached = std::move(row->content);
  }
  if (!cached) {
    // First sight: nothing to measure the edit against.
    const std::string hash = hash_content(*text);
    return index_.with([&](Indexer& idx) { return idx.set_source_cache(source.key, *text, hash); });
  }
  if (*cached == *text) return support::ok();

  RenderedMap rendered = move_chunks(pass.manifest, source.key, *cached, *text);
  if (!rendered.empty()) {
    patch_pages(pass.pages, rendered);
    patch_pages(pass.site, rendered);
    pass.maps.push_back(std::move(rendered));
  }
  std::string hash = hash_content(*text);
  pass.updates.push_back(CacheUpdate{source.key, std::move(*text), std::move(hash)});
  return support::ok();
}

// Step 6: manifest, patched pages and cached texts, under one lock.
Status ContentSync::write_back(const Pass& pass) {
  return index_.with([&](Indexer& idx) -> Status {
    KELVO_TRY(idx.set_chunk_manifest(pass.manifest));
    for (const PageSet* set : {&pass.pages, &pass.site}) {
      for (std::size_t i = 0; i < set->pages.size(); ++i) {
        if (!set->patched[i]) continue;
        KELVO_TRY(write_page(idx, set->ns, set->pages[i], *set->patched[i], pass.maps));
      }
    }
    for (const CacheUpdate& u : pass.updates) KELVO_TRY(idx.set_source_cache(u.key, u.text, u.hash));
    return support::ok();
  });
}

Status ContentSync::cache_source_file(std::string_view relative_path) {
  const std::string key = path_utils::normalize_relative_path(relative_path);
  std::filesystem::path path = root_ / std::filesystem::path(relative_path);
  if (!metadata_readable(path)) {
    // The name may differ in case from the one on disk (a key was passed).
    Result<std::optional<std::filesystem::path>> resolved = indexer::resolve_key(root_, key);
    if (!resolved || !*resolved) return support::ok();
    path = **resolved;
  }
  if (!is_forward_sync_source(path)) return support::ok();
  KELVO_TRY_ASSIGN(std::string text, read_source_text(path));
  const std::string hash = hash_content(text);
  return index_.with([&](Indexer& idx) { return idx.set_source_cache(key, text, hash); });
}

Status ContentSync::remove_source_cache(std::string_view relative_path) {
  const std::string key = path_utils::normalize_relative_path(relative_path);
  return index_.with([&](Indexer& idx) { return idx.delete_source_cache(key); });
}

Result<std::vector<indexer::FileEntry>> ContentSync::full_scan() {
  KELVO_TRY_ASSIGN(std::vector<indexer::FileEntry> entries, index_.with([](Indexer& idx) { return idx.full_scan(); }));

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
    KELVO_TRY(index_.with([&](Indexer& idx) -> Status {
      for (const CacheUpdate& u : seeds) KELVO_TRY(idx.set_source_cache(u.key, u.text, u.hash));
      return support::ok();
    }));
  }
  return entries;
}

}  // namespace kelvo_client::syncer
