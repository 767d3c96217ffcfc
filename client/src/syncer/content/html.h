// syncer/content/html.h - a small HTML document tree: parsed with gumbo (the HTML5 parsing
// algorithm), changed in place, written back with the HTML5 serialisation algorithm.
//
//   html::Document doc = html::parse_document(page);
//   if (html::Node* el = html::find_element_by_id(doc.root(), "intro")) el->remove_children();
//   std::string out = html::serialize(doc.root());
//
// Only what patching needs is kept: elements (namespace, local name, attributes in source
// order), text, comments and the doctype's name. Template contents are kept as the
// template element's children. Nodes of parse_document() also keep where they came from
// in its text, so that a patch can replace an element's content in the text itself
// (Document::content_source) and leave every other byte as it was.
//
// Memory: every node, name, text and attribute of a Document lives in the Document's own
// arena and is released with it at once; nodes are never freed one by one (a node taken
// out of the tree simply stays in the arena). Nodes can be moved only between trees of the
// same Document, so a fragment that goes into a page is parsed into the page's Document
// (Document::parse_fragment).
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
#include <vector>

namespace kelvo_client::syncer::html {

enum class NodeKind : std::uint8_t { Document, Doctype, Element, Text, Comment };
enum class ElementNamespace : std::uint8_t { Html, Svg, MathMl };
enum class AttributeNamespace : std::uint8_t { None, XLink, Xml, Xmlns };

inline constexpr std::size_t kNoSource = static_cast<std::size_t>(-1);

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
  // Offsets into the text given to parse_document(); kNoSource for nodes the parser
  // supplied and for everything parsed otherwise. `source`: where the node's own markup
  // starts. `content_begin`/`content_end`: after the start tag and at the end tag, set only
  // when the element's own end tag closed it.
  std::size_t source = kNoSource;
  std::size_t content_begin = kNoSource;
  std::size_t content_end = kNoSource;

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

struct SourceRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};

class Document {
 public:
  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  Node& root() { return *root_; }
  const Node& root() const { return *root_; }

  // Document::parse_fragment() - parses `text` as the content of `context` (an element),
  // as the HTML fragment parsing algorithm does with that element's local name and
  // namespace: table sections, raw text and RCDATA elements and foreign content come out
  // as they would inside it. Returns a detached node holding the result as its children,
  // ready for Node::adopt_children_of. NOTE: the context's attributes are not consulted
  // (an annotation-xml's encoding does not make it an HTML integration point here).
  Node& parse_fragment(std::string_view text, const Node& context);

  // Document::content_source() - where `element`'s children came from in the text given
  // to parse_document(): from the end of its start tag to the start of its end tag. None
  // unless replacing exactly those bytes leaves everything outside them parsing as before:
  // the element was closed by its own end tag, its content holds all and only the nodes of
  // that text, and nothing before its end tag moved nodes elsewhere, left a formatting
  // element or form open for later content to pick up (not counting the element's own
  // ancestors), or lent attributes to html or body.
  std::optional<SourceRange> content_source(const Node& element) const;

  // Document::set_attribute() - gives `element`'s attribute in no namespace named `name`
  // the value `value`, in its place; appended when the element has none.
  void set_attribute(Node& element, std::string_view name, std::string_view value);

 private:
  friend class TreeBuilder;
  friend Document parse_document(std::string_view text);
  Node* new_node(NodeKind kind);
  std::string_view keep(std::string_view text);
  void find_hazards();

  // A source offset from which content ranges are no longer safe to replace, except, when
  // `unless_ancestor` is set, the ranges of that node's descendants (it encloses them).
  struct Hazard {
    std::size_t offset;
    const Node* unless_ancestor;
  };

  std::unique_ptr<Arena> arena_;
  Node* root_;
  std::vector<Hazard> hazards_;
  std::uint8_t quirks_mode_ = 0;  // the page's, as gumbo numbers it; fragments inherit it
};

// parse_document() - parses a complete document; missing html, head and body elements are
// supplied as the parsing algorithm prescribes. Never fails: every input is some document.
Document parse_document(std::string_view text);

// serialize() - the HTML5 serialisation of `node`'s children (for the document node: the
// whole page). `size_hint`: the expected length, reserved up front.
std::string serialize(const Node& node, std::size_t size_hint = 0);

// serialize_start_tag() - `element`'s start tag as the serialisation writes it.
std::string serialize_start_tag(const Node& element);

// ends_raw_text_early() - whether `content` (nodes meant to become `element`'s children)
// holds text that, written into a raw text element (script, style, ...), would end it early:
// its own end tag, which no escaping can hide there.
bool ends_raw_text_early(const Node& element, const Node& content);

// find_element_by_id() - the first element in document order whose id attribute equals
// `id` exactly, outside template contents; nullptr when there is none.
Node* find_element_by_id(Node& root, std::string_view id);

}  // namespace kelvo_client::syncer::html
