/*
 * Turns Markdown into HTML with cmark-gfm and, separately, works out which bytes of a source its
 * top-level blocks cover. Both paths drop the metadata block first and parse with the same
 * extensions and base options, so they divide a text alike. Rendering parses, takes the attribute
 * blocks out of the headings and plants markers, renders, then swaps each marked start tag for the
 * wanted one. Trees, parsers and rendered text belong to a single call; the extension registration
 * is shared by the whole process.
 */
#include "syncer/content/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kelvo_client::syncer {
namespace {

// Given to both parser and renderer: footnotes and smart punctuation take effect while parsing,
// raw HTML output while rendering. CMARK_OPT_SOURCEPOS must stay out of the rendering options,
// since it adds an attribute to each heading tag and mark_heading's expected tag would no longer
// match.
constexpr int kOptions = CMARK_OPT_DEFAULT | CMARK_OPT_UNSAFE | CMARK_OPT_FOOTNOTES | CMARK_OPT_SMART;
constexpr const char* kExtensions[] = {"table", "strikethrough", "tasklist"};

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
// The rendered text comes from the tree's allocator, here cmark's default one, so it has to go
// back to that same allocator.
struct RenderedFree {
  void operator()(char* s) const { cmark_get_default_mem_allocator()->free(s); }
};
using ParserPtr = std::unique_ptr<cmark_parser, ParserFree>;
using NodePtr = std::unique_ptr<cmark_node, NodeFree>;
using RenderedPtr = std::unique_ptr<char, RenderedFree>;

struct IterFree {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// Also drops "\r", so that a line from a CRLF file still compares equal to "---".
std::string_view trim_end(std::string_view s) {
  const auto last = s.find_last_not_of(" \t\r");
  return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

// Splits off the first line (without its "\n"); `rest` starts after the "\n".
std::string_view next_line(std::string_view& rest) {
  // Without a "\n" the whole remainder is the line and `rest` becomes empty, which is what ends
  // the callers' loops.
  const auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  return line;
}

// For values written between double quotes, which is why a single quote may stay as it is.
std::string escape_attribute(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

struct HeadingAttributes {
  std::string text;           // the heading text without the block
  std::string open_tag_rest;  // " id=\"..\" class=\"..\"..."
};

// Reads a trailing "{...}" block of a heading's last text; none when there is none.
std::optional<HeadingAttributes> parse_heading_attributes(std::string_view literal) {
  // For "Intro {#top .lead}" the last "{" is at 6 of 18 bytes, so the inner part is the 10 bytes
  // "#top .lead" and the text left is "Intro". As the last byte is "}", the "{" lies before it and
  // the length cannot underflow.
  const std::string_view trimmed = trim_end(literal);
  if (trimmed.empty() || trimmed.back() != '}') return std::nullopt;
  const auto open = trimmed.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view inner = trimmed.substr(open + 1, trimmed.size() - open - 2);

  std::optional<std::string> id;
  std::vector<std::string_view> classes;
  std::vector<std::pair<std::string_view, std::string_view>> others;
  std::size_t tokens = 0;
  while (!inner.empty()) {
    const auto start = inner.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    inner.remove_prefix(start);
    const auto stop = inner.find_first_of(" \t");
    // Tokens end at blanks only; quotes do not group, so a value cannot contain a blank.
    const std::string_view token = inner.substr(0, stop);
    inner = stop == std::string_view::npos ? std::string_view{} : inner.substr(stop);
    ++tokens;
    if (token.size() > 1 && token[0] == '#') {
      id = std::string(token.substr(1));
      continue;
    }
    if (token.size() > 1 && token[0] == '.') {
      classes.push_back(token.substr(1));
      continue;
    }
    const auto eq = token.find('=');
    // One token that fits no form rejects the whole block, and the heading keeps its braces as
    // text. A lone "#" or "." ends up here too.
    if (eq == std::string_view::npos || eq == 0 || !is_name_start(token[0])) return std::nullopt;
    const std::string_view key = token.substr(0, eq);
    for (char c : key) {
      if (!is_name_char(c)) return std::nullopt;
    }
    const std::string_view value = token.substr(eq + 1);
    // The id written last wins, whichever form it has, while classes add up: "{.a class=b .c}"
    // gives "a b c".
    if (key == "id") {
      id = std::string(value);
    } else if (key == "class") {
      classes.push_back(value);
    } else {
      others.emplace_back(key, value);
    }
  }
  // "{}" and "{ }" hold no token and stay heading text.
  if (tokens == 0) return std::nullopt;

  HeadingAttributes out;
  // Copied, because the views point into the node's literal, which mark_heading replaces.
  out.text = std::string(trim_end(trimmed.substr(0, open)));
  if (id) out.open_tag_rest += " id=\"" + escape_attribute(*id) + "\"";
  if (!classes.empty()) {
    std::string joined;
    for (std::string_view c : classes) {
      if (!joined.empty()) joined += ' ';
      joined += c;
    }
    out.open_tag_rest += fmt::format(" class=\"{}\"", escape_attribute(joined));
  }
  for (const auto& [key, value] : others) {
    out.open_tag_rest += fmt::format(" {}=\"{}\"", key, escape_attribute(value));
  }
  return out;
}

// The renderer cannot put attributes on a heading, so the heading gets a marker (unique by
// its number) as its first inline and the rendered "<hN>" + marker is rewritten afterwards.
struct PendingHeading {
  std::string rendered_open;  // "<hN>" + marker, as the renderer writes it
  std::string wanted_open;    // "<hN attrs>"
};

std::optional<PendingHeading> mark_heading(cmark_node* heading, std::size_t index) {
  // Only a heading that ends in plain text qualifies; after a closing link or code span there is
  // no block to read.
  cmark_node* last = cmark_node_last_child(heading);
  if (last == nullptr || cmark_node_get_type(last) != CMARK_NODE_TEXT) return std::nullopt;
  const char* literal = cmark_node_get_literal(last);
  auto attrs = parse_heading_attributes(literal == nullptr ? "" : literal);
  if (!attrs) return std::nullopt;

  cmark_node_set_literal(last, attrs->text.c_str());
  // The closing "\x1F" keeps the marker of heading 1 from matching the start of the one for
  // heading 12.
  const std::string marker =
      "\x1F"
      "kelvo-heading-" +
      std::to_string(index) + "\x1F";
  // The renderer writes a custom inline's enter text unescaped, so the marker comes out byte for
  // byte right behind the start tag.
  NodePtr inline_marker(cmark_node_new(CMARK_NODE_CUSTOM_INLINE));
  cmark_node_set_on_enter(inline_marker.get(), marker.c_str());
  cmark_node_set_on_exit(inline_marker.get(), "");
  if (cmark_node_prepend_child(heading, inline_marker.get()) == 0) return std::nullopt;
  inline_marker.release();  // owned by the document now

  const std::string level = std::to_string(cmark_node_get_heading_level(heading));
  return PendingHeading{"<h" + level + ">" + marker, "<h" + level + attrs->open_tag_rest + ">"};
}

void ensure_extensions_registered() {
  // cmark's extension registry is global, so concurrent first callers must wait for one
  // registration.
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

}  // namespace

// The result is always a tail of the input; markdown_blocks relies on this to turn body offsets
// into source offsets.
std::string_view strip_metadata_block(std::string_view markdown) {
  std::string_view rest = markdown;
  const std::string_view first = trim_end(next_line(rest));
  if (first != "---" && first != "+++") return markdown;
  const bool yaml = first == "---";
  // "---" and a blank line is a thematic break, not metadata.
  if (yaml && (rest.empty() || is_blank(rest.substr(0, rest.find('\n'))))) return markdown;
  while (!rest.empty()) {
    const std::string_view line = trim_end(next_line(rest));
    // The closing line must repeat the opening one, so "+++" does not close a "---" block.
    if (line == first || (yaml && line == "...")) return rest;
  }
  return markdown;
}

std::string markdown_to_html(std::string_view markdown) {
  if (is_blank(markdown)) return {};
  ensure_extensions_registered();
  const std::string_view body = strip_metadata_block(markdown);

  ParserPtr parser(cmark_parser_new(kOptions));
  for (const char* name : kExtensions) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
  }
  cmark_parser_feed(parser.get(), body.data(), body.size());
  NodePtr document(cmark_parser_finish(parser.get()));
  // parse_heading_attributes sees a single text node, so neighbouring pieces have to be joined
  // before the headings are marked.
  cmark_consolidate_text_nodes(document.get());

  // Collected first, since cmark forbids changing a heading while an iterator is still inside it.
  // The walk also reaches headings nested in quotes and lists.
  std::vector<cmark_node*> headings;
  {
    std::unique_ptr<cmark_iter, IterFree> iter(cmark_iter_new(document.get()));
    for (cmark_event_type ev; (ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
      cmark_node* node = cmark_iter_get_node(iter.get());
      if (ev == CMARK_EVENT_ENTER && cmark_node_get_type(node) == CMARK_NODE_HEADING) headings.push_back(node);
    }
  }
  std::vector<PendingHeading> pending;
  for (cmark_node* h : headings) {
    // The number grows only when a heading was marked, so each marker in the tree is unique.
    if (auto p = mark_heading(h, pending.size())) pending.push_back(std::move(*p));
  }

  // The extension list still belongs to the parser, which therefore has to outlive this call.
  RenderedPtr rendered(cmark_render_html(document.get(), kOptions, cmark_parser_get_syntax_extensions(parser.get())));
  std::string html = rendered ? std::string(rendered.get()) : std::string{};
  for (const PendingHeading& p : pending) {
    // Searches from the start each time, so the order of headings in the output does not matter.
    if (const auto at = html.find(p.rendered_open); at != std::string::npos) {
      html.replace(at, p.rendered_open.size(), p.wanted_open);
      continue;
    }
    // Not where expected: at least never let the marker reach the page.
    const std::string_view marker = std::string_view(p.rendered_open).substr(p.rendered_open.find('\x1F'));
    if (const auto at = html.find(marker); at != std::string::npos) html.erase(at, marker.size());
  }
  return html;
}

std::vector<BlockRange> markdown_blocks(std::string_view text) {
  const std::string_view body = strip_metadata_block(text);
  const std::size_t skip = text.size() - body.size();
  // Byte offset at which each line of the body begins: "ab\ncd" gives 0 and 3.
  std::vector<std::size_t> line_starts{0};
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\n') line_starts.push_back(i + 1);
  }
  // cmark's lines and columns are 1-based; the column of a block's end is its last byte.
  const auto offset = [&](int line, int column) -> std::size_t {
    if (line < 1) return 0;
    const auto index = static_cast<std::size_t>(line - 1);
    if (index >= line_starts.size()) return body.size();
    const std::size_t line_end = index + 1 < line_starts.size() ? line_starts[index + 1] : body.size();
    return std::min(line_starts[index] + static_cast<std::size_t>(std::max(column, 0)), line_end);
  };
  ensure_extensions_registered();
  ParserPtr parser(cmark_parser_new(kOptions | CMARK_OPT_SOURCEPOS));
  for (const char* name : kExtensions) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
  }
  cmark_parser_feed(parser.get(), body.data(), body.size());
  NodePtr document(cmark_parser_finish(parser.get()));
  std::vector<BlockRange> blocks;
  // Direct children only, so a whole list or quote is one range. Link reference definitions leave
  // no node and thus lie in no range.
  for (cmark_node* node = cmark_node_first_child(document.get()); node != nullptr; node = cmark_node_next(node)) {
    // From the start of the first line: an indented code block cut after its indent would
    // be read as a paragraph.
    const std::size_t start = offset(cmark_node_get_start_line(node), 0);
    std::size_t end = offset(cmark_node_get_end_line(node), cmark_node_get_end_column(node));
    while (end > start && std::string_view(" \t\r\n").find(body[end - 1]) != std::string_view::npos) --end;
    if (end <= start) continue;
    // With "---\nt: x\n---\nHi" the metadata takes 13 bytes, so the block 0 to 2 of the body
    // becomes 13 to 15.
    blocks.push_back(BlockRange{skip + start, skip + end});
  }
  // Footnote definitions are moved behind the text in the tree; ranges go in text order.
  std::sort(blocks.begin(), blocks.end(), [](const BlockRange& a, const BlockRange& b) { return a.start < b.start; });
  return blocks;
}

}  // namespace kelvo_client::syncer
