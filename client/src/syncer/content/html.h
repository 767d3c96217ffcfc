// syncer/content/html.h - a small HTML document tree: parsed with gumbo (the HTML5 parsing
// algorithm), changed in place, written back with the HTML5 serialisation algorithm.
//
//   html::Document doc = html::parse_document(page);
//   if (html::Node* el = html::find_element_by_id(doc.root(), "intro")) el->remove_children();
//   std::string out = html::serialize(doc.root());
//
// Only what patching needs is kept: elements (namespace, local name, attributes in source
// order), text, comments and the doctype's name. Template contents are kept as the
// template element's children.
//
// Memory: every node, name, text and attribute of a Document lives in the Document's own
// arena and is released with it at once; nodes are never freed one by one (a node taken
// out of the tree simply stays in the arena). Nodes can be moved only between trees of the
// same Document, so a fragment that goes into a page is parsed into the page's Document
// (Document::parse_separate).
//
// Serialising: attribute values escape & U+00A0 " < >, text escapes & U+00A0 < >, except
// inside style, script, xmp, iframe, noembed, noframes and plaintext. Text inside noscript
// IS escaped: gumbo parses with scripting off, so its text was decoded from markup, and
// writing it raw would turn "&lt;b&gt;" into an element on the next parse.
//
// Deeply nested trees are walked without recursion. Not thread-safe per Document; separate
// Documents are independent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvo_client::syncer::html {

enum class NodeKind : std::uint8_t { Document, Doctype, Element, Text, Comment };
enum class ElementNamespace : std::uint8_t { Html, Svg, MathMl };
enum class AttributeNamespace : std::uint8_t { None, XLink, Xml, Xmlns };

struct Attribute {
  AttributeNamespace ns = AttributeNamespace::None;
  std::string_view name;  // local name
  std::string_view value;
};

// One node; the texts it points to belong to its Document.
struct Node {
  explicit Node(NodeKind k) : kind(k) {}

  NodeKind kind;
  ElementNamespace ns = ElementNamespace::Html;
  std::string_view name;  // element local name, doctype name
  std::string_view data;  // text or comment data
  std::span<const Attribute> attributes;
  Node* parent = nullptr;
  Node* first_child = nullptr;
  Node* last_child = nullptr;
  Node* next_sibling = nullptr;

  bool is_html_element(std::string_view local_name) const {
    return kind == NodeKind::Element && ns == ElementNamespace::Html && name == local_name;
  }
  // The value of an attribute in no namespace.
  std::optional<std::string_view> attribute(std::string_view attr_name) const;
  // Detaches every child (they stay in the arena, unreachable).
  void remove_children();
  // Appends a detached node of the same Document.
  void append_child(Node* child);
  // Moves all children of `from` (same Document), in order, to the end of this node.
  void adopt_children_of(Node& from);
};

class Arena;

class Document {
 public:
  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  Node& root() { return *root_; }
  const Node& root() const { return *root_; }

  // Document::parse_separate() - parses `text` as a complete document of its own, in this
  // Document's arena, and returns its document node; its nodes may then be moved into
  // root()'s tree.
  Node& parse_separate(std::string_view text);

 private:
  friend class TreeBuilder;
  Node* new_node(NodeKind kind);
  std::string_view keep(std::string_view text);

  std::unique_ptr<Arena> arena_;
  Node* root_;
};

// parse_document() - parses a complete document; missing html, head and body elements are
// supplied as the parsing algorithm prescribes. Never fails: every input is some document.
Document parse_document(std::string_view text);

// serialize() - the HTML5 serialisation of `node`'s children (for the document node: the
// whole page). `size_hint`: the expected length, reserved up front.
std::string serialize(const Node& node, std::size_t size_hint = 0);

// find_element_by_id() - the first element in document order whose id attribute equals
// `id` exactly, outside template contents; nullptr when there is none.
Node* find_element_by_id(Node& root, std::string_view id);

// find_first_element() - the first element in document order with this local name,
// outside template contents; nullptr when there is none.
Node* find_first_element(Node& root, std::string_view local_name);

}  // namespace kelvo_client::syncer::html
