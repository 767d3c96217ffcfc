/*
 * Turns HTML text into an owned tree of nodes and writes such a tree back as text, with lookups by
 * id or by name in between. Parsing copies gumbo's output node by node, so the result points
 * neither into the source text nor into gumbo's memory. Nodes are attached through append_child,
 * whose parent link the serializer later reads to choose between raw and escaped text. Lookups
 * hand out pointers to nodes the tree still owns, so a caller can edit them in place before
 * writing.
 */
#include "syncer/html.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace kelvo_client::syncer::html {
namespace {

// Gumbo's output must be destroyed with the options it was parsed with. Only a pointer to them is
// kept, so the options have to outlive the output.
struct OutputFree {
  const GumboOptions* options;
  void operator()(GumboOutput* out) const { gumbo_destroy_output(options, out); }
};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, so bytes from 0x80 up go through
  // unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Tries three sources in turn: gumbo's table of SVG spellings, its name for a known tag, and last
// the lower-cased source text, so a custom element written My-Box is named my-box.
std::string element_name(const GumboElement& el) {
  GumboStringPiece original = el.original_tag;
  // Cuts the local copy of the source tag down to its bare name. Elements the parser supplied
  // itself have no source text, hence the length tests.
  if (original.length != 0) gumbo_tag_from_original_text(&original);
  // SVG keeps the mixed case of its own names (foreignObject, clipPath).
  if (el.tag_namespace == GUMBO_NAMESPACE_SVG && original.length != 0) {
    if (const char* svg = gumbo_normalize_svg_tagname(&original)) return svg;
  }
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  return ascii_lower(std::string_view(original.data, original.length));
}

ElementNamespace element_namespace(GumboNamespaceEnum ns) {
  switch (ns) {
    case GUMBO_NAMESPACE_HTML: return ElementNamespace::Html;
    case GUMBO_NAMESPACE_SVG: return ElementNamespace::Svg;
    case GUMBO_NAMESPACE_MATHML: return ElementNamespace::MathMl;
  }
  return ElementNamespace::Html;
}

AttributeNamespace attribute_namespace(GumboAttributeNamespaceEnum ns) {
  switch (ns) {
    case GUMBO_ATTR_NAMESPACE_NONE: return AttributeNamespace::None;
    case GUMBO_ATTR_NAMESPACE_XLINK: return AttributeNamespace::XLink;
    case GUMBO_ATTR_NAMESPACE_XML: return AttributeNamespace::Xml;
    case GUMBO_ATTR_NAMESPACE_XMLNS: return AttributeNamespace::Xmlns;
  }
  return AttributeNamespace::None;
}

// Copies one node without its children, which parse_document adds later. CDATA and whitespace
// become plain Text nodes; null means there is nothing to copy and the caller skips the node.
std::unique_ptr<Node> convert_shallow(const GumboNode& g) {
  switch (g.type) {
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
      auto n = std::make_unique<Node>(NodeKind::Element);
      const GumboElement& el = g.v.element;
      n->ns = element_namespace(el.tag_namespace);
      n->name = element_name(el);
      n->attributes.reserve(el.attributes.length);
      for (unsigned i = 0; i < el.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
        n->attributes.push_back(Attribute{attribute_namespace(a->attr_namespace), a->name, a->value});
      }
      return n;
    }
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_CDATA:
    case GUMBO_NODE_WHITESPACE: {
      auto n = std::make_unique<Node>(NodeKind::Text);
      n->data = g.v.text.text;
      return n;
    }
    case GUMBO_NODE_COMMENT: {
      auto n = std::make_unique<Node>(NodeKind::Comment);
      n->data = g.v.text.text;
      return n;
    }
    case GUMBO_NODE_DOCUMENT: return nullptr;
  }
  return nullptr;
}

// Accepts documents, elements and templates only: the union member is picked by type, and a text
// or comment node would be misread as an element. parse_document queues nothing else.
const GumboVector& gumbo_children(const GumboNode& g) {
  return g.type == GUMBO_NODE_DOCUMENT ? g.v.document.children : g.v.element.children;
}

// Offset of the first "<!doctype" (any case) in `text` from `from`, or npos.
std::size_t find_doctype(std::string_view text, std::size_t from, std::size_t until) {
  static constexpr std::string_view kNeedle = "<!doctype";
  until = std::min(until, text.size());
  // The whole needle has to end by `until`, so a match cannot reach into the comment that starts
  // there.
  for (std::size_t i = from; i + kNeedle.size() <= until; ++i) {
    if (text[i] != '<') continue;
    if (ascii_lower(text.substr(i, kNeedle.size())) == kNeedle) return i;
  }
  return std::string_view::npos;
}

// Where the doctype goes among the document's children: gumbo reports it apart from them,
// so comments in front of it are told apart by their place in the source.
std::size_t doctype_slot(const GumboNode& doc, std::string_view source) {
  const GumboVector& kids = doc.v.document.children;
  std::size_t searched = 0;
  for (unsigned i = 0; i < kids.length; ++i) {
    const auto* k = static_cast<const GumboNode*>(kids.data[i]);
    if (k->type != GUMBO_NODE_COMMENT) return i;
    const GumboStringPiece& orig = k->v.text.original_text;
    if (orig.data == nullptr) return i;
    const auto start = static_cast<std::size_t>(orig.data - source.data());
    if (find_doctype(source, searched, start) != std::string_view::npos) return i;
    // Continues behind the comment, so doctype text quoted inside it is not taken for the real
    // one.
    searched = start + orig.length;
  }
  return kids.length;
}

// Void elements get no end tag and serialize() does not descend into them. The namespace test
// matters: an SVG element named link is still closed.
bool is_void(const Node& n) {
  static constexpr std::array<std::string_view, 18> kVoid = {
      "area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img",
      "input", "keygen", "link", "meta", "param", "source", "track", "wbr"};
  if (n.kind != NodeKind::Element || n.ns != ElementNamespace::Html) return false;
  return std::find(kVoid.begin(), kVoid.end(), n.name) != kVoid.end();
}

bool holds_raw_text(const Node* parent) {
  static constexpr std::array<std::string_view, 7> kRaw = {"style",   "script",   "xmp",      "iframe",
                                                            "noembed", "noframes", "plaintext"};
  if (parent == nullptr || parent->kind != NodeKind::Element || parent->ns != ElementNamespace::Html) return false;
  return std::find(kRaw.begin(), kRaw.end(), parent->name) != kRaw.end();
}

void escape_into(std::string& out, std::string_view s, bool attribute_mode) {
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"' && attribute_mode) {
      out += "&quot;";
    } else if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {
      // U+00A0 is the byte pair C2 A0 in UTF-8, so both bytes are consumed here. A C2 followed by
      // anything else is copied unchanged.
      out += "&nbsp;";
      ++i;
    } else {
      out += c;
    }
    ++i;
  }
}

void attribute_name_into(std::string& out, const Attribute& a) {
  switch (a.ns) {
    case AttributeNamespace::None: break;
    case AttributeNamespace::XLink: out += "xlink:"; break;
    case AttributeNamespace::Xml: out += "xml:"; break;
    case AttributeNamespace::Xmlns:
      // The default declaration is already complete as xmlns, while a local name such as xlink
      // needs the prefix to become xmlns:xlink.
      if (a.name != "xmlns") out += "xmlns:";
      break;
  }
  out += a.name;
}

void open_tag_into(std::string& out, const Node& n) {
  out += '<';
  out += n.name;
  for (const Attribute& a : n.attributes) {
    out += ' ';
    attribute_name_into(out, a);
    out += "=\"";
    escape_into(out, a.value, true);
    out += '"';
  }
  out += '>';
}

template <class Pred>
Node* find_first(Node& root, Pred pred) {
  // Pre-order walk; children pushed in reverse so the first child comes out first.
  std::vector<Node*> stack;
  // The walk starts from the children, so `root` itself is never a result.
  for (auto it = root.children.rbegin(); it != root.children.rend(); ++it) stack.push_back(it->get());
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    if (n->kind != NodeKind::Element) continue;
    // Tested before the template check below, so a template element can itself be found although
    // its contents cannot.
    if (pred(*n)) return n;
    // Template contents are not part of the document tree that selectors search.
    if (n->is_html_element("template")) continue;
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(it->get());
  }
  return nullptr;
}

}  // namespace

Node::~Node() {
  // Unlinks the subtree level by level so a deep tree cannot exhaust the stack.
  std::vector<std::unique_ptr<Node>> pending = std::move(children);
  while (!pending.empty()) {
    std::unique_ptr<Node> n = std::move(pending.back());
    pending.pop_back();
    for (auto& c : n->children) pending.push_back(std::move(c));
    // With its children moved to `pending`, `n` is destroyed at the end of this round without any
    // nested destruction.
    n->children.clear();
  }
}

const std::string* Node::attribute(std::string_view attr_name) const {
  for (const Attribute& a : attributes) {
    if (a.ns == AttributeNamespace::None && a.name == attr_name) return &a.value;
  }
  return nullptr;
}

// `child` must not be null. A node put straight into `children` would keep a null parent, and
// serialize() would then escape its text even inside a script element.
void Node::append_child(std::unique_ptr<Node> child) {
  child->parent = this;
  children.push_back(std::move(child));
}

Document parse_document(std::string_view text) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // errors are not reported; recording them only costs time
  std::unique_ptr<GumboOutput, OutputFree> output(gumbo_parse_with_options(&options, text.data(), text.size()),
                                                  OutputFree{&options});
  Document doc;
  if (!output) return doc;
  const GumboNode& gdoc = *output->document;
  const GumboDocument& gd = gdoc.v.document;
  // The value -1 becomes the largest size_t, which the child index below never reaches, so no
  // doctype node is made.
  const std::size_t slot = gd.has_doctype ? doctype_slot(gdoc, text) : static_cast<std::size_t>(-1);

  struct Item {
    const GumboNode* from;
    Node* into;
  };
  // The order in which elements leave this stack does not affect the result, because each item
  // appends all of its own children in source order.
  std::vector<Item> work{{&gdoc, &doc.root()}};
  while (!work.empty()) {
    const Item item = work.back();
    work.pop_back();
    const GumboVector& kids = gumbo_children(*item.from);
    // Runs one step past the last child so that a doctype following every comment, with slot equal
    // to the length, is still inserted.
    for (unsigned i = 0; i <= kids.length; ++i) {
      if (item.from == &gdoc && i == slot) {
        auto dt = std::make_unique<Node>(NodeKind::Doctype);
        dt->name = gd.name;
        item.into->append_child(std::move(dt));
      }
      if (i == kids.length) break;
      const auto* g = static_cast<const GumboNode*>(kids.data[i]);
      std::unique_ptr<Node> n = convert_shallow(*g);
      if (!n) continue;
      // Stays valid after the move below, since the node lives on the heap and only its owner
      // changes.
      Node* raw = n.get();
      item.into->append_child(std::move(n));
      if (raw->kind == NodeKind::Element) work.push_back(Item{g, raw});
    }
  }
  return doc;
}

std::string serialize(const Node& node) {
  std::string out;
  struct Frame {
    const Node* node;
    std::size_t next;
  };
  std::vector<Frame> stack{{&node, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    // All children are written, so the end tag is due. The starting node has no frame beneath it
    // and therefore gets no tag of its own.
    if (f.next == f.node->children.size()) {
      const Node* done = f.node;
      stack.pop_back();
      if (!stack.empty()) {
        out += "</";
        out += done->name;
        out += '>';
      }
      continue;
    }
    // `next` is advanced before any push, because growing the stack invalidates `f`; `c` refers to
    // the tree and is unaffected.
    const Node& c = *f.node->children[f.next++];
    switch (c.kind) {
      case NodeKind::Element:
        open_tag_into(out, c);
        if (!is_void(c)) stack.push_back(Frame{&c, 0});
        break;
      case NodeKind::Text:
        if (holds_raw_text(c.parent)) {
          out += c.data;
        } else {
          escape_into(out, c.data, false);
        }
        break;
      case NodeKind::Comment:
        out += "<!--";
        out += c.data;
        out += "-->";
        break;
      case NodeKind::Doctype:
        out += "<!DOCTYPE ";
        out += c.name;
        out += '>';
        break;
      case NodeKind::Document: break;
    }
  }
  return out;
}

Node* find_element_by_id(Node& root, std::string_view id) {
  return find_first(root, [id](const Node& n) {
    const std::string* v = n.attribute("id");
    return v != nullptr && *v == id;
  });
}

// Compares the name alone, so an SVG element called title matches as well as the HTML one.
Node* find_first_element(Node& root, std::string_view local_name) {
  return find_first(root, [local_name](const Node& n) { return n.name == local_name; });
}

}  // namespace kelvo_client::syncer::html
