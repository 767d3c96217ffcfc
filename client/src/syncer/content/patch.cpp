#include "syncer/content/patch.h"

#include <algorithm>
#include <vector>

#include "syncer/content/html.h"

namespace kelvo_client::syncer {
namespace {

// New content for the bytes of one element's content in the page text.
struct Splice {
  html::SourceRange range;
  const html::Node* element;
};

// The page text with each splice's range replaced by its element's serialised content.
std::string apply_splices(std::string_view document, std::vector<Splice> splices) {
  std::sort(splices.begin(), splices.end(),
            [](const Splice& a, const Splice& b) { return a.range.begin < b.range.begin; });
  std::string out;
  out.reserve(document.size() + document.size() / 8);
  std::size_t copied = 0;
  for (const Splice& s : splices) {
    out.append(document.substr(copied, s.range.begin - copied));
    out += html::serialize(*s.element);
    copied = s.range.end;
  }
  out.append(document.substr(copied));
  return out;
}

}  // namespace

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
  std::vector<Splice> splices;
  bool changed = false;
  bool whole_document = false;
  for (const auto& [id, fragment] : rendered) {
    // The id is compared as the attribute's value itself, so quotes or backslashes in it
    // need no selector escaping.
    html::Node* target = html::find_element_by_id(page.root(), id);
    if (target == nullptr) continue;
    html::Node& content = page.parse_fragment(fragment, *target);
    // Script or style text holding its own end tag cannot be written: the element would
    // end there and the rest of the page be read as its text. It keeps its old content.
    if (html::ends_raw_text_early(*target, content)) continue;
    // Taken before the content changes: it checks the content the page text holds.
    const std::optional<html::SourceRange> range = page.content_source(*target);
    target->remove_children();
    target->adopt_children_of(content);
    changed = true;
    if (!range) {
      whole_document = true;
      continue;
    }
    // An element patched earlier inside this one went with its old content.
    std::erase_if(splices, [&](const Splice& s) { return s.range.begin >= range->begin && s.range.end <= range->end; });
    splices.push_back(Splice{*range, target});
  }
  if (!changed) return std::nullopt;
  if (whole_document) return html::serialize(page.root(), document.size() + document.size() / 8);
  return apply_splices(document, std::move(splices));
}

}  // namespace kelvo_client::syncer
