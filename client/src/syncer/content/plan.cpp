/*
 * Pairs the manifest's chunks of one source with the blocks of its old text, then by position with
 * the blocks of its new text, and turns each difference into a manifest entry and a page patch.
 * The checks that compare whole texts come first, so the loop over the chunks can index the new
 * blocks by chunk number. Manifest entries keep byte offsets, while patches carry the same ranges
 * in UTF-16 units.
 */
#include "syncer/content/plan.h"

#include <algorithm>
#include <vector>

#include "syncer/content/edits.h"
#include "syncer/content/markdown.h"

namespace kelvo_client::syncer {
namespace {

using api::client::ChunkInfo;

EditPlan uncertain_plan(std::string reason) {
  EditPlan plan;
  plan.certain = false;
  plan.reason = std::move(reason);
  return plan;
}

// Recovers the block from the length that stripping removed, which works because the stripped text
// is a suffix of `text`. Without a metadata block the view is empty.
std::string_view metadata_of(std::string_view text) {
  return text.substr(0, text.size() - strip_metadata_block(text).size());
}

}  // namespace

std::uint64_t utf16_offset(std::string_view text, std::uint64_t byte_offset) {
  std::uint64_t units = 0;
  for (std::size_t i = 0; i < byte_offset && i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Continuation bytes add nothing, so a character counts at its lead byte. A lead byte from
    // 0xF0 up starts a four-byte character, a surrogate pair in UTF-16: one ASCII letter and such
    // a character, offset 5, give 1 + 2 = 3.
    if ((byte & 0xC0) == 0x80) continue;
    units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

EditPlan plan_source_edit(const api::client::ChunkManifest& manifest, const std::string& key, std::string_view old_text,
                          std::string_view new_text) {
  std::vector<std::pair<std::string, const ChunkInfo*>> chunks;
  for (const auto& [id, chunk] : manifest.chunks) {
    if (chunk.file == key) chunks.emplace_back(id, &chunk);
  }
  if (chunks.empty()) return {};
  // Chunks come in id order from the map, but pairing with blocks needs text order.
  std::sort(chunks.begin(), chunks.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second->start, a.second->end, a.first) < std::tie(b.second->start, b.second->end, b.first);
  });

  const std::vector<BlockRange> old_blocks = markdown_blocks(old_text);
  const bool described =
      old_blocks.size() == chunks.size() &&
      std::equal(chunks.begin(), chunks.end(), old_blocks.begin(), [&](const auto& c, const BlockRange& b) {
        return c.second->start == b.start && c.second->end == b.end &&
               c.second->content == slice_content(old_text, b.start, b.end);
      });
  if (!described) return uncertain_plan("the chunk manifest does not describe its cached text");
  if (metadata_of(old_text) != metadata_of(new_text)) return uncertain_plan("its metadata block changed");
  const std::vector<BlockRange> new_blocks = markdown_blocks(new_text);
  if (new_blocks.size() != old_blocks.size()) {
    return uncertain_plan("the edit changes its blocks from " + std::to_string(old_blocks.size()) + " to " +
                          std::to_string(new_blocks.size()));
  }

  EditPlan plan;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto& [id, old_chunk] = chunks[i];
    const BlockRange& block = new_blocks[i];
    std::string content = slice_content(new_text, block.start, block.end);
    const bool text_changed = content != old_chunk->content;
    const bool moved = block.start != old_chunk->start || block.end != old_chunk->end;
    // Three bytes added inside the first block leave the second block's text alone but shift its
    // range, so that chunk gets a patch without a fragment.
    if (!text_changed && !moved) continue;

    ChunkPatch patch;
    patch.old_start = utf16_offset(old_text, old_chunk->start);
    patch.old_end = utf16_offset(old_text, old_chunk->end);
    patch.new_start = utf16_offset(new_text, block.start);
    patch.new_end = utf16_offset(new_text, block.end);
    if (text_changed) {
      std::string fragment = markdown_to_html(content);
      if (!fragment_is_balanced(markdown_to_html(old_chunk->content)) || !fragment_is_balanced(fragment)) {
        return uncertain_plan("chunk " + id + " renders to markup that stays open");
      }
      patch.fragment = std::move(fragment);
    }
    plan.patches.emplace(id, std::move(patch));
    // Moves `content` away, so it must follow the comparison and the rendering.
    plan.chunks.emplace(id, ChunkInfo{old_chunk->file, block.start, block.end, std::move(content)});
  }
  return plan;
}

}  // namespace kelvo_client::syncer
