// syncer/content/plan.h - what one edit of a Markdown source does to its chunks, decided
// from the old and the new text alone, or found uncertain.
//
//   EditPlan plan = plan_source_edit(manifest, "docs/intro.md", cached_text, new_text);
//   if (!plan.certain) { leave the pages alone; ask for a build; }
//   for (auto& [id, chunk] : plan.chunks) manifest.chunks[id] = chunk;
//   patch_chunks(page, plan.patches, every_chunk_id);
//
// The rule (shared with the page editor's side):
//  - The manifest must describe the old text: the source's chunks, ordered by start, are
//    exactly the top-level blocks of the old text (markdown_blocks) with their texts.
//    Otherwise (an older build, an earlier edit that could not be placed) nothing is known.
//  - The new text is cut into its blocks the same way; it must give as many blocks, and
//    its metadata block must be unchanged (the page's title and the like come from the
//    build). Then chunk i takes block i of the new text, as the builder numbers elements.
//    This places any number of edits in one write, edits at a block's end (the block
//    grows), and blank-line edits between blocks; an edit that merges, splits, adds or
//    removes blocks is uncertain.
//  - A chunk whose text changed is re-rendered from the new text; both its old and its new
//    rendering must close every element they open (markdown that leaves a container open
//    nests the following chunks in the page: uncertain). A chunk whose text is unchanged
//    keeps its content; every moved chunk gets its new range, in the manifest (bytes) and
//    in the page's data-source-start/end attributes (UTF-16 code units).
//  - Uncertain means: no page is patched for the source, and the caller asks for a build.
//
// Pure; callable from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "api/chunk_manifest.h"
#include "syncer/content/patch.h"

namespace kelvo_client::syncer {

struct EditPlan {
  bool certain = true;
  std::string reason;                                    // why not, when uncertain
  std::map<std::string, api::client::ChunkInfo> chunks;  // new state of every moved or changed chunk
  ChunkPatches patches;                                  // what each of their page elements becomes
};

// plan_source_edit() - the plan for the chunks of `key` over the edit from `old_text` to
// `new_text` (both valid UTF-8). No chunk of `key`: certain and empty.
EditPlan plan_source_edit(const api::client::ChunkManifest& manifest, const std::string& key, std::string_view old_text,
                          std::string_view new_text);

// utf16_offset() - UTF-16 code units in the first `byte_offset` bytes of a UTF-8 text.
std::uint64_t utf16_offset(std::string_view text, std::uint64_t byte_offset);

}  // namespace kelvo_client::syncer
