// The reverse map: an edited page's HTML back to whole new source texts, through the
// chunk manifest of the last build.
#include <algorithm>
#include <cctype>

#include "standin/builder.h"
#include "standin/service.h"

namespace kelvo::standin {
namespace {

constexpr std::string_view kVoidElements[] = {"area",  "base", "br",   "col",    "embed", "hr", "img",
                                              "input", "link", "meta", "source", "track", "wbr"};

// The inner HTML of the first element whose start tag carries id="<id>"; none when there is
// no such element or its end tag is missing. Tags are matched by name, nesting counted.
std::optional<std::string> inner_html(std::string_view html, std::string_view id) {
  std::string needle = "id=\"" + std::string(id) + "\"";
  auto at = html.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  auto open = html.rfind('<', at);
  auto open_end = html.find('>', at);
  if (open == std::string_view::npos || open_end == std::string_view::npos) return std::nullopt;
  std::size_t name_end = open + 1;
  while (name_end < html.size() && std::isalnum(static_cast<unsigned char>(html[name_end]))) {
    ++name_end;
  }
  std::string name = lower(html.substr(open + 1, name_end - open - 1));
  if (name.empty() || std::ranges::find(kVoidElements, name) != std::end(kVoidElements)) {
    return std::string{};
  }
  std::size_t depth = 1;
  std::size_t pos = open_end + 1;
  while (pos < html.size()) {
    auto tag = html.find('<', pos);
    if (tag == std::string_view::npos) return std::nullopt;
    bool closing = tag + 1 < html.size() && html[tag + 1] == '/';
    std::size_t start = tag + (closing ? 2 : 1);
    bool same =
        lower(html.substr(start, name.size())) == name &&
        (start + name.size() >= html.size() || !std::isalnum(static_cast<unsigned char>(html[start + name.size()])));
    if (same && closing && --depth == 0) {
      return std::string(html.substr(open_end + 1, tag - open_end - 1));
    }
    if (same && !closing) ++depth;
    pos = tag + 1;
  }
  return std::nullopt;
}

// Markup compared without regard to white space between tags, runs of blanks, the
// self-closing slash or character references, as an editor re-serialises it.
std::string comparable(std::string_view html) {
  std::string out;
  bool blank = false;
  for (std::size_t i = 0; i < html.size(); ++i) {
    char c = html[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      blank = true;
      continue;
    }
    if (c == '/' && i + 1 < html.size() && html[i + 1] == '>') continue;
    if (blank && !out.empty() && out.back() != '>' && c != '<') out += ' ';
    blank = false;
    out += c;
  }
  for (auto [entity, character] : {std::pair{"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}) {
    for (auto at = out.find(entity); at != std::string::npos; at = out.find(entity, at + 1)) {
      out.replace(at, std::string_view(entity).size(), character);
    }
  }
  return out;
}

struct Edit {
  std::string id;
  std::size_t start = 0;
  std::size_t end = 0;
  std::string original;
  std::string replacement;
  std::string html;
};

Json unmapped(const std::string& id, std::string_view action, const std::string& html) {
  Json change = Json::object();
  change["selector"] = "#" + id;
  change["suggestedAction"] = action;
  change["html"] = html;
  return change;
}

const StoredDocument* built_page(const Account& account, const std::string& output_path) {
  std::string path = service_path(output_path).substr(1);
  for (const auto* pages : {&account.site_pages, &account.html_pages}) {
    if (auto it = pages->find(path); it != pages->end()) return &it->second;
  }
  return nullptr;
}

}  // namespace

Json StandIn::Impl::computed_reverse_map(const Account& account, const std::string& output_path,
                                         const std::string& html) const {
  Json data = empty_reverse_map();
  static const Json kNoChunks = Json::object();
  const Json& chunks = account.chunk_manifest && account.chunk_manifest->contains("chunks")
                           ? (*account.chunk_manifest)["chunks"]
                           : kNoChunks;
  const StoredDocument* page = built_page(account, output_path);

  std::map<std::string, std::vector<Edit>> edits;  // by source file
  std::set<std::string> seen;
  for (auto at = html.find("id=\""); at != std::string::npos; at = html.find("id=\"", at + 1)) {
    // Only a real attribute: "data-id=" and the like are not ids.
    if (at > 0 && !std::isspace(static_cast<unsigned char>(html[at - 1]))) continue;
    auto close = html.find('"', at + 4);
    if (close == std::string::npos) break;
    std::string id = html.substr(at + 4, close - at - 4);
    if (!seen.insert(id).second) continue;
    auto inner = inner_html(html, id);
    if (!inner) continue;
    auto chunk = chunks.find(id);
    if (chunk != chunks.end()) {
      std::string content = chunk->value("content", "");
      if (comparable(*inner) == comparable(render_markdown(content))) continue;
      edits[chunk->value("file", "")].push_back({id, chunk->value("start", std::size_t{0}),
                                                 chunk->value("end", std::size_t{0}), content, html_to_markdown(*inner),
                                                 *inner});
      continue;
    }
    // A container is not reported for the change of an element with an id inside it.
    if (page == nullptr || inner->find(" id=\"") != std::string::npos) continue;
    auto before = inner_html(page->content, id);
    if (before && comparable(*before) != comparable(*inner)) {
      data["unmappedChanges"].push_back(unmapped(id, "edit-template", *inner));
    }
  }

  for (auto& [file, file_edits] : edits) {
    std::string original = source_text(account, file).value_or("");
    std::string text = original;
    // Back to front, so the earlier ranges still hold.
    std::ranges::sort(file_edits, std::ranges::greater{}, &Edit::start);
    bool changed = false;
    for (const Edit& edit : file_edits) {
      // A source that changed since the build no longer matches its chunks.
      if (edit.start > edit.end || edit.end > text.size() ||
          text.compare(edit.start, edit.end - edit.start, edit.original) != 0) {
        data["unmappedChanges"].push_back(unmapped(edit.id, "rebuild", edit.html));
        continue;
      }
      text.replace(edit.start, edit.end - edit.start, edit.replacement);
      changed = true;
    }
    if (!changed) continue;
    Json update = Json::object();
    update["path"] = file;
    update["content"] = text;
    update["originalHash"] = sha256_hex(original);
    data["sourceUpdates"].push_back(std::move(update));
  }
  return data;
}

}  // namespace kelvo::standin
