#include "syncer/content/content_sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "path_utils/path_utils.h"
#include "support/debug.h"
#include "support/files.h"
#include "support/log.h"
#include "syncer/content/edits.h"
#include "syncer/content/markdown.h"
#include "syncer/content/patch.h"
#include "syncer/content/plan.h"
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

// Reads a source by its index key: keys are lower-cased, the name on disk may not be.
Result<std::string> read_by_key(const std::filesystem::path& root, const std::string& key) {
  KELVO_TRY_ASSIGN(std::optional<std::filesystem::path> found, indexer::resolve_key(root, key));
  // Nothing matches: the plain join gives the system's own "not found" error.
  return read_source_text(found ? *found : root / key);
}

// Every chunk id of the manifest: an element carrying one belongs to a chunk.
std::set<std::string> chunk_ids_of(const ChunkManifest& manifest) {
  std::set<std::string> ids;
  for (const auto& [id, chunk] : manifest.chunks) ids.insert(id);
  return ids;
}

// Patches the pages of one namespace in memory. False when a page could not be patched
// with certainty: it is left as it was.
bool patch_pages(PageSet& set, const ChunkPatches& patches, const std::set<std::string>& ids) {
  bool all_certain = true;
  for (std::size_t i = 0; i < set.pages.size(); ++i) {
    PagePatch out = patch_chunks(set.current(i), patches, ids);
    switch (out.kind) {
      case PagePatchKind::Unchanged: break;
      case PagePatchKind::Patched: set.patched[i] = std::move(out.text); break;
      case PagePatchKind::Uncertain:
        log::warn(kTarget, "Cached page {} in {} left as it is: {}", set.pages[i].path, set.ns, out.reason);
        all_certain = false;
        break;
    }
  }
  return all_certain;
}

// Writes one patched page unless another writer changed it since step 4; then its current
// content is patched once more with every patch of this call, and written only if it is
// still what was patched and every patch applied with certainty.
Status write_page(Indexer& idx, std::string_view ns, const HtmlCacheEntry& read, const std::string& patched,
                  const std::vector<ChunkPatches>& all_patches, const std::set<std::string>& ids) {
  KELVO_TRY_ASSIGN(std::optional<HtmlCacheEntry> now, idx.get_html_cache(ns, read.path));
  if (!now) {
    log::warn(kTarget, "Cached page {} in {} was removed during forward sync; not written", read.path, ns);
    return support::ok();
  }
  if (now->content == read.content) return idx.set_html_cache(ns, read.path, patched, true);

  std::string repatched = now->content;
  bool changed = false;
  for (const ChunkPatches& patches : all_patches) {
    PagePatch out = patch_chunks(repatched, patches, ids);
    if (out.kind == PagePatchKind::Uncertain) {
      log::warn(kTarget, "Cached page {} in {} changed during forward sync and cannot be patched: {}; not written",
                read.path, ns, out.reason);
      return support::ok();
    }
    if (out.kind == PagePatchKind::Patched) {
      repatched = std::move(out.text);
      changed = true;
    }
  }
  if (!changed) {
    log::warn(kTarget,
              "Cached page {} in {} changed during forward sync and holds none of the edited elements; "
              "not written",
              read.path, ns);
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
  std::set<std::string> chunk_ids;    // of the manifest as read
  std::vector<ChunkPatches> patches;  // every set applied, for pages changed meanwhile
  std::vector<CacheUpdate> updates;
  bool build_needed = false;    // an edit or a page could not be placed with certainty
  bool manifest_stale = false;  // an edit left the manifest describing older text
};

ContentSync::ContentSync(std::filesystem::path root, support::Guarded<Indexer> index, FetchManifest fetch_manifest,
                         std::function<void()> request_build)
    : root_(std::move(root)),
      index_(std::move(index)),
      fetch_manifest_(std::move(fetch_manifest)),
      request_build_(std::move(request_build)) {}

Status ContentSync::forward_sync_content_changes(std::span<const std::filesystem::path> paths) {
  KELVO_TRY_ASSIGN(std::vector<Source> sources, source_keys(paths));
  if (sources.empty()) return support::ok();
  KELVO_TRY_ASSIGN(std::optional<ChunkManifest> manifest, working_manifest(sources));
  if (!manifest) return support::ok();  // unavailable: the sources were seeded instead

  Pass pass(std::move(*manifest));
  pass.chunk_ids = chunk_ids_of(pass.manifest);
  KELVO_TRY(read_pages(pass));
  for (const Source& s : sources) KELVO_TRY(forward_source(pass, s));
  KELVO_TRY(write_back(pass));
  if (pass.build_needed && request_build_) request_build_();
  return support::ok();
}

// Step 1: the index keys of the changed sources, in order.
Result<std::vector<ContentSync::Source>> ContentSync::source_keys(std::span<const std::filesystem::path> paths) const {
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
  return sources;
}

// Steps 2 and 3: the stored manifest is the working copy; only without one is it fetched.
// None when it cannot be had: then the current texts simply become the cached ones.
Result<std::optional<ChunkManifest>> ContentSync::working_manifest(const std::vector<Source>& sources) {
  KELVO_TRY_ASSIGN(std::optional<ChunkManifest> stored,
                   index_.with([](Indexer& idx) { return idx.get_chunk_manifest(); }));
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
  KELVO_TRY_ASSIGN(
      auto lists,
      index_.with([](Indexer& idx) -> Result<std::pair<std::vector<HtmlCacheEntry>, std::vector<HtmlCacheEntry>>> {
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

  EditPlan plan = plan_source_edit(pass.manifest, source.key, *cached, *text);
  if (!plan.certain) {
    // The pages keep what the last build made; the build asked for brings them and a
    // manifest that describes the new text (the stored one is dropped to be fetched again).
    log::warn(kTarget, "Edit of {} not forwarded: {}; a build is requested", source.key, plan.reason);
    pass.build_needed = true;
    pass.manifest_stale = true;
  } else {
    for (auto& [id, chunk] : plan.chunks) pass.manifest.chunks[id] = std::move(chunk);
    if (!plan.patches.empty()) {
      const bool pages_certain = patch_pages(pass.pages, plan.patches, pass.chunk_ids);
      const bool site_certain = patch_pages(pass.site, plan.patches, pass.chunk_ids);
      if (!pages_certain || !site_certain) pass.build_needed = true;
      pass.patches.push_back(std::move(plan.patches));
    }
  }
  std::string hash = hash_content(*text);
  pass.updates.push_back(CacheUpdate{source.key, std::move(*text), std::move(hash)});
  return support::ok();
}

// Step 6: manifest, patched pages and cached texts, under one lock.
Status ContentSync::write_back(const Pass& pass) {
  return index_.with([&](Indexer& idx) -> Status {
    if (pass.manifest_stale) {
      KELVO_TRY(idx.delete_chunk_manifest());
    } else {
      KELVO_TRY(idx.set_chunk_manifest(pass.manifest));
    }
    for (const PageSet* set : {&pass.pages, &pass.site}) {
      for (std::size_t i = 0; i < set->pages.size(); ++i) {
        if (!set->patched[i]) continue;
        KELVO_TRY(write_page(idx, set->ns, set->pages[i], *set->patched[i], pass.patches, pass.chunk_ids));
      }
    }
    for (const CacheUpdate& u : pass.updates) KELVO_TRY(idx.set_source_cache(u.key, u.text, u.hash));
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
