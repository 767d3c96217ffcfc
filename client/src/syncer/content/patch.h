// syncer/content/patch.h - splicing rendered chunks into a cached page by element id.
//
//   RenderedMap m{{"intro", "<p>Hello big world</p>\n"}};
//   if (auto page = update_html_entry(cached.content, m)) store(*page);
//
// Pure function: no state, never fails, callable from any thread.
#pragma once

#include <map>
#include <optional>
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

// page_mentions_any_id() - the quick test: true when `document` contains id="<id>" for
// at least one id of `rendered`.
bool page_mentions_any_id(std::string_view document, const RenderedMap& rendered);

}  // namespace kelvo_client::syncer
