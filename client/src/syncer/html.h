// syncer/html.h - a small HTML document tree: parsed with gumbo (the HTML5 parsing
// algorithm), changed in place, written back with the HTML5 serialisation algorithm.
//
//   html::Document doc = html::parse_document(page);
//   if (html::Node* el = html::find_element_by_id(doc.root(), "intro")) el->children.clear();
//   std::string out = html::serialize(doc.root());
//
// Only what patching needs is kept: elements (namespace, local name, attributes in source
// order), text, comments and the doctype's name. Template contents are kept as the
// template element's children.
//
// Serialising: attribute values escape & U+00A0 " < >, text escapes & U+00A0 < >, except
// inside style, script, xmp, iframe, noembed, noframes and plaintext. Text inside noscript
// IS escaped: gumbo parses with scripting off, so its text was decoded from markup, and
// writing it raw would turn "&lt;b&gt;" into an element on the next parse.
//
// Deeply nested trees are walked with explicit stacks (building, searching, serialising,
// destroying), never by recursion. Not thread-safe per tree; separate trees are independent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_client::syncer::html {

enum class NodeKind : std::uint8_t { Document, Doctype, Element, Text, Comment };
enum class ElementNamespace : std::uint8_t { Html, Svg, MathMl };
enum class AttributeNamespace : std::uint8_t { None, XLink, Xml, Xmlns };

struct Attribute {
  AttributeNamespace ns = AttributeNamespace::None;
  std::string name;  // local name
  std::string value;
};

struct Node {
  explicit Node(NodeKind k) : kind(k) {}
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  NodeKind kind;
  ElementNamespace ns = ElementNamespace::Html;
  std::string name;  // element local name, doctype name
  std::vector<Attribute> attributes;
  std::string data;  // text or comment data
  Node* parent = nullptr;
  std::vector<std::unique_ptr<Node>> children;

  bool is_html_element(std::string_view local_name) const {
    return kind == NodeKind::Element && ns == ElementNamespace::Html && name == local_name;
  }
  // The value of an attribute in no namespace, or nullptr.
  const std::string* attribute(std::string_view attr_name) const;
  void append_child(std::unique_ptr<Node> child);
};

class Document {
 public:
  Document() : root_(std::make_unique<Node>(NodeKind::Document)) {}
  Node& root() { return *root_; }
  const Node& root() const { return *root_; }

 private:
  std::unique_ptr<Node> root_;
};

// parse_document() - parses a complete document; missing html, head and body elements are
// supplied as the parsing algorithm prescribes. Never fails: every input is some document.
Document parse_document(std::string_view text);

// serialize() - the HTML5 serialisation of `node`'s children (for the document node: the
// whole page).
std::string serialize(const Node& node);

// find_element_by_id() - the first element in document order whose id attribute equals
// `id` exactly, outside template contents; nullptr when there is none.
Node* find_element_by_id(Node& root, std::string_view id);

// find_first_element() - the first element in document order with this local name,
// outside template contents; nullptr when there is none.
Node* find_first_element(Node& root, std::string_view local_name);

}  // namespace kelvo_client::syncer::html
