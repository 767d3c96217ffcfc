#include "support/json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "support/debug.h"

namespace kelvo_client::support::json {
namespace {

constexpr int kMaxDepth = 128;

Node make_node(Node::Kind kind) {
  Node n;
  n.kind = kind;
  return n;
}

// A string stream that RapidJSON does not copy into locals, so Tell() in a handler callback
// is the offset just past the value being reported.
struct PositionStream {
  using Ch = char;
  explicit PositionStream(const char* text) : begin(text), head(text) {}
  Ch Peek() const { return *head; }
  Ch Take() { return *head++; }
  std::size_t Tell() const { return static_cast<std::size_t>(head - begin); }
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }
  const char* begin;
  const char* head;
};

// Builds the Node tree from the SAX events, recording where each value ends.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  explicit TreeBuilder(const PositionStream& stream) : stream_(stream) {}

  bool Null() { return leaf(make_node(Node::Kind::Null)); }
  bool Bool(bool b) {
    Node n = make_node(Node::Kind::Bool);
    n.boolean = b;
    return leaf(std::move(n));
  }
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    Node n = make_node(Node::Kind::Number);
    n.text.assign(s, len);
    if (!number_in_range(n.text)) {
      failure_ = "number out of range";
      return false;
    }
    return leaf(std::move(n));
  }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    Node n = make_node(Node::Kind::String);
    n.text.assign(s, len);
    return leaf(std::move(n));
  }
  bool StartObject() { return open(Node::Kind::Object); }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    Member m;
    m.key.assign(s, len);
    m.key_end = offset();
    stack_.back()->members.push_back(std::move(m));
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Node::Kind::Array); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  Node take_root() { return std::move(root_); }
  const std::string& failure() const { return failure_; }

 private:
  std::size_t offset() const { return stream_.Tell(); }

  static bool number_in_range(const std::string& raw) {
    if (raw.find_first_of(".eE") == std::string::npos) return true;
    char* end = nullptr;
    double d = std::strtod(raw.c_str(), &end);
    return std::isfinite(d);
  }

  // Where the next value goes: the root, the open array, or the open object's last member.
  Node* slot() {
    if (stack_.empty()) return &root_;
    Node* parent = stack_.back();
    if (parent->kind == Node::Kind::Array) {
      parent->items.emplace_back();
      return &parent->items.back();
    }
    return &parent->members.back().value;
  }

  bool leaf(Node n) {
    n.end = offset();
    *slot() = std::move(n);
    return true;
  }

  bool open(Node::Kind kind) {
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      failure_ = "recursion limit exceeded";
      return false;
    }
    Node* n = slot();
    n->kind = kind;
    stack_.push_back(n);
    return true;
  }

  // The parser reports the end of a container before it consumes the bracket.
  bool close() {
    stack_.back()->end = offset() + 1;
    stack_.pop_back();
    return true;
  }

  const PositionStream& stream_;
  Node root_;
  std::vector<Node*> stack_;  // pointers stay valid: a parent's vectors only grow at the back
                              // while its last child is open, and that child is never moved
  std::string failure_;
};

std::string syntax_message(rapidjson::ParseErrorCode code, std::string_view text, std::size_t offset,
                           const std::string& failure) {
  bool at_end = offset >= text.size();
  switch (code) {
    case rapidjson::kParseErrorNone: return "syntax error";
    case rapidjson::kParseErrorDocumentEmpty: return "EOF while parsing a value";
    case rapidjson::kParseErrorDocumentRootNotSingular: return "trailing characters";
    case rapidjson::kParseErrorValueInvalid: return at_end ? "EOF while parsing a value" : "expected value";
    case rapidjson::kParseErrorObjectMissName: return at_end ? "EOF while parsing an object" : "key must be a string";
    case rapidjson::kParseErrorObjectMissColon: return at_end ? "EOF while parsing an object" : "expected `:`";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return at_end ? "EOF while parsing an object" : "expected `,` or `}`";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return at_end ? "EOF while parsing a list" : "expected `,` or `]`";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex: return "invalid escape";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid: return "lone leading surrogate in hex escape";
    case rapidjson::kParseErrorStringEscapeInvalid: return "invalid escape";
    case rapidjson::kParseErrorStringMissQuotationMark: return "EOF while parsing a string";
    case rapidjson::kParseErrorStringInvalidEncoding:
      if (offset < text.size() && static_cast<unsigned char>(text[offset]) < 0x20) {
        return "control character (\\u0000-\\u001F) found while parsing a string";
      }
      return "invalid unicode code point";
    case rapidjson::kParseErrorNumberTooBig: return "number out of range";
    case rapidjson::kParseErrorNumberMissFraction:
    case rapidjson::kParseErrorNumberMissExponent: return "invalid number";
    case rapidjson::kParseErrorTermination: return failure.empty() ? "syntax error" : failure;
    case rapidjson::kParseErrorUnspecificSyntaxError: return "syntax error";
  }
  return "syntax error";
}

// Rust-like display of a double: shortest round-trip digits, never an exponent, ".0" on
// whole numbers.
std::string float_text(std::string_view raw) {
  double d = std::strtod(std::string(raw).c_str(), nullptr);
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace

Error Source::error_at(std::string message, std::size_t offset) const {
  if (!placed_) return Error(std::move(message));
  if (offset > text_.size()) offset = text_.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error(fmt::format("{} at line {} column {}", message, line, offset - line_start));
}

Result<Node> parse(std::string_view text) {
  // The stream stops at a NUL byte; the offset check below catches text hidden behind one.
  std::string buffer(text);
  PositionStream stream(buffer.c_str());
  TreeBuilder builder(stream);
  rapidjson::Reader reader;
  constexpr unsigned kFlags =
      rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult ok = reader.Parse<kFlags>(stream, builder);
  Source src(text);
  if (!ok) {
    std::size_t offset = ok.Offset();
    return src.error_at(syntax_message(ok.Code(), text, offset, builder.failure()), offset + 1);
  }
  // Only white space may follow; RapidJSON skipped it already, so anything left is trailing.
  if (stream.Tell() != text.size()) return src.error_at("trailing characters", stream.Tell() + 1);
  return builder.take_root();
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return node.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Number: {
      std::int64_t s = 0;
      std::uint64_t u = 0;
      switch (detail::parse_integer(node.text, s, u)) {
        case detail::IntParse::Signed: return fmt::format("integer `{}`", s);
        case detail::IntParse::Unsigned: return fmt::format("integer `{}`", u);
        case detail::IntParse::NotInteger: return fmt::format("floating point `{}`", float_text(node.text));
      }
      return "number";
    }
    case Node::Kind::String: return "string " + debug_str(node.text);
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "value";
}

Error invalid_type(const Source& src, const Node& node, std::string_view expected) {
  return src.error_at(fmt::format("invalid type: {}, expected {}", describe(node), expected), node.end);
}

namespace detail {

Error missing_field(const Source& src, std::string_view key, std::size_t offset) {
  return src.error_at(fmt::format("missing field `{}`", key), offset);
}

Error duplicate_field(const Source& src, std::string_view key, std::size_t offset) {
  return src.error_at(fmt::format("duplicate field `{}`", key), offset);
}

Error invalid_length(const Source& src, std::size_t got, std::string_view expected, std::size_t offset) {
  return src.error_at(fmt::format("invalid length {}, expected {}", got, expected), offset);
}

Error trailing_in_array(const Source& src, std::size_t offset) {
  return src.error_at("trailing characters", offset);
}

IntParse parse_integer(std::string_view raw, std::int64_t& s, std::uint64_t& u) {
  if (raw.find_first_of(".eE") != std::string_view::npos) return IntParse::NotInteger;
  const char* first = raw.data();
  const char* last = raw.data() + raw.size();
  if (!raw.empty() && raw[0] == '-') {
    auto r = std::from_chars(first, last, s);
    return (r.ec == std::errc() && r.ptr == last) ? IntParse::Signed : IntParse::NotInteger;
  }
  auto r = std::from_chars(first, last, u);
  return (r.ec == std::errc() && r.ptr == last) ? IntParse::Unsigned : IntParse::NotInteger;
}

Error invalid_value_integer(const Source& src, const Node& node, std::string_view expected) {
  return src.error_at(fmt::format("invalid value: {}, expected {}", describe(node), expected), node.end);
}

}  // namespace detail

Status Codec<std::string>::read(const Source& src, const Node& node, std::string& out) {
  if (node.kind != Node::Kind::String) return invalid_type(src, node, expected());
  out = node.text;
  return {};
}

Status Codec<std::string>::write(const std::string& value, Value& out) {
  out = value;
  return {};
}

Status Codec<bool>::read(const Source& src, const Node& node, bool& out) {
  if (node.kind != Node::Kind::Bool) return invalid_type(src, node, expected());
  out = node.boolean;
  return {};
}

Status Codec<double>::read(const Source& src, const Node& node, double& out) {
  if (node.kind != Node::Kind::Number) return invalid_type(src, node, expected());
  out = std::strtod(node.text.c_str(), nullptr);
  return {};
}

Status Codec<std::filesystem::path>::read(const Source& src, const Node& node, std::filesystem::path& out) {
  if (node.kind != Node::Kind::String) return invalid_type(src, node, expected());
  out = std::filesystem::path(node.text);
  return {};
}

Status Codec<std::filesystem::path>::write(const std::filesystem::path& value, Value& out) {
  const std::string& s = value.native();
  // The writer checks UTF-8 too, but a path has its own message.
  try {
    (void)Value(s).dump();
  } catch (const nlohmann::json::exception&) {
    return Error("path contains invalid UTF-8 characters");
  }
  out = s;
  return {};
}

Status Codec<Value>::read(const Source& src, const Node& node, Value& out) {
  switch (node.kind) {
    case Node::Kind::Null: out = nullptr; return {};
    case Node::Kind::Bool: out = node.boolean; return {};
    case Node::Kind::String: out = node.text; return {};
    case Node::Kind::Number: {
      std::int64_t s = 0;
      std::uint64_t u = 0;
      switch (detail::parse_integer(node.text, s, u)) {
        case detail::IntParse::Signed: out = s; return {};
        case detail::IntParse::Unsigned: out = u; return {};
        case detail::IntParse::NotInteger: out = std::strtod(node.text.c_str(), nullptr); return {};
      }
      return {};
    }
    case Node::Kind::Array:
      out = Value::array();
      for (const Node& item : node.items) {
        Value v;
        KELVO_TRY(read(src, item, v));
        out.push_back(std::move(v));
      }
      return {};
    case Node::Kind::Object:
      out = Value::object();
      for (const Member& m : node.members) {
        Value v;
        KELVO_TRY(read(src, m.value, v));
        out[m.key] = std::move(v);
      }
      return {};
  }
  return {};
}

Result<std::string> dump(const Value& value, bool pretty) {
  try {
    return value.dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return Error(fmt::format("invalid UTF-8 in JSON text: {}", e.what()));
  }
}

}  // namespace kelvo_client::support::json
