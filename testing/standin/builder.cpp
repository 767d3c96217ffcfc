/*
 * Turns stored Markdown and HTML sources into a linked site, and turns HTML back into Markdown.
 * build_site() gives the files to a SiteWriter, whose constructor selects sources and folders and
 * whose write() makes the shared header and footer first, then the pages, then the manifest.
 * Markdown is cut into blocks with cmark-gfm and HTML is mapped with Gumbo; both paths record
 * chunks that tie an element id to a range of its source. The way back, html_to_markdown(), is a
 * separate chain of regex rewrites in which the order of steps matters.
 */
#include "standin/builder.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <gumbo.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <vector>

#include "standin/service.h"

namespace kelvo::standin {
namespace {

// CMARK_OPT_UNSAFE lets raw HTML through to the page. render_markdown() depends on it, because it
// puts headings with attributes back as raw HTML blocks, which the renderer would otherwise leave
// out.
constexpr int kMarkdownOptions = CMARK_OPT_DEFAULT | CMARK_OPT_UNSAFE | CMARK_OPT_FOOTNOTES | CMARK_OPT_SMART;
constexpr const char* kMarkdownExtensions[] = {"table", "strikethrough", "tasklist"};

// The utility-class framework's configuration, as the page editor's preview takes it from
// the page's one attribute-less script.
constexpr std::string_view kFrameworkConfig =
    "tailwind.config = {\"theme\":{\"extend\":{\"colors\":{\"brand\":\"#2f6feb\"},"
    "\"fontFamily\":{\"sans\":[\"Inter\",\"system-ui\",\"sans-serif\"]}}}};";

// The rules are scoped to `main`, so the shared header and footer keep the look their own classes
// give them.
constexpr std::string_view kPageStyle =
    "main h1{font-size:2rem;font-weight:700;margin:1.5rem 0 1rem}\n"
    "main h2{font-size:1.5rem;font-weight:600;margin:1.25rem 0 .75rem}\n"
    "main h3{font-size:1.25rem;font-weight:600;margin:1rem 0 .5rem}\n"
    "main p,main ul,main ol,main pre,main blockquote,main table{margin:0 0 1rem}\n"
    "main ul{list-style:disc;padding-left:1.5rem}\n"
    "main ol{list-style:decimal;padding-left:1.5rem}\n"
    "main a{color:#2f6feb;text-decoration:underline}\n"
    "main pre{background:#f4f4f5;padding:1rem;overflow:auto}\n"
    "main blockquote{border-left:4px solid #d4d4d8;padding-left:1rem;color:#52525b}";

// ---- text helpers ----

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    // The lead byte tells the length of the sequence. Continuation bytes, 0xC0 and 0xC1 (which
    // could only start overlong forms) and bytes above 0xF4 give 0 and count as invalid.
    std::size_t length = byte < 0x80                    ? 1
                         : byte >= 0xC2 && byte <= 0xDF ? 2
                         : byte >= 0xE0 && byte <= 0xEF ? 3
                         : byte >= 0xF0 && byte <= 0xF4 ? 4
                                                        : 0;
    // A sequence cut off by the end of the text is invalid; this test also keeps the loop below
    // inside the buffer.
    bool good = length > 0 && i + length <= bytes.size();
    for (std::size_t k = 1; good && k < length; ++k) {
      good = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    }
    if (good && length >= 3) {
      auto second = static_cast<unsigned char>(bytes[i + 1]);
      // Overlong forms, surrogates and values past U+10FFFF.
      if ((byte == 0xE0 && second < 0xA0) || (byte == 0xED && second > 0x9F) || (byte == 0xF0 && second < 0x90) ||
          (byte == 0xF4 && second > 0x8F)) {
        good = false;
      }
    }
    // Only one byte is skipped, so a good character after a broken sequence survives: E2 82
    // followed by "A" gives two replacement characters and then "A".
    if (!good) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(bytes.substr(i, length));
    i += length;
  }
  return out;
}

// UTF-16 code units in the first `byte_offset` bytes of a UTF-8 text.
std::size_t utf16_offset(std::string_view text, std::size_t byte_offset) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < byte_offset && i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    // Continuation bytes add nothing, as their lead byte has already counted for the whole
    // character. A four-byte character needs a surrogate pair and so counts 2: for an "é" followed
    // by an emoji, byte offset 2 gives 1 and byte offset 6 gives 3.
    if ((byte & 0xC0) == 0x80) continue;
    units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

// Escapes as the HTML serialisation does, so a parse and re-serialisation gives the page
// back: "&", "<", ">" in text; "&" and the double quote in attribute values.
std::string escape(std::string_view text, bool attribute) {
  // The text a"b<c becomes a"b&lt;c between tags and a&quot;b<c inside an attribute.
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '"' && attribute) {
      out += "&quot;";
    } else if (c == '<' && !attribute) {
      out += "&lt;";
    } else if (c == '>' && !attribute) {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

std::string escape_text(std::string_view text) { return escape(text, false); }
std::string escape_attribute(std::string_view text) { return escape(text, true); }

// Dropping the carriage return lets lines with Windows endings match "---" exactly. Blanks in
// front stay, so an indented marker doesn't match.
std::string_view trim_end(std::string_view text) {
  auto last = text.find_last_not_of(" \t\r");
  return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// Takes the first line (without its "\n") off `rest`.
std::string_view take_line(std::string_view& rest) {
  // Without a newline the whole rest is the line and `rest` becomes empty, which ends the callers'
  // loops. A final newline doesn't produce an extra empty line: "a\n" gives just "a".
  auto newline = rest.find('\n');
  std::string_view line = rest.substr(0, newline);
  rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
  return line;
}

struct Metadata {
  // Stays 0 when there is no block, so callers can skip this many bytes without asking first.
  std::size_t length = 0;  // bytes of the block, closing line included
  std::optional<std::string> title;
};

// A leading "---" block (first inner line not blank; closed by "---" or "...") or "+++"
// block (closed by "+++"); none without its closing line.
Metadata metadata_block(std::string_view text) {
  std::string_view rest = text;
  std::string_view first = trim_end(take_line(rest));
  if (first != "---" && first != "+++") return {};
  bool yaml = first == "---";
  // In Markdown a "---" with a blank line after it is a horizontal rule, so it mustn't swallow the
  // text up to the next one. "+++" has no such meaning and isn't tested.
  if (yaml && (rest.empty() || is_blank(rest.substr(0, rest.find('\n'))))) return {};
  Metadata found;
  while (!rest.empty()) {
    std::string_view line = trim_end(take_line(rest));
    if (line == first || (yaml && line == "...")) {
      // What has been taken off `rest` is the length. For "---\ntitle: A\n---\nHi" that is 19 - 2
      // = 17 bytes, and the body starts at "Hi".
      found.length = text.size() - rest.size();
      return found;
    }
    // Both spellings are accepted in either kind of block. The key must start the line, and the
    // first title that isn't empty wins.
    for (std::string_view key : {"title:", "title ="}) {
      if (!found.title && line.starts_with(key)) {
        std::string value = trim(line.substr(key.size()));
        // One pair of matching quotes is removed. The size test keeps a lone quote character from
        // being taken for both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
          value = value.substr(1, value.size() - 2);
        }
        if (!value.empty()) found.title = value;
      }
    }
  }
  // The closing line never came, so a title found on the way is dropped and the text counts as
  // body from its first byte.
  return {};
}

// ---- Markdown ----

struct ParserFree {
  void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
struct NodeFree {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct IterFree {
  void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};
struct TextFree {
  // Rendered text comes from cmark's allocator and has to go back to the same one, not to delete.
  void operator()(char* text) const { cmark_get_default_mem_allocator()->free(text); }
};

// The parser is kept next to the document because render_markdown() takes the list of extensions
// from it. Members are destroyed in reverse order, so the document goes before its parser.
struct ParsedMarkdown {
  std::unique_ptr<cmark_parser, ParserFree> parser;
  std::unique_ptr<cmark_node, NodeFree> document;
};

ParsedMarkdown parse_markdown(std::string_view text, int extra_options) {
  static std::once_flag registered;
  // The extensions are registered once for the whole process; call_once makes other threads wait
  // until that is done.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  ParsedMarkdown parsed;
  parsed.parser.reset(cmark_parser_new(kMarkdownOptions | extra_options));
  for (const char* name : kMarkdownExtensions) {
    // A name that isn't registered is passed over, and its syntax is then read as plain Markdown.
    if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parsed.parser.get(), extension);
    }
  }
  cmark_parser_feed(parsed.parser.get(), text.data(), text.size());
  parsed.document.reset(cmark_parser_finish(parsed.parser.get()));
  return parsed;
}

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
// Digits, "-" and "." may follow in an attribute name but not begin it.
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// The attributes of a trailing "{#id .class key=value}" of a heading's text, written as they
// go into the start tag, and the text without them; none when the braces hold anything else.
std::optional<std::pair<std::string, std::string>> heading_attributes(std::string_view literal) {
  std::string_view text = trim_end(literal);
  if (text.empty() || text.back() != '}') return std::nullopt;
  // "Intro {#top .big k=v}" gives the text "Intro" and the attributes ` id="top" class="big"
  // k="v"`. The leading blank of the attributes lets them go straight behind the tag name.
  auto open = text.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view inside = text.substr(open + 1, text.size() - open - 2);
  std::optional<std::string> id;
  std::vector<std::string> classes;
  std::string others;
  bool any = false;
  while (true) {
    auto start = inside.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    inside.remove_prefix(start);
    // Tokens end at a blank, with no regard for quotes. A value such as "a b" therefore splits in
    // two, and the second half, having no "=", makes the whole group plain text.
    std::string_view token = inside.substr(0, inside.find_first_of(" \t"));
    inside.remove_prefix(token.size());
    any = true;
    // A later id replaces an earlier one, while classes add up. A lone "#" or "." falls through to
    // the key test and is refused there.
    if (token.size() > 1 && token[0] == '#') {
      id = std::string(token.substr(1));
      continue;
    }
    if (token.size() > 1 && token[0] == '.') {
      classes.emplace_back(token.substr(1));
      continue;
    }
    auto equals = token.find('=');
    if (equals == std::string_view::npos || equals == 0 || !is_name_start(token[0])) {
      return std::nullopt;
    }
    std::string_view key = token.substr(0, equals);
    // The key goes into the tag unescaped, so its characters are checked here; the value is
    // escaped instead.
    if (!std::ranges::all_of(key, is_name_char)) return std::nullopt;
    std::string_view value = token.substr(equals + 1);
    if (key == "id") {
      id = std::string(value);
    } else if (key == "class") {
      classes.emplace_back(value);
    } else {
      others += " " + std::string(key) + "=\"" + escape_attribute(value) + "\"";
    }
  }
  // Empty braces hold no attribute, so they stay in the heading as text.
  if (!any) return std::nullopt;
  std::string attributes;
  if (id) attributes += " id=\"" + escape_attribute(*id) + "\"";
  if (!classes.empty()) {
    std::string joined;
    for (const auto& name : classes) joined += (joined.empty() ? "" : " ") + name;
    attributes += " class=\"" + escape_attribute(joined) + "\"";
  }
  attributes += others;
  return std::make_pair(std::string(trim_end(text.substr(0, open))), attributes);
}

// ---- chunks of a Markdown source ----

struct Block {
  std::size_t start = 0;  // bytes into the source
  std::size_t end = 0;
};

// The top-level blocks of a Markdown text after its metadata block, as byte ranges of the
// whole text: from the start of the block's first line, without trailing blank space.
std::vector<Block> markdown_blocks(std::string_view text) {
  // Positions from the parser count from the end of the metadata block. `skip` is added back at
  // the end to give offsets into the whole text.
  std::size_t skip = metadata_block(text).length;
  std::string_view body = text.substr(skip);
  std::vector<std::size_t> line_starts{0};
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\n') line_starts.push_back(i + 1);
  }
  auto offset = [&](int line, int column) -> std::size_t {
    if (line < 1) return 0;
    auto index = static_cast<std::size_t>(line - 1);
    if (index >= line_starts.size()) return body.size();
    std::size_t line_end = index + 1 < line_starts.size() ? line_starts[index + 1] : body.size();
    // Capped at the start of the next line, so a column beyond the line can't reach into the
    // following block.
    return std::min(line_starts[index] + static_cast<std::size_t>(std::max(column, 0)), line_end);
  };
  ParsedMarkdown parsed = parse_markdown(body, CMARK_OPT_SOURCEPOS);
  std::vector<Block> blocks;
  for (cmark_node* node = cmark_node_first_child(parsed.document.get()); node != nullptr;
       node = cmark_node_next(node)) {
    // From the start of the block's first line: a top-level block has only blanks before
    // it there, and an indented code block cut after them would render as a paragraph.
    std::size_t start = offset(cmark_node_get_start_line(node), 0);
    std::size_t end = offset(cmark_node_get_end_line(node), cmark_node_get_end_column(node));
    // Trailing blanks and line ends are cut from the range, so an edit of the block leaves the
    // space between blocks alone.
    while (end > start && std::string_view(" \t\r\n").find(body[end - 1]) != std::string_view::npos) {
      --end;
    }
    // Ranges with nothing in them are dropped before chunks_of() numbers the blocks, so they use
    // up no index.
    if (end <= start) continue;
    blocks.push_back({skip + start, skip + end});
  }
  return blocks;
}

// ---- HTML sources ----

struct MappedElement {
  // For "<p>Hi</p>" at offset 0 this is 2, with the inner range from 3 to 5. mapped_html() inserts
  // attributes at `tag_end`; the inner range is what the chunk covers.
  std::size_t tag_end = 0;  // offset of the start tag's ">"
  std::size_t inner_start = 0;
  std::size_t inner_end = 0;
  std::optional<std::string> id;
};

struct GumboFree {
  void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};

// The elements directly inside the body that the source wrote with both tags.
std::vector<MappedElement> body_elements(const std::string& html) {
  // Gumbo's tree points into `html` and is freed on return, so the results hold offsets and a copy
  // of the id, not pointers.
  std::unique_ptr<GumboOutput, GumboFree> output(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()));
  std::vector<MappedElement> found;
  const GumboNode* body = nullptr;
  const GumboVector& top = output->root->v.element.children;
  for (unsigned i = 0; i < top.length; ++i) {
    auto* node = static_cast<const GumboNode*>(top.data[i]);
    if (node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_BODY) body = node;
  }
  if (body == nullptr) return found;
  const GumboVector& children = body->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) {
    auto* node = static_cast<const GumboNode*>(children.data[i]);
    if (node->type != GUMBO_NODE_ELEMENT) continue;
    const GumboElement& element = node->v.element;
    // HTML parsing adds elements the source never wrote and closes some by itself. Without both
    // tags in the text there is nowhere to put attributes, or no definite end of the content.
    if (element.original_tag.length < 2 || element.original_end_tag.length == 0) continue;
    std::size_t tag_start = element.start_pos.offset;
    std::size_t tag_end = tag_start + element.original_tag.length - 1;
    // The computed position has to be a real ">", because attributes are inserted right before it.
    // Tags written as "/>" are left out, since the insertion would land behind their slash.
    if (tag_end >= html.size() || html[tag_end] != '>' || html[tag_end - 1] == '/') continue;
    MappedElement mapped{tag_end, tag_end + 1, element.end_pos.offset, std::nullopt};
    // Ranges that run backwards or past the text are dropped, which the slicing in mapped_html()
    // relies on.
    if (mapped.inner_end < mapped.inner_start || mapped.inner_end > html.size()) continue;
    if (const GumboAttribute* id = gumbo_get_attribute(&element.attributes, "id")) {
      mapped.id = id->value;
    }
    found.push_back(std::move(mapped));
  }
  return found;
}

// ---- the site ----

struct Source {
  std::string key;   // "docs/intro.md": the service path without its leading "/"
  std::string text;  // the stored bytes
  bool markdown = false;
};

// "docs/a/x.md" gives "docs/a" and "x.md" gives the empty string, which stands for the root.
// Applying it again and again climbs to the root.
std::string folder_of(std::string_view key) {
  auto slash = key.rfind('/');
  return slash == std::string_view::npos ? std::string{} : std::string(key.substr(0, slash));
}

std::string name_of(std::string_view key) {
  auto slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

std::string stem_of(std::string_view key) {
  std::string name = name_of(key);
  // "a.b.md" gives "a.b", and a name whose only dot leads it is kept whole.
  auto dot = name.rfind('.');
  return dot == 0 || dot == std::string::npos ? name : name.substr(0, dot);
}

// The text after the name's last ".", in any case; a name whose only "." leads it has none.
bool has_extension(std::string_view key, std::initializer_list<std::string_view> extensions) {
  auto slash = key.rfind('/');
  std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  auto dot = key.rfind('.');
  // The dot is searched for in the whole key, so one in a folder name must be ruled out: in
  // "v1.2/readme" the dot is at 2 but the name starts at 5.
  if (dot == std::string_view::npos || dot <= name_start) return false;
  std::string extension = lower(key.substr(dot + 1));
  return std::ranges::find(extensions, extension) != extensions.end();
}

std::string page_path_of_folder(const std::string& folder) {
  return folder.empty() ? "index.html" : folder + "/index.html";
}

// The id follows from the key and the position alone, so building the same sources again gives the
// same ids. A block inserted earlier in the file shifts the ids after it.
std::string element_id(std::string_view key, std::size_t index) {
  return "s-" + sha256_hex(key).substr(0, 8) + "-" + std::to_string(index);
}

// Lower-cased service paths ("/a/b.md") of the files the tree lists, and the folders whose
// list was cut (all their stored files count).
void listed_files(const Json& node, std::set<std::string>& files, std::set<std::string>& cut) {
  if (!node.is_object()) return;
  std::string path = lower(text_field(node, "path").value_or("/"));
  // Ends in a slash in both cases, so names can be appended directly: path "/Docs" with file
  // "A.md" gives "/docs/a.md". The SiteWriter constructor builds its folder keys in the same form.
  std::string prefix = path == "/" ? "/" : path + "/";
  if (auto it = node.find("files"); it != node.end() && it->is_array()) {
    for (const Json& name : *it) {
      if (name.is_string()) files.insert(prefix + lower(name.get<std::string>()));
    }
  }
  // contains() has to come first, since reading a missing key of a const JSON value isn't allowed.
  if (node.contains("file_count") && !node["file_count"].is_null()) cut.insert(prefix);
  if (auto it = node.find("children"); it != node.end() && it->is_object()) {
    for (const auto& [_, child] : it->items()) listed_files(child, files, cut);
  }
}

class SiteWriter {
 public:
  SiteWriter(const std::map<std::string, StoredFile>& files, const Json& root, const BuildIdentity& identity)
      : identity_(identity) {
    std::set<std::string> listed;
    std::set<std::string> cut;
    listed_files(root, listed, cut);
    for (const auto& [path, file] : files) {
      if (!path.starts_with('/')) continue;
      std::string key = path.substr(1);
      bool markdown = has_extension(key, {"md"});
      if (!markdown && !has_extension(key, {"html", "htm"})) continue;
      std::string folder_key = "/" + lower(folder_of(key));
      // Gives "/" for the root and "/docs/" for a folder, to match the prefixes that
      // listed_files() stored.
      folder_key = folder_key == "/" ? "/" : folder_key + "/";
      // A stored file that the tree doesn't list stays off the site, unless its folder's list was
      // cut.
      if (!listed.contains(lower(path)) && !cut.contains(folder_key)) continue;
      sources_.push_back({key, file.bytes, markdown});
    }
    // The root is there even without sources, so a build has at least the home page.
    folders_.insert("");
    for (const Source& source : sources_) {
      // Parent folders are added too, although they may hold no source themselves: "a/b/c.md" adds
      // "a/b" and "a". Otherwise no page would link down to "a/b".
      for (std::string folder = folder_of(source.key); !folder.empty(); folder = folder_of(folder)) {
        folders_.insert(folder);
      }
    }
  }

  SiteBuild write() {
    SiteBuild site;
    // Both parts have to be ready before the first page() call, which pastes them into the page.
    header_ = header();
    footer_ = footer();
    site.components["components/header.html"] = document(header_);
    site.components["components/footer.html"] = document(footer_);
    site.plimb_config = "header: components/header.html\nfooter: components/footer.html\n";
    for (const Source& source : sources_) {
      if (source.markdown) {
        // A Markdown source is published under its own path with the ending changed, as
        // "docs/intro.md" at "docs/intro.html".
        std::string path = source.key.substr(0, source.key.rfind('.')) + ".html";
        site.html_pages[path] = document(page(title_of(source), chunks_of(source)));
      } else {
        // An HTML source is already a full document, so it goes out without the page frame, header
        // or footer.
        site.html_pages[source.key] = document(mapped_html(source));
      }
    }
    for (const std::string& folder : folders_) {
      // Folder pages run an index source through the same steps a second time. The ids come out
      // the same, so the chunks are rewritten and not doubled.
      site.site_pages[page_path_of_folder(folder)] = document(folder_page(folder));
    }
    site.manifest = Json::object();
    site.manifest["version"] = identity_.version;
    site.manifest["buildId"] = identity_.build_id;
    site.manifest["builtAt"] = identity_.built_at;
    site.manifest["chunks"] = Json::object();
    // The chunks are moved out, so write() is good for one call on a SiteWriter. This has to
    // follow the page loops, which fill the map.
    for (auto& [id, chunk] : chunks_) site.manifest["chunks"][id] = std::move(chunk);
    return site;
  }

 private:
  StoredDocument document(std::string content) const { return {std::move(content), identity_.modified_at}; }

  static std::string folder_title(const std::string& folder) { return folder.empty() ? "Home" : name_of(folder); }

  static std::string title_of(const Source& source) {
    return metadata_block(source.text).title.value_or(stem_of(source.key));
  }

  std::string header() const {
    std::string html =
        "<header id=\"site-header\" class=\"border-b border-slate-200\">"
        "<nav id=\"site-nav\" class=\"mx-auto flex max-w-3xl gap-4 px-6 py-4\">"
        "<a id=\"site-nav-0\" href=\"/index.html\">Home</a>";
    std::size_t index = 1;
    for (const std::string& folder : folders_) {
      // The root already has its Home link, and nested folders are reached through the page of
      // their parent, so the navigation shows top-level folders only.
      if (folder.empty() || folder.find('/') != std::string::npos) continue;
      html += "<a id=\"site-nav-" + std::to_string(index++) + "\" href=\"/" +
              escape_attribute(page_path_of_folder(folder)) + "\">" + escape_text(folder) + "</a>";
    }
    return html + "</nav></header>";
  }

  static std::string footer() {
    return "<footer id=\"site-footer\" class=\"border-t border-slate-200\">"
           "<p id=\"site-footer-text\" class=\"mx-auto max-w-3xl px-6 py-4 text-sm "
           "text-slate-500\">Built with Kelvo</p></footer>";
  }

  // `title` is plain text and is escaped here, whereas `content` must be finished HTML and goes in
  // unchanged.
  std::string page(const std::string& title, const std::string& content) const {
    std::string html = "<!DOCTYPE html><html lang=\"en\"><head>\n<meta charset=\"utf-8\">\n";
    html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    html += "<title>" + escape_text(valid_utf8(title)) + "</title>\n";
    html += "<script>\n" + std::string(kFrameworkConfig) + "\n</script>\n";
    html += "<style>\n" + std::string(kPageStyle) + "\n</style>\n";
    html += "</head>\n<body class=\"bg-white font-sans text-slate-900 antialiased\">\n";
    html += header_ + "\n";
    html += "<main id=\"page-main\" class=\"mx-auto max-w-3xl px-6 py-10\">\n" + content;
    html += "</main>\n" + footer_ + "\n</body></html>";
    return html;
  }

  // The wrapped, rendered blocks of a Markdown source; records their chunks.
  std::string chunks_of(const Source& source) {
    std::string html;
    std::vector<Block> blocks = markdown_blocks(source.text);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const Block& block = blocks[i];
      // The index counts the blocks that markdown_blocks() returned, and the same id links the
      // wrapper element to its manifest entry.
      std::string id = element_id(source.key, i);
      std::string content = source.text.substr(block.start, block.end - block.start);
      // The attributes count UTF-16 units, as browser strings do, while the manifest keeps bytes.
      // With "é\n\n# A" the heading starts at byte 4, but its start attribute says 3.
      html += "<div id=\"" + id + "\" data-source-file=\"" + escape_attribute(source.key) + "\" data-source-start=\"" +
              std::to_string(utf16_offset(source.text, block.start)) + "\" data-source-end=\"" +
              std::to_string(utf16_offset(source.text, block.end)) + "\">" + render_markdown(valid_utf8(content)) +
              "</div>\n";
      record_chunk(id, source.key, block.start, block.end, content);
    }
    return html;
  }

  void record_chunk(const std::string& id, const std::string& file, std::size_t start, std::size_t end,
                    std::string_view content) {
    Json chunk = Json::object();
    chunk["file"] = file;
    chunk["start"] = start;
    chunk["end"] = end;
    // JSON text has to be UTF-8, so broken bytes are replaced in the content; the range passed in
    // isn't adjusted.
    chunk["content"] = valid_utf8(content);
    chunks_[id] = std::move(chunk);
  }

  // An HTML source as written, its body's top elements given ids and their source ranges.
  std::string mapped_html(const Source& source) {
    // Replacing bad bytes can change the length. From here on parsing, copying and slicing all
    // have to use `text`, because the element offsets refer to it.
    std::string text = valid_utf8(source.text);
    std::string out;
    std::size_t copied = 0;
    std::vector<MappedElement> elements = body_elements(text);
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const MappedElement& element = elements[i];
      // An id written in the source is kept and also names the chunk; a derived one is added to
      // the tag only when there was none.
      std::string id = element.id.value_or(element_id(source.key, i));
      // Copies up to the ">" but not the sign itself, so the new attributes land inside the start
      // tag. The next copy begins with that ">".
      out.append(text, copied, element.tag_end - copied);
      if (!element.id) out += " id=\"" + escape_attribute(id) + "\"";
      out += " data-source-file=\"" + escape_attribute(source.key) + "\" data-source-start=\"" +
             std::to_string(utf16_offset(text, element.inner_start)) + "\" data-source-end=\"" +
             std::to_string(utf16_offset(text, element.inner_end)) + "\"";
      copied = element.tag_end;
      record_chunk(id, source.key, element.inner_start, element.inner_end,
                   std::string_view(text).substr(element.inner_start, element.inner_end - element.inner_start));
    }
    // Adds what follows the last mapped tag, or the whole text if no element was mapped.
    out.append(text, copied);
    return out;
  }

  // The content of an HTML source's body, its top elements mapped; the whole text when it has
  // no body.
  std::string mapped_body(const Source& source) {
    std::string html = mapped_html(source);
    // Tags are searched for without regard to case, and the positions are then used on `html`, so
    // the lower-cased copy must have the same length.
    std::string folded = lower(html);
    auto open = folded.find("<body");
    auto open_end = open == std::string::npos ? std::string::npos : folded.find('>', open);
    // The last closing tag counts, so an earlier "</body>" inside the content doesn't cut it
    // short.
    auto close = open_end == std::string::npos ? std::string::npos : folded.rfind("</body>");
    if (close == std::string::npos || close < open_end) return html;
    return html.substr(open_end + 1, close - open_end - 1);
  }

  std::string folder_page(const std::string& folder) {
    std::string content;
    const Source* index = nullptr;
    // A folder without an index.md shows its index.html source, when it has one.
    const Source* html_index = nullptr;
    std::vector<std::pair<std::string, std::string>> links;  // href, text
    for (const Source& source : sources_) {
      // Sources in subfolders are left to the pages of those folders.
      if (folder_of(source.key) != folder) continue;
      // An index.md becomes the content of this page and so gets no link to itself.
      if (source.markdown && lower(name_of(source.key)) == "index.md") {
        index = &source;
        continue;
      }
      // The file is linked like any other for now, because an index.md may still turn up later and
      // take its place as the content.
      if (!source.markdown && lower(name_of(source.key)) == "index.html") html_index = &source;
      std::string href = source.markdown ? source.key.substr(0, source.key.rfind('.')) + ".html" : source.key;
      links.emplace_back("/" + href, source.markdown ? title_of(source) : name_of(source.key));
    }
    // Only when the HTML index is shown here is its link taken out. Next to an index.md it stays
    // in the list.
    if (index == nullptr && html_index != nullptr) {
      std::erase_if(links, [&](const auto& link) { return link.first == "/" + html_index->key; });
    }
    for (const std::string& sub : folders_) {
      if (!sub.empty() && folder_of(sub) == folder) {
        links.emplace_back("/" + page_path_of_folder(sub), name_of(sub));
      }
    }
    std::string title = folder_title(folder);
    if (index != nullptr) {
      // A title from the metadata wins over the folder's name. A page built from an HTML index
      // keeps the folder's name.
      title = metadata_block(index->text).title.value_or(title);
      content += chunks_of(*index);
    } else if (html_index != nullptr) {
      // Only the inside of the body is taken, since page() adds the document frame around it.
      content += mapped_body(*html_index);
    } else {
      // Without an index source the page would have no heading, so the title stands in.
      content += "<h1 id=\"page-title\" class=\"text-3xl font-bold\">" + escape_text(valid_utf8(title)) + "</h1>\n";
    }
    if (!links.empty()) {
      content += "<ul id=\"page-list\" class=\"mt-8 space-y-2\">";
      for (std::size_t i = 0; i < links.size(); ++i) {
        content += "<li id=\"page-list-" + std::to_string(i) + "\"><a href=\"" +
                   escape_attribute(valid_utf8(links[i].first)) + "\">" + escape_text(valid_utf8(links[i].second)) +
                   "</a></li>";
      }
      content += "</ul>\n";
    }
    return page(title, content);
  }

  BuildIdentity identity_;
  std::vector<Source> sources_;  // by key, as the stored files are ordered
  // Holds "" for the root; the set's sorting also gives the order of the links in the navigation.
  std::set<std::string> folders_;
  std::map<std::string, Json> chunks_;
  // Empty until write() fills it, and page() reads it from then on.
  std::string header_;
  std::string footer_;
};

// ---- HTML back to Markdown ----

std::string decode_entities(std::string text) {
  // "&amp;" has to come last: "&amp;lt;" then ends as "&lt;", where an earlier turn would have
  // made it "<".
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&#039;", "'"}, {"&nbsp;", " "}, {"&amp;", "&"}};
  for (const auto& [entity, character] : kEntities) {
    std::string::size_type at = 0;
    while ((at = text.find(entity, at)) != std::string::npos) {
      text.replace(at, std::string_view(entity).size(), character);
      // Moves past the inserted character so that it isn't read again: "&amp;amp;" becomes "&amp;"
      // and not "&".
      at += std::string_view(character).size();
    }
  }
  return text;
}

std::string replace_all(const std::string& text, const std::string& pattern, const std::string& replacement) {
  // In `replacement`, "$1" and the like stand for the groups of the pattern, and matching ignores
  // case.
  return std::regex_replace(text, std::regex(pattern, std::regex::icase), replacement);
}

// Applies `make` to every match of `pattern`, left to right.
template <typename Make>
std::string rewrite(const std::string& text, const std::string& pattern, Make make) {
  // Unlike in replace_all(), what `make` returns goes in literally, so a "$" in the page's text
  // has no special meaning.
  std::regex expression(pattern, std::regex::icase);
  std::string out;
  std::size_t copied = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), expression); it != std::sregex_iterator(); ++it) {
    out.append(text, copied, static_cast<std::size_t>(it->position()) - copied);
    out += make(*it);
    copied = static_cast<std::size_t>(it->position() + it->length());
  }
  out.append(text, copied);
  return out;
}

}  // namespace

std::string render_markdown(std::string_view markdown) {
  if (is_blank(markdown)) return {};
  // The metadata block is cut off before parsing, or its lines would show up as content.
  ParsedMarkdown parsed = parse_markdown(markdown.substr(metadata_block(markdown).length), 0);
  // Smart punctuation and special characters can split text into several nodes. Joining them puts
  // a heading's trailing braces into one literal, which the last-child test below depends on.
  cmark_consolidate_text_nodes(parsed.document.get());

  // The renderer cannot write attributes on a heading: a heading that has them is rendered
  // alone, its start tag given the attributes, and put back as a raw HTML block. Searching
  // the whole page for "<hN>" instead would also find headings written as raw HTML.
  std::vector<std::pair<cmark_node*, std::string>> attributed;
  {
    std::unique_ptr<cmark_iter, IterFree> iter(cmark_iter_new(parsed.document.get()));
    // Headings are collected during the walk and replaced afterwards, since swapping nodes under a
    // running iterator could leave it on a freed one.
    for (cmark_event_type event; (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
      cmark_node* node = cmark_iter_get_node(iter.get());
      if (event != CMARK_EVENT_ENTER || cmark_node_get_type(node) != CMARK_NODE_HEADING) continue;
      cmark_node* last = cmark_node_last_child(node);
      // Attributes can only end a heading's plain text; one that ends in code or a link is left
      // alone.
      if (last == nullptr || cmark_node_get_type(last) != CMARK_NODE_TEXT) continue;
      const char* literal = cmark_node_get_literal(last);
      if (auto attributes = heading_attributes(literal == nullptr ? "" : literal)) {
        // The braces leave the document here, so they don't show even if the replacement below is
        // skipped.
        cmark_node_set_literal(last, attributes->first.c_str());
        attributed.emplace_back(node, std::move(attributes->second));
      }
    }
  }
  cmark_llist* extensions = cmark_parser_get_syntax_extensions(parsed.parser.get());
  for (auto& [heading, attributes] : attributed) {
    std::unique_ptr<char, TextFree> alone(cmark_render_html(heading, kMarkdownOptions, extensions));
    std::string tag = alone ? std::string(alone.get()) : std::string{};
    // "<hN>" opens what a heading renders to.
    if (tag.size() < 4 || !tag.starts_with("<h")) continue;
    // Position 3 is right behind "<h1", so "<h1>Intro</h1>" becomes `<h1 id="top">Intro</h1>`.
    tag.insert(3, attributes);
    std::unique_ptr<cmark_node, NodeFree> block(cmark_node_new(CMARK_NODE_HTML_BLOCK));
    cmark_node_set_literal(block.get(), tag.c_str());
    // On 0 the heading stays in the document and `block` frees the unused node.
    if (cmark_node_replace(heading, block.get()) == 0) continue;
    block.release();  // in the document now
    // The replacement only unlinks the old heading, and the document no longer owns it, so it has
    // to be freed here.
    cmark_node_free(heading);
  }
  // The extensions are passed again because tables and strikethrough are drawn by them and not by
  // the core renderer.
  std::unique_ptr<char, TextFree> rendered(cmark_render_html(parsed.document.get(), kMarkdownOptions, extensions));
  return rendered ? std::string(rendered.get()) : std::string{};
}

std::string html_to_markdown(std::string_view html) {
  std::string text(html);
  text = replace_all(text, "\r\n", "\n");
  // Goes early and takes the content along. The general tag removal near the end would leave
  // scripts and styles behind as text.
  text = replace_all(text, R"re(<(script|style)[^>]*>[\s\S]*?</\1>)re", "");
  for (int level = 1; level <= 6; ++level) {
    std::string n = std::to_string(level);
    // "[\s\S]" is used because "." stops at line ends. The blank lines around the result separate
    // it from its neighbours; extra ones are folded at the end.
    text = rewrite(text, "<h" + n + R"re((\s[^>]*)?>([\s\S]*?)</h)re" + n + ">", [level](const std::smatch& m) {
      return "\n\n" + std::string(static_cast<std::size_t>(level), '#') + " " + trim(m[2].str()) + "\n\n";
    });
  }
  // Has to run before the inline code step, which would put single backticks inside the block.
  text = rewrite(text, R"re(<pre[^>]*>\s*<code[^>]*>([\s\S]*?)</code>\s*</pre>)re",
                 [](const std::smatch& m) { return "\n\n```\n" + m[1].str() + "```\n\n"; });
  text = replace_all(text, R"re(<code[^>]*>([\s\S]*?)</code>)re", "`$1`");
  // A tag name must be followed by a blank or ">", so "b" doesn't catch "<br>", nor "i" an "<img>"
  // or "s" a "<span>" in the lines below.
  text = replace_all(text, R"re(<(strong|b)(\s[^>]*)?>([\s\S]*?)</\1>)re", "**$3**");
  text = replace_all(text, R"re(<(em|i)(\s[^>]*)?>([\s\S]*?)</\1>)re", "*$3*");
  text = replace_all(text, R"re(<(del|s)(\s[^>]*)?>([\s\S]*?)</\1>)re", "~~$3~~");
  // Only a double-quoted href is recognised. Other links lose their tags in the general removal
  // and keep their text.
  text = replace_all(text, R"re(<a\s[^>]*href="([^"]*)"[^>]*>([\s\S]*?)</a>)re", "[$2]($1)");
  text = replace_all(text, R"re(<img\s[^>]*src="([^"]*)"[^>]*alt="([^"]*)"[^>]*>)re", "![$2]($1)");
  text = replace_all(text, R"re(<img\s[^>]*alt="([^"]*)"[^>]*src="([^"]*)"[^>]*>)re", "![$1]($2)");
  // Has to follow the two patterns with alt text, because it matches those images too and would
  // drop the text.
  text = replace_all(text, R"re(<img\s[^>]*src="([^"]*)"[^>]*>)re", "![]($1)");
  text = rewrite(text, R"re(<blockquote[^>]*>([\s\S]*?)</blockquote>)re", [](const std::smatch& m) {
    // Line breaks are turned into new lines first, so that the loop below can mark each part:
    // "a<br>b" becomes "> a\" and "> b".
    std::string inner = replace_all(m[1].str(), R"re(<br[^>]*>\n?)re", "\\\n");
    inner = trim(replace_all(inner, R"re(</?p[^>]*>)re", "\n"));
    std::string quoted;
    std::string_view rest = inner;
    while (!rest.empty()) {
      std::string line = trim(take_line(rest));
      if (!line.empty()) quoted += "> " + line + "\n";
    }
    return "\n\n" + quoted + "\n";
  });
  text = rewrite(text, R"re(<(ul|ol)[^>]*>([\s\S]*?)</\1>)re", [](const std::smatch& m) {
    bool ordered = lower(m[1].str()) == "ol";
    // Starts over for each list, so "<ol><li>a</li><li>b</li></ol>" gives "1. a" and "2. b".
    std::size_t number = 0;
    std::string items = rewrite(m[2].str(), R"re(<li[^>]*>([\s\S]*?)</li>)re", [&](const std::smatch& item) {
      std::string body = trim(replace_all(item[1].str(), R"re(</?p[^>]*>)re", ""));
      return (ordered ? std::to_string(++number) + ". " : "- ") + body + "\n";
    });
    return "\n\n" + trim(items) + "\n\n";
  });
  text = replace_all(text, R"re(<hr[^>]*>)re", "\n\n---\n\n");
  // A backslash at the end of a line is a hard break in Markdown. A newline after the tag is taken
  // along so that it doesn't add a blank line.
  text = replace_all(text, R"re(<br[^>]*>\n?)re", "\\\n");
  text = rewrite(text, R"re(<p(\s[^>]*)?>([\s\S]*?)</p>)re",
                 [](const std::smatch& m) { return "\n\n" + trim(m[2].str()) + "\n\n"; });
  // Runs before the entities are decoded: text written as "&lt;b&gt;" would otherwise become a tag
  // and vanish here.
  text = replace_all(text, R"re(<[^>]+>)re", "");
  text = decode_entities(text);
  // The block steps each added their own blank lines; more than one in a row is reduced to one.
  text = replace_all(text, R"re(\n{3,})re", "\n\n");
  return trim(text);
}

SiteBuild build_site(const std::map<std::string, StoredFile>& files, const Json& root, const BuildIdentity& identity) {
  return SiteWriter(files, root, identity).write();
}

}  // namespace kelvo::standin
