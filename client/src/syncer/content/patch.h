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
// all its children and receives the nodes of the parsed fragment (the element keeps its
// own tag and attributes), and the whole re-serialised document is returned, so markup the
// parser normalises (added html/head/body, attribute quoting) changes outside the element
// too. Nested ids: the later id in map order works on the result of the earlier one.
std::optional<std::string> update_html_entry(std::string_view document, const RenderedMap& rendered);

// page_mentions_any_id() - the quick test: true when `document` contains id="<id>" for
// at least one id of `rendered`.
bool page_mentions_any_id(std::string_view document, const RenderedMap& rendered);

}  // namespace kelvo_client::syncer
