#include "syncer/content/patch.h"

#include "syncer/content/html.h"

namespace kelvo_client::syncer {

bool page_mentions_any_id(std::string_view document, const RenderedMap& rendered) {
  std::string needle;
  for (const auto& [id, fragment] : rendered) {
    needle.assign("id=\"").append(id).append("\"");
    if (document.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<std::string> update_html_entry(std::string_view document, const RenderedMap& rendered) {
  if (rendered.empty()) return std::nullopt;
  if (!page_mentions_any_id(document, rendered)) return std::nullopt;

  html::Document page = html::parse_document(document);
  bool changed = false;
  for (const auto& [id, fragment] : rendered) {
    // The id is compared as the attribute's value itself, so quotes or backslashes in it
    // need no selector escaping.
    html::Node* target = html::find_element_by_id(page.root(), id);
    if (target == nullptr) continue;
    target->remove_children();
    html::Node& wrapper = page.parse_separate("<div>" + fragment + "</div>");
    if (html::Node* div = html::find_first_element(wrapper, "div")) target->adopt_children_of(*div);
    changed = true;
  }
  if (!changed) return std::nullopt;
  return html::serialize(page.root(), document.size() + document.size() / 8);
}

}  // namespace kelvo_client::syncer
