#include "syncer/content/patch.h"

#include <algorithm>
#include <vector>

#include "syncer/content/html.h"

namespace kelvo_client::syncer {
namespace {

// New text for a range of the page text: an element's serialised content, or its start tag.
struct Splice {
  html::SourceRange range;
  const html::Node* element;
  bool start_tag = false;
};

// The page text with each splice's range replaced by its element's serialised content.
std::string apply_splices(std::string_view document, std::vector<Splice> splices) {
  std::sort(splices.begin(), splices.end(),
            [](const Splice& a, const Splice& b) { return a.range.begin < b.range.begin; });
  std::string out;
  out.reserve(document.size() + document.size() / 8);
  std::size_t copied = 0;
  for (const Splice& s : splices) {
    if (s.range.begin < copied) continue;  // inside a range already written whole
    out.append(document.substr(copied, s.range.begin - copied));
    out += s.start_tag ? html::serialize_start_tag(*s.element) : html::serialize(*s.element);
    copied = s.range.end;
  }
  out.append(document.substr(copied));
  return out;
}

bool is_chunk_element(const html::Node& n, const std::set<std::string>& chunk_ids) {
  if (n.kind != html::NodeKind::Element) return false;
  if (n.attribute("data-source-file")) return true;
  const std::optional<std::string_view> id = n.attribute("id");
  return id && chunk_ids.contains(std::string(*id));
}

bool holds_chunk_element(const html::Node& element, const std::set<std::string>& chunk_ids) {
  std::vector<const html::Node*> work;
  for (const html::Node* c = element.first_child; c != nullptr; c = c->next_sibling) work.push_back(c);
  while (!work.empty()) {
    const html::Node* n = work.back();
    work.pop_back();
    if (is_chunk_element(*n, chunk_ids)) return true;
    for (const html::Node* c = n->first_child; c != nullptr; c = c->next_sibling) work.push_back(c);
  }
  return false;
}

std::optional<std::uint64_t> attribute_number(const html::Node& n, std::string_view name) {
  const std::optional<std::string_view> v = n.attribute(name);
  if (!v || v->empty() || v->size() > 19) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return out;
}

PagePatch uncertain(std::string reason) { return PagePatch{PagePatchKind::Uncertain, {}, std::move(reason)}; }

}  // namespace

PagePatch patch_chunks(std::string_view document, const ChunkPatches& patches, const std::set<std::string>& chunk_ids) {
  std::string needle;
  const bool mentioned = std::any_of(patches.begin(), patches.end(), [&](const auto& entry) {
    needle.assign("id=\"").append(entry.first).append("\"");
    return document.find(needle) != std::string_view::npos;
  });
  if (!mentioned) return {};

  html::Document page = html::parse_document(document);
  std::vector<Splice> splices;
  bool changed = false;
  bool whole_document = false;
  for (const auto& [id, patch] : patches) {
    html::Node* target = html::find_element_by_id(page.root(), id);
    if (target == nullptr) continue;
    const std::optional<std::uint64_t> start = attribute_number(*target, "data-source-start");
    const std::optional<std::uint64_t> end = attribute_number(*target, "data-source-end");
    const bool has_range = target->attribute("data-source-start") || target->attribute("data-source-end");
    if (has_range && (start != patch.old_start || end != patch.old_end)) {
      return uncertain("element " + id + " does not carry the range the manifest gives it");
    }
    // Taken before anything changes: both check the page text as it is.
    const std::optional<html::SourceRange> content = page.content_source(*target);
    const bool tag_in_text = target->source != html::kNoSource && target->content_begin != html::kNoSource;
    if (patch.fragment) {
      if (holds_chunk_element(*target, chunk_ids)) {
        return uncertain("element " + id + " holds another chunk's element");
      }
      html::Node& fresh = page.parse_fragment(*patch.fragment, *target);
      if (html::ends_raw_text_early(*target, fresh)) return uncertain("element " + id + " would end early");
      target->remove_children();
      target->adopt_children_of(fresh);
      changed = true;
      if (content) {
        std::erase_if(splices,
                      [&](const Splice& s) { return s.range.begin >= content->begin && s.range.end <= content->end; });
        splices.push_back(Splice{*content, target});
      } else {
        whole_document = true;
      }
    }
    if (has_range && (patch.new_start != patch.old_start || patch.new_end != patch.old_end)) {
      page.set_attribute(*target, "data-source-start", std::to_string(patch.new_start));
      page.set_attribute(*target, "data-source-end", std::to_string(patch.new_end));
      changed = true;
      if (tag_in_text) {
        splices.push_back(Splice{html::SourceRange{target->source, target->content_begin}, target, true});
      } else {
        whole_document = true;
      }
    }
  }
  if (!changed) return {};
  if (whole_document) {
    return PagePatch{PagePatchKind::Patched, html::serialize(page.root(), document.size() + document.size() / 8), {}};
  }
  return PagePatch{PagePatchKind::Patched, apply_splices(document, std::move(splices)), {}};
}

bool fragment_is_balanced(std::string_view fragment) {
  std::string text = "<!DOCTYPE html><html><head></head><body><div id=\"kelvo-wrap\">";
  text.append(fragment).append("<i id=\"kelvo-mark\"></i></div></body></html>");
  html::Document doc = html::parse_document(text);
  html::Node* mark = html::find_element_by_id(doc.root(), "kelvo-mark");
  if (mark == nullptr || mark->parent == nullptr) return false;
  // Nothing left open: the mark written after the fragment lands right in the wrapper.
  if (mark->parent->attribute("id") != std::optional<std::string_view>("kelvo-wrap")) return false;
  if (mark->next_sibling != nullptr) return false;
  // Nothing closed that the fragment did not open: each end tag in its text closed an
  // element of its own. A stray one is dropped here, but in a page it closes whatever
  // another chunk left open. (End-tag-like text in comments or attribute values counts
  // too, which only ever errs towards "not balanced".)
  std::size_t end_tags = 0;
  for (std::size_t at = fragment.find("</"); at != std::string_view::npos; at = fragment.find("</", at + 2)) {
    const char c = at + 2 < fragment.size() ? fragment[at + 2] : '\0';
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) ++end_tags;
  }
  std::size_t closed_by_own_tag = 0;
  std::vector<const html::Node*> work;
  for (const html::Node* c = mark->parent->first_child; c != nullptr; c = c->next_sibling) {
    if (c != mark) work.push_back(c);
  }
  while (!work.empty()) {
    const html::Node* n = work.back();
    work.pop_back();
    if (n->kind == html::NodeKind::Element && n->content_end != html::kNoSource) ++closed_by_own_tag;
    for (const html::Node* c = n->first_child; c != nullptr; c = c->next_sibling) work.push_back(c);
  }
  return closed_by_own_tag == end_tags;
}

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
