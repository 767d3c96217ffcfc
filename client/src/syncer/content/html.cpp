#include "syncer/content/html.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory_resource>
#include <vector>

namespace kelvo_client::syncer::html {

// Bump allocation over blocks that come from a per-thread cache of released blocks. Pages
// are parsed one after another; reusing memory that is already mapped instead of fresh
// blocks each time saves most of the page faults, which cost more than the parse itself.
class Arena final : public std::pmr::memory_resource {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() override {
    std::vector<Block>& cache = block_cache();
    for (Block& b : blocks_) {
      if (cached_bytes() + b.size > kMaxCachedBytes) continue;  // freed with `blocks_`
      cache.push_back(std::move(b));
    }
  }

 private:
  struct Block {
    std::unique_ptr<std::byte[]> memory;
    std::size_t size = 0;
  };
  static constexpr std::size_t kFirstBlock = 64 * 1024;
  static constexpr std::size_t kMaxBlock = 4 * 1024 * 1024;
  static constexpr std::size_t kMaxCachedBytes = 16 * 1024 * 1024;

  static std::vector<Block>& block_cache() {
    thread_local std::vector<Block> cache;
    return cache;
  }
  static std::size_t cached_bytes() {
    std::size_t sum = 0;
    for (const Block& b : block_cache()) sum += b.size;
    return sum;
  }

  void* do_allocate(std::size_t bytes, std::size_t align) override {
    if (void* p = bump(bytes, align)) return p;
    const std::size_t need = bytes + align;
    std::vector<Block>& cache = block_cache();
    auto fits = std::find_if(cache.begin(), cache.end(), [need](const Block& b) { return b.size >= need; });
    if (fits != cache.end()) {
      blocks_.push_back(std::move(*fits));
      cache.erase(fits);
    } else {
      const std::size_t size = std::max(need, next_size_);
      blocks_.push_back(Block{std::make_unique_for_overwrite<std::byte[]>(size), size});
      next_size_ = std::min(next_size_ * 2, kMaxBlock);
    }
    cursor_ = blocks_.back().memory.get();
    end_ = cursor_ + blocks_.back().size;
    return bump(bytes, align);
  }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  void* bump(std::size_t bytes, std::size_t align) {
    if (cursor_ == nullptr) return nullptr;
    const auto at = reinterpret_cast<std::uintptr_t>(cursor_);
    const std::uintptr_t aligned = (at + align - 1) & ~(static_cast<std::uintptr_t>(align) - 1);
    if (aligned + bytes > reinterpret_cast<std::uintptr_t>(end_)) return nullptr;
    cursor_ = reinterpret_cast<std::byte*>(aligned + bytes);
    return reinterpret_cast<void*>(aligned);
  }

  std::vector<Block> blocks_;
  std::byte* cursor_ = nullptr;
  std::byte* end_ = nullptr;
  std::size_t next_size_ = kFirstBlock;
};

namespace {

// gumbo allocates from an arena that dies with the parse: its tree is read once into ours,
// and dropping the arena releases gumbo's whole output (no per-node frees).
//
// gumbo 0.10 leaves the quirks mode of a fragment's document unset and reads whatever the
// memory held (with our reused blocks: often the previous page's mode). The standard takes
// it from the context element's document, so every node-sized block is handed out
// holding that mode; gumbo sets every field of the other nodes itself.
struct GumboMemory {
  Arena arena;
  GumboQuirksModeEnum quirks = GUMBO_DOCTYPE_NO_QUIRKS;
};

void* gumbo_alloc(void* userdata, std::size_t size) {
  auto* memory = static_cast<GumboMemory*>(userdata);
  void* p = memory->arena.allocate(size == 0 ? 1 : size, alignof(std::max_align_t));
  if (size == sizeof(GumboNode)) {
    GumboNode blank{};
    blank.v.document.doc_type_quirks_mode = memory->quirks;
    std::memcpy(p, &blank, sizeof blank);
  }
  return p;
}
void gumbo_free(void*, void*) {}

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

const GumboVector& gumbo_children(const GumboNode& g) {
  return g.type == GUMBO_NODE_DOCUMENT ? g.v.document.children : g.v.element.children;
}

// gumbo 0.10 does not reset a tag's recorded text after a stray "</>", so the next tag's
// original text starts with it ("</><foo-bar a=1>"); the tag itself follows.
GumboStringPiece without_stray_end_tags(GumboStringPiece tag) {
  static constexpr std::string_view kStray = "</>";
  while (tag.length > kStray.size() && std::string_view(tag.data, kStray.size()) == kStray) {
    tag.data += kStray.size();
    tag.length -= kStray.size();
  }
  return tag;
}

bool ascii_iequal(char a, char b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(a) == lower(b);
}

// Whether `end_tag` ("</name ...>") is an end tag of an element named `name`.
bool end_tag_names(std::string_view end_tag, std::string_view name) {
  if (end_tag.size() < name.size() + 3 || end_tag.substr(0, 2) != "</") return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!ascii_iequal(end_tag[2 + i], name[i])) return false;
  }
  const char after = end_tag[2 + name.size()];
  return after == '>' || after == '/' || after == ' ' || after == '\t' || after == '\n' || after == '\f' ||
         after == '\r';
}

// Formatting elements stay on the list of active formatting elements when something else
// closes them, and a form stays the form owner: either reaches into content parsed later.
bool leaves_state_open(const GumboElement& el) {
  switch (el.tag) {
    case GUMBO_TAG_A:
    case GUMBO_TAG_B:
    case GUMBO_TAG_BIG:
    case GUMBO_TAG_CODE:
    case GUMBO_TAG_EM:
    case GUMBO_TAG_FONT:
    case GUMBO_TAG_I:
    case GUMBO_TAG_NOBR:
    case GUMBO_TAG_S:
    case GUMBO_TAG_SMALL:
    case GUMBO_TAG_STRIKE:
    case GUMBO_TAG_STRONG:
    case GUMBO_TAG_TT:
    case GUMBO_TAG_U:
    case GUMBO_TAG_FORM: return el.tag_namespace == GUMBO_NAMESPACE_HTML;
    default: return false;
  }
}

// The tag to give gumbo for a fragment's context element.
GumboTag context_tag(const Node& context) {
  const GumboTag tag = gumbo_tagn_enum(context.name.data(), static_cast<unsigned>(context.name.size()));
  return tag == GUMBO_TAG_LAST ? GUMBO_TAG_UNKNOWN : tag;
}

GumboNamespaceEnum gumbo_namespace(ElementNamespace ns) {
  switch (ns) {
    case ElementNamespace::Html: return GUMBO_NAMESPACE_HTML;
    case ElementNamespace::Svg: return GUMBO_NAMESPACE_SVG;
    case ElementNamespace::MathMl: return GUMBO_NAMESPACE_MATHML;
  }
  return GUMBO_NAMESPACE_HTML;
}

// Offset of the first "<!doctype" (any case) in text[from, until), or npos.
std::size_t find_doctype(std::string_view text, std::size_t from, std::size_t until) {
  static constexpr std::string_view kNeedle = "<!doctype";
  until = std::min(until, text.size());
  for (std::size_t i = from; i + kNeedle.size() <= until; ++i) {
    if (text[i] != '<') continue;
    bool match = true;
    for (std::size_t j = 1; j < kNeedle.size() && match; ++j) {
      const char c = text[i + j];
      match = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == kNeedle[j];
    }
    if (match) return i;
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
    searched = start + orig.length;
  }
  return kids.length;
}

bool is_void(const Node& n) {
  static constexpr std::array<std::string_view, 18> kVoid = {"area",  "base",  "basefont", "bgsound", "br",    "col",
                                                             "embed", "frame", "hr",       "img",     "input", "keygen",
                                                             "link",  "meta",  "param",    "source",  "track", "wbr"};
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
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::string_view entity;
    std::size_t width = 1;
    switch (s[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"':
        if (attribute_mode) entity = "&quot;";
        break;
      case '\xC2':
        if (i + 1 < s.size() && s[i + 1] == '\xA0') {
          entity = "&nbsp;";
          width = 2;
        }
        break;
      default: break;
    }
    if (entity.empty()) continue;
    out.append(s.substr(plain, i - plain));
    out.append(entity);
    i += width - 1;
    plain = i + 1;
  }
  out.append(s.substr(plain));
}

void attribute_name_into(std::string& out, const Attribute& a) {
  switch (a.ns) {
    case AttributeNamespace::None: break;
    case AttributeNamespace::XLink: out += "xlink:"; break;
    case AttributeNamespace::Xml: out += "xml:"; break;
    case AttributeNamespace::Xmlns:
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

void end_tag_into(std::string& out, const Node& n) {
  out += "</";
  out += n.name;
  out += '>';
}

// The node after `n` in document order below `root`, entering n's children when `descend`.
Node* next_in_order(Node* n, const Node* root, bool descend) {
  if (descend && n->first_child != nullptr) return n->first_child;
  while (n != root) {
    if (n->next_sibling != nullptr) return n->next_sibling;
    n = n->parent;
  }
  return nullptr;
}

template <class Pred>
Node* find_first(Node& root, Pred pred) {
  for (Node* n = root.first_child; n != nullptr;) {
    const bool element = n->kind == NodeKind::Element;
    if (element && pred(*n)) return n;
    // Template contents are not part of the document tree that selectors search.
    n = next_in_order(n, &root, element && !n->is_html_element("template"));
  }
  return nullptr;
}

}  // namespace

// Reads gumbo's output into a Document. With `source` set (a whole document), nodes keep
// their offsets into it and the builder notes what makes content ranges unsafe to replace.
class TreeBuilder {
 public:
  TreeBuilder(Document& doc, std::string_view source, bool keep_source)
      : doc_(doc), source_(source), keep_source_(keep_source) {}

  // Appends the children of `from` (a document or element) to `into`.
  void build(const GumboNode& from, Node& into) {
    const bool is_document = from.type == GUMBO_NODE_DOCUMENT;
    const std::size_t slot =
        is_document && from.v.document.has_doctype ? doctype_slot(from, source_) : static_cast<std::size_t>(-1);
    struct Item {
      const GumboNode* from;
      Node* into;
    };
    std::vector<Item> work{{&from, &into}};
    while (!work.empty()) {
      const Item item = work.back();
      work.pop_back();
      const GumboVector& kids = gumbo_children(*item.from);
      for (unsigned i = 0; i <= kids.length; ++i) {
        if (item.from == &from && i == slot) {
          Node* dt = doc_.new_node(NodeKind::Doctype);
          dt->name = doc_.keep(from.v.document.name);
          item.into->append_child(dt);
        }
        if (i == kids.length) break;
        const auto* g = static_cast<const GumboNode*>(kids.data[i]);
        Node* n = convert(*g);
        if (n == nullptr) continue;
        item.into->append_child(n);
        if (n->kind == NodeKind::Element) work.push_back(Item{g, n});
      }
    }
  }

 private:
  Node* convert(const GumboNode& g) {
    switch (g.type) {
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: return convert_element(g);
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE: return convert_text(g, NodeKind::Text);
      case GUMBO_NODE_COMMENT: return convert_text(g, NodeKind::Comment);
      case GUMBO_NODE_DOCUMENT: return nullptr;
    }
    return nullptr;
  }

  Node* convert_text(const GumboNode& g, NodeKind kind) {
    Node* n = doc_.new_node(kind);
    n->data = doc_.keep(g.v.text.text);
    if (keep_source_ && g.v.text.original_text.length != 0) n->source = offset_of(g.v.text.original_text.data);
    return n;
  }

  Node* convert_element(const GumboNode& g) {
    const GumboElement& el = g.v.element;
    const GumboStringPiece start_tag = without_stray_end_tags(el.original_tag);
    Node* n = doc_.new_node(NodeKind::Element);
    n->ns = element_namespace(el.tag_namespace);
    n->name = element_name(el, start_tag);
    if (el.attributes.length != 0) {
      auto* attrs =
          static_cast<Attribute*>(doc_.arena_->allocate(sizeof(Attribute) * el.attributes.length, alignof(Attribute)));
      std::size_t count = 0;
      for (unsigned i = 0; i < el.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
        const Attribute attr{attribute_namespace(a->attr_namespace), attribute_name(*a), a->value};
        // The first of repeated attributes counts.
        const bool repeated = std::any_of(attrs, attrs + count, [&attr](const Attribute& earlier) {
          return earlier.ns == attr.ns && earlier.name == attr.name;
        });
        if (repeated) continue;
        new (&attrs[count++]) Attribute{attr.ns, doc_.keep(attr.name), doc_.keep(attr.value)};
      }
      n->attributes = std::span<const Attribute>(attrs, count);
    }
    if (keep_source_) note_source(g, start_tag, *n);
    return n;
  }

  void note_source(const GumboNode& g, GumboStringPiece start_tag, Node& n) {
    const GumboElement& el = g.v.element;
    const GumboStringPiece end_tag = without_stray_end_tags(el.original_end_tag);
    if (start_tag.length != 0) {
      n.source = offset_of(start_tag.data);
    } else if ((g.parse_flags & GUMBO_INSERTION_CONVERTED_FROM_END_TAG) != 0 && end_tag.length != 0) {
      n.source = offset_of(end_tag.data);  // a stray </p> or </br> made an element
    }
    // gumbo records an end tag also on elements that another tag closed, so the tag must
    // name the element; it marks foreign elements closed by their own end tag as implied.
    // The end tags of html and body do not close them: later content still goes in.
    const bool closable = el.tag != GUMBO_TAG_HTML && el.tag != GUMBO_TAG_BODY;
    const bool own_end_tag =
        closable && start_tag.length != 0 && end_tag.length != 0 &&
        end_tag_names(std::string_view(end_tag.data, end_tag.length), n.name) &&
        (el.tag_namespace != GUMBO_NAMESPACE_HTML || (g.parse_flags & GUMBO_INSERTION_IMPLICIT_END_TAG) == 0);
    if (own_end_tag) {
      n.content_begin = offset_of(start_tag.data) + start_tag.length;
      n.content_end = offset_of(end_tag.data);
      if (n.content_end < n.content_begin) n.content_begin = n.content_end = kNoSource;
    }
    // (A form closed by its end tag gets no end tag recorded, hence the flag.)
    if ((g.parse_flags & GUMBO_INSERTION_IMPLICIT_END_TAG) != 0 && leaves_state_open(el) && n.source != kNoSource) {
      doc_.hazards_.push_back({n.source, &n});
    }
    // A later html or body start tag adds its attributes to the one element: removing that
    // tag's text would take them away again.
    if (el.tag == GUMBO_TAG_HTML || el.tag == GUMBO_TAG_BODY) {
      for (unsigned i = 0; i < el.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
        const char* at = a->original_name.data;
        const bool own = start_tag.length != 0 && at >= start_tag.data && at < start_tag.data + start_tag.length;
        if (!own && at != nullptr) doc_.hazards_.push_back({offset_of(at), nullptr});
      }
    }
  }

  // gumbo 0.10 drops a repeated attribute's name from its buffer only while recording that
  // error, which we switch off: the name is then glued to the next attribute's
  // ("disabled disabled name=q" gives "disabledname", original text "disabled name"). The
  // original text shows it, since names hold no blanks or "/"; the last name is the real one.
  std::string_view attribute_name(const GumboAttribute& a) {
    const std::string_view original(a.original_name.data, a.original_name.length);
    const std::size_t cut = original.find_last_of(" \t\n\f\r/");
    if (a.original_name.data == nullptr || cut == std::string_view::npos) return a.name;
    const std::string_view last = original.substr(cut + 1);
    std::string_view name = doc_.keep(last);
    char* p = const_cast<char*>(name.data());  // our own copy in the arena
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<char>(p[i] - 'A' + 'a');
    }
    return name;
  }

  std::size_t offset_of(const char* p) const {
    if (p < source_.data() || p > source_.data() + source_.size()) return kNoSource;
    return static_cast<std::size_t>(p - source_.data());
  }

  std::string_view element_name(const GumboElement& el, GumboStringPiece original) {
    if (original.length != 0) gumbo_tag_from_original_text(&original);
    // SVG keeps the mixed case of its own names (foreignObject, clipPath).
    if (el.tag_namespace == GUMBO_NAMESPACE_SVG && original.length != 0) {
      if (const char* svg = gumbo_normalize_svg_tagname(&original)) return svg;  // static text
    }
    if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);  // static text
    std::string_view raw = doc_.keep(std::string_view(original.data, original.length));
    char* p = const_cast<char*>(raw.data());  // our own copy in the arena
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<char>(p[i] - 'A' + 'a');
    }
    return raw;
  }

  Document& doc_;
  std::string_view source_;
  bool keep_source_;
};

std::optional<std::string_view> Node::attribute(std::string_view attr_name) const {
  for (const Attribute& a : attributes) {
    if (a.ns == AttributeNamespace::None && a.name == attr_name) return a.value;
  }
  return std::nullopt;
}

void Node::remove_children() {
  for (Node* c = first_child; c != nullptr; c = c->next_sibling) c->parent = nullptr;
  first_child = nullptr;
  last_child = nullptr;
}

void Node::append_child(Node* child) {
  child->parent = this;
  child->next_sibling = nullptr;
  if (last_child == nullptr) {
    first_child = child;
  } else {
    last_child->next_sibling = child;
  }
  last_child = child;
}

void Node::adopt_children_of(Node& from) {
  Node* c = from.first_child;
  from.first_child = nullptr;
  from.last_child = nullptr;
  while (c != nullptr) {
    Node* next = c->next_sibling;
    append_child(c);
    c = next;
  }
}

Document::Document() : arena_(std::make_unique<Arena>()), root_(new_node(NodeKind::Document)) {}

Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

Node* Document::new_node(NodeKind kind) {
  // Nodes hold only views into the arena, so they are never destroyed one by one.
  void* mem = arena_->allocate(sizeof(Node), alignof(Node));
  return new (mem) Node(kind);
}

void Document::set_attribute(Node& element, std::string_view name, std::string_view value) {
  const std::size_t count = element.attributes.size();
  bool found = false;
  for (const Attribute& a : element.attributes) found = found || (a.ns == AttributeNamespace::None && a.name == name);
  const std::size_t wanted = found ? count : count + 1;
  auto* attrs = static_cast<Attribute*>(arena_->allocate(sizeof(Attribute) * wanted, alignof(Attribute)));
  for (std::size_t i = 0; i < count; ++i) {
    Attribute a = element.attributes[i];
    if (a.ns == AttributeNamespace::None && a.name == name) a.value = keep(value);
    new (&attrs[i]) Attribute(a);
  }
  if (!found) new (&attrs[count]) Attribute{AttributeNamespace::None, keep(name), keep(value)};
  element.attributes = std::span<const Attribute>(attrs, wanted);
}

std::string_view Document::keep(std::string_view text) {
  if (text.empty()) return {};
  auto* mem = static_cast<char*>(arena_->allocate(text.size(), 1));
  std::memcpy(mem, text.data(), text.size());
  return {mem, text.size()};
}

namespace {

struct GumboParse {
  GumboMemory memory;  // holds gumbo's whole output; released at once
  const GumboOutput* output = nullptr;

  GumboParse(std::string_view text, GumboTag context, GumboNamespaceEnum ns,
             GumboQuirksModeEnum quirks = GUMBO_DOCTYPE_NO_QUIRKS) {
    memory.quirks = quirks;
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = gumbo_alloc;
    options.deallocator = gumbo_free;
    options.userdata = &memory;
    options.fragment_context = context;
    options.fragment_namespace = ns;
    // Errors are not reported; recording them copies the open-element stack each time,
    // quadratic in deeply nested pages. (See attribute_name for what this costs.)
    options.max_errors = 0;
    output = gumbo_parse_with_options(&options, text.data(), text.size());
  }
};

bool is_void_tag(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_AREA:
    case GUMBO_TAG_BASE:
    case GUMBO_TAG_BASEFONT:
    case GUMBO_TAG_BGSOUND:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_COL:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_FRAME:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_IMG:
    case GUMBO_TAG_INPUT:
    case GUMBO_TAG_KEYGEN:
    case GUMBO_TAG_LINK:
    case GUMBO_TAG_META:
    case GUMBO_TAG_PARAM:
    case GUMBO_TAG_SOURCE:
    case GUMBO_TAG_TRACK:
    case GUMBO_TAG_WBR: return true;
    default: return false;
  }
}

// The HTML elements whose start tag leaves foreign content.
bool breaks_out_of_foreign_content(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_B:
    case GUMBO_TAG_BIG:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_BODY:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_CODE:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_EM:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_I:
    case GUMBO_TAG_IMG:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_LISTING:
    case GUMBO_TAG_MENU:
    case GUMBO_TAG_META:
    case GUMBO_TAG_NOBR:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_P:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_RUBY:
    case GUMBO_TAG_S:
    case GUMBO_TAG_SMALL:
    case GUMBO_TAG_SPAN:
    case GUMBO_TAG_STRONG:
    case GUMBO_TAG_STRIKE:
    case GUMBO_TAG_SUB:
    case GUMBO_TAG_SUP:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_TT:
    case GUMBO_TAG_U:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_VAR: return true;
    default: return false;
  }
}

bool is_integration_point(const GumboElement& el) {
  if (el.tag_namespace == GUMBO_NAMESPACE_SVG) {
    return el.tag == GUMBO_TAG_FOREIGNOBJECT || el.tag == GUMBO_TAG_DESC || el.tag == GUMBO_TAG_TITLE;
  }
  return el.tag_namespace == GUMBO_NAMESPACE_MATHML &&
         (el.tag == GUMBO_TAG_MI || el.tag == GUMBO_TAG_MO || el.tag == GUMBO_TAG_MN || el.tag == GUMBO_TAG_MS ||
          el.tag == GUMBO_TAG_MTEXT || el.tag == GUMBO_TAG_ANNOTATION_XML);
}

// gumbo 0.10 follows an older rule for fragments in svg or math: an HTML start tag such as
// <p> stays inside as a foreign element, where the standard now leaves foreign content and
// parses the rest as HTML. The offset of the first such tag in `text`, or npos.
std::size_t foreign_breakout(const GumboNode& root, std::string_view text) {
  std::vector<const GumboNode*> work;
  const auto push_children = [&work](const GumboNode& n) {
    const GumboVector& kids = n.v.element.children;
    for (unsigned i = kids.length; i-- > 0;) work.push_back(static_cast<const GumboNode*>(kids.data[i]));
  };
  push_children(root);
  while (!work.empty()) {
    const GumboNode* n = work.back();
    work.pop_back();
    if (n->type != GUMBO_NODE_ELEMENT) continue;
    const GumboElement& el = n->v.element;
    if (el.tag_namespace == GUMBO_NAMESPACE_HTML || is_integration_point(el)) continue;
    if (breaks_out_of_foreign_content(el.tag)) {
      const GumboStringPiece tag = without_stray_end_tags(el.original_tag);
      if (tag.length == 0 || tag.data < text.data() || tag.data > text.data() + text.size()) continue;
      return static_cast<std::size_t>(tag.data - text.data());
    }
    push_children(*n);
  }
  return std::string_view::npos;
}

// Where the first top-level element of an HTML parse of `text` ends, so that foreign
// content resumes there: after its own end tag, after a void start tag, or at the token
// that closed it (which is then still HTML; `next_is_html`). npos: it runs to the end.
std::size_t end_of_first_element(const GumboNode& root, std::string_view text, bool& next_is_html) {
  next_is_html = false;
  const GumboVector& kids = root.v.element.children;
  const auto offset = [text](GumboStringPiece piece) {
    if (piece.length == 0 || piece.data < text.data() || piece.data > text.data() + text.size()) {
      return std::string_view::npos;
    }
    return static_cast<std::size_t>(piece.data - text.data());
  };
  for (unsigned i = 0; i < kids.length; ++i) {
    const auto* n = static_cast<const GumboNode*>(kids.data[i]);
    if (n->type != GUMBO_NODE_ELEMENT) continue;
    const GumboElement& el = n->v.element;
    const GumboStringPiece end_tag = without_stray_end_tags(el.original_end_tag);
    if (end_tag.length != 0 && (n->parse_flags & GUMBO_INSERTION_IMPLICIT_END_TAG) == 0) {
      const std::size_t at = offset(end_tag);
      return at == std::string_view::npos ? at : at + end_tag.length;
    }
    const GumboStringPiece start_tag = without_stray_end_tags(el.original_tag);
    if (el.children.length == 0 && start_tag.length != 0 && (is_void_tag(el.tag) || i + 1 == kids.length)) {
      const std::size_t at = offset(start_tag);
      return at == std::string_view::npos ? at : at + start_tag.length;
    }
    if (i + 1 == kids.length) return std::string_view::npos;
    const auto* next = static_cast<const GumboNode*>(kids.data[i + 1]);
    if (next->type == GUMBO_NODE_ELEMENT) {
      next_is_html = true;
      return offset(without_stray_end_tags(next->v.element.original_tag));
    }
    return next->type == GUMBO_NODE_DOCUMENT ? std::string_view::npos : offset(next->v.text.original_text);
  }
  return std::string_view::npos;
}

}  // namespace

Node& Document::parse_fragment(std::string_view text, const Node& context) {
  Node* holder = new_node(NodeKind::Document);
  const GumboTag tag = context_tag(context);
  const GumboNamespaceEnum ns = gumbo_namespace(context.ns);
  const auto quirks = static_cast<GumboQuirksModeEnum>(quirks_mode_);
  const auto build = [&](std::string_view part, GumboTag t, GumboNamespaceEnum n) {
    const GumboParse parse(part, t, n, quirks);
    // The fragment's nodes are the children of the html element the algorithm starts with.
    if (parse.output != nullptr && parse.output->root != nullptr) {
      TreeBuilder(*this, part, false).build(*parse.output->root, *holder);
    }
  };
  if (ns == GUMBO_NAMESPACE_HTML) {
    build(text, tag, ns);
    return *holder;
  }
  // In svg or math, an HTML start tag such as <p> leaves foreign content for as long as
  // that element is open, and foreign content resumes after it. gumbo 0.10 follows an
  // older rule for fragments and keeps such tags inside as foreign elements, so the text
  // is parsed in pieces: foreign up to the tag, HTML for the element, then foreign again.
  bool html_next = false;
  for (std::size_t pos = 0; pos < text.size();) {
    std::string_view rest = text.substr(pos);
    if (!html_next) {
      const GumboParse foreign(rest, tag, ns, quirks);
      const std::size_t breakout = foreign.output != nullptr && foreign.output->root != nullptr
                                       ? foreign_breakout(*foreign.output->root, rest)
                                       : std::string_view::npos;
      if (breakout == std::string_view::npos) {
        build(rest, tag, ns);
        break;
      }
      build(rest.substr(0, breakout), tag, ns);
      pos += breakout;
      rest = text.substr(pos);
    }
    const GumboParse html(rest, GUMBO_TAG_BODY, GUMBO_NAMESPACE_HTML, quirks);
    std::size_t end = std::string_view::npos;
    if (html.output != nullptr && html.output->root != nullptr) {
      end = end_of_first_element(*html.output->root, rest, html_next);
    }
    if (end == std::string_view::npos || end == 0) {
      build(rest, GUMBO_TAG_BODY, GUMBO_NAMESPACE_HTML);
      break;
    }
    build(rest.substr(0, end), GUMBO_TAG_BODY, GUMBO_NAMESPACE_HTML);
    pos += end;
  }
  return *holder;
}

void Document::find_hazards() {
  // Source offsets grow in document order unless the parser moved nodes (foster parenting,
  // the adoption agency, reconstructed formatting elements): the smaller offset is where
  // that began.
  std::size_t furthest = 0;
  for (Node* n = root_->first_child; n != nullptr; n = next_in_order(n, root_, true)) {
    if (n->source == kNoSource) continue;
    if (n->source < furthest) hazards_.push_back({n->source, nullptr});
    furthest = std::max(furthest, n->source + 1);
  }
}

std::optional<SourceRange> Document::content_source(const Node& element) const {
  if (element.content_begin == kNoSource) return std::nullopt;
  const SourceRange range{element.content_begin, element.content_end};
  const auto is_ancestor = [&element](const Node* a) {
    for (const Node* p = element.parent; p != nullptr; p = p->parent) {
      if (p == a) return true;
    }
    return false;
  };
  for (const Hazard& h : hazards_) {
    if (h.offset < range.end && !(h.unless_ancestor != nullptr && is_ancestor(h.unless_ancestor))) {
      return std::nullopt;
    }
  }
  // All of the content came from the range, and nothing after it in document order did.
  Node* const self = const_cast<Node*>(&element);
  for (Node* n = next_in_order(self, self, true); n != nullptr; n = next_in_order(n, self, true)) {
    if (n->source != kNoSource && (n->source < range.begin || n->source >= range.end)) return std::nullopt;
  }
  for (Node* n = next_in_order(self, root_, false); n != nullptr; n = next_in_order(n, root_, true)) {
    if (n->source == kNoSource) continue;
    if (n->source < range.end) return std::nullopt;
    break;
  }
  return range;
}

Document parse_document(std::string_view text) {
  Document doc;
  const GumboParse parse(text, GUMBO_TAG_LAST, GUMBO_NAMESPACE_HTML);
  if (parse.output != nullptr) {
    TreeBuilder(doc, text, true).build(*parse.output->document, doc.root());
    doc.quirks_mode_ = static_cast<std::uint8_t>(parse.output->document->v.document.doc_type_quirks_mode);
  }
  doc.find_hazards();
  return doc;
}

std::string serialize_start_tag(const Node& element) {
  std::string out;
  open_tag_into(out, element);
  return out;
}

std::string serialize(const Node& node, std::size_t size_hint) {
  std::string out;
  out.reserve(size_hint);
  const Node* n = node.first_child;
  while (n != nullptr) {
    bool descend = false;
    switch (n->kind) {
      case NodeKind::Element:
        open_tag_into(out, *n);
        if (is_void(*n)) break;
        if (n->first_child != nullptr) {
          descend = true;
        } else {
          end_tag_into(out, *n);
        }
        break;
      case NodeKind::Text:
        if (holds_raw_text(n->parent)) {
          out += n->data;
        } else {
          escape_into(out, n->data, false);
        }
        break;
      case NodeKind::Comment:
        out += "<!--";
        out += n->data;
        out += "-->";
        break;
      case NodeKind::Doctype:
        out += "<!DOCTYPE ";
        out += n->name;
        out += '>';
        break;
      case NodeKind::Document: break;
    }
    if (descend) {
      n = n->first_child;
      continue;
    }
    // Climb out of finished elements, closing each, until a next sibling turns up.
    while (n != &node && n->next_sibling == nullptr) {
      n = n->parent;
      if (n != &node) end_tag_into(out, *n);
    }
    n = n == &node ? nullptr : n->next_sibling;
  }
  return out;
}

bool ends_raw_text_early(const Node& element, const Node& content) {
  if (!holds_raw_text(&element)) return false;
  for (const Node* c = content.first_child; c != nullptr; c = c->next_sibling) {
    if (c->kind != NodeKind::Text) continue;
    for (std::size_t at = c->data.find("</"); at != std::string_view::npos; at = c->data.find("</", at + 1)) {
      // An end tag needs a blank, "/" or ">" after the name, so only then is the text cut.
      const std::string_view rest = c->data.substr(at);
      if (end_tag_names(rest, element.name)) return true;
    }
  }
  return false;
}

Node* find_element_by_id(Node& root, std::string_view id) {
  return find_first(root, [id](const Node& n) { return n.attribute("id") == id; });
}

}  // namespace kelvo_client::syncer::html
