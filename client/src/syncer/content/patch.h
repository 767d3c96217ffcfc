// syncer/content/patch.h - splicing rendered chunks into a cached page by element id.
//
//   RenderedMap m{{"intro", "<p>Hello big world</p>\n"}};
//   if (auto page = update_html_entry(cached.content, m)) store(*page);
//
// Pure function: no state, never fails, callable from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kelvo_client::syncer {

// Element id -> HTML fragment that becomes the element's whole content.
using RenderedMap = std::map<std::string, std::string>;

// update_html_entry() - none when nothing changes: the map is empty, the page's text holds
// no id="<id>" for any id of the map (checked without parsing), or no element carries any
// of the ids. Otherwise, for each id in map order, the first element with that id loses
// all its children and receives the fragment parsed in its own context (the element keeps
// its own tag and attributes; a table gets rows, a script or textarea text). A script or
// style whose new text holds its own end tag keeps its old content: written out, that text
// would end the element early and swallow the rest of the page. Nested ids:
// the later id in map order works on the result of the earlier one.
// The result is the page's own text with each patched element's content replaced by the
// serialised new content: every other byte stays as it was. Only when an element's
// content cannot be replaced in the text alone (no end tag of its own, or markup whose
// parse reaches beyond it, see html::Document::content_source) is the whole parsed page
// serialised instead, which normalises markup outside the element too (added
// html/head/body, attribute quoting).
std::optional<std::string> update_html_entry(std::string_view document, const RenderedMap& rendered);

// What one chunk's element becomes. The source offsets are those the page's
// "data-source-start" / "data-source-end" attributes carry (UTF-16 code units).
struct ChunkPatch {
  std::optional<std::string> fragment;  // the element's new content; none: it stays
  std::uint64_t old_start = 0;
  std::uint64_t old_end = 0;
  std::uint64_t new_start = 0;
  std::uint64_t new_end = 0;
};
using ChunkPatches = std::map<std::string, ChunkPatch>;

enum class PagePatchKind { Unchanged, Patched, Uncertain };

struct PagePatch {
  PagePatchKind kind = PagePatchKind::Unchanged;
  std::string text;    // Patched: the new page
  std::string reason;  // Uncertain: why the page was left alone
};

// patch_chunks() - applies every patch whose element the page holds, or none of them:
// Uncertain (page untouched) when an element's source attributes are not the old range
// (the page was built from other text than the manifest describes), when an element whose
// content is replaced holds the element of another chunk (`chunk_ids`: every id of the
// manifest; such nesting comes from markup the chunk leaves open, and replacing its content
// would delete the other chunks), or when a fragment would end a raw text element early.
// Otherwise the content is replaced as update_html_entry does and the source attributes
// are set to the new range; only the patched elements' bytes change in the page text.
PagePatch patch_chunks(std::string_view document, const ChunkPatches& patches, const std::set<std::string>& chunk_ids);

// fragment_is_balanced() - true when `fragment`, written inside an element, closes every
// element it opens and nothing else: then its parse in the element is what the whole page's
// parse gives, and the chunks after it stay where they are.
bool fragment_is_balanced(std::string_view fragment);

// page_mentions_any_id() - the quick test: true when `document` contains id="<id>" for
// at least one id of `rendered`.
bool page_mentions_any_id(std::string_view document, const RenderedMap& rendered);

}  // namespace kelvo_client::syncer
