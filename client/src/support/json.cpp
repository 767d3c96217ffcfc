/*
 * Reads JSON text through RapidJSON into one of two forms, and writes JSON mostly through
 * nlohmann. parse() builds a Node tree and tokenize() a flat Token list; both run a
 * position-tracking stream through the reader into a builder, which stores where values end so
 * that later errors can name a line and column. The codecs here read from tokens through a
 * TokenReader, so a tree goes through tokens_of() first. A builder that refuses input stops the
 * reader and leaves its reason in failure(), which syntax_message() picks up. Numbers stay text
 * until a codec converts them.
 */
#include "support/json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <fmt/format.h>

#include "support/debug.h"
#include "support/utf8.h"

namespace kelvo_client::support::json {
namespace {

// The 129th nested container is refused, by both builders. The limit also bounds the recursion of
// append_tokens() and Codec<Value>::read() over parsed input, which use one call per level.
constexpr int kMaxDepth = 128;

Node make_node(Node::Kind kind) {
  Node n;
  n.kind = kind;
  return n;
}

// A stream over the caller's text that RapidJSON does not copy into locals, so Tell() in a
// handler callback is the offset just past the value being reported. It reads as NUL at the
// end, which is where RapidJSON stops; a NUL inside the text stops it early too, and the
// offset check after parsing catches what hides behind one.
struct PositionStream {
  using Ch = char;
  // Keeps pointers only, so the text must outlive the stream. For an empty text head equals end
  // from the start and nothing is dereferenced.
  PositionStream(const char* text, std::size_t size) : begin(text), head(text), end(text + size) {}
  Ch Peek() const { return head == end ? '\0' : *head; }
  Ch Take() { return head == end ? '\0' : *head++; }
  std::size_t Tell() const { return static_cast<std::size_t>(head - begin); }
  // The writing half of RapidJSON's stream interface, idle here because parse() does not decode in
  // place. DecodingStream hides these methods rather than overriding them: the reader is a
  // template and calls what the static type offers, so a DecodingStream must reach it as that type
  // and not as its base.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }
  const char* begin;
  const char* head;
  const char* end;
};

// The stream of tokenize(). RapidJSON's in-place mode hands a string's decoded bytes to the
// stream (Put) instead of collecting them on its own stack, from where a handler would copy
// them once more; here they go to `decoded`, never over the caller's text, which stays as
// given (error positions count its lines). Handlers take a string's text from `decoded` and
// a number's from the source: the pointers RapidJSON passes in this mode are not used.
struct DecodingStream : PositionStream {
  DecodingStream(const char* text, std::size_t size) : PositionStream(text, size) {}
  // Starts each string with an empty buffer, so `decoded` holds one string at a time. The null
  // pointer is what handlers later receive as the text, which is why they must not read it.
  Ch* PutBegin() {
    decoded.clear();
    return nullptr;
  }
  void Put(Ch c) {
    if (decoded.size() == decoded.capacity()) make_room();
    decoded.push_back(c);
  }
  // Counts the terminating NUL that RapidJSON puts last.
  std::size_t PutEnd(Ch*) { return decoded.size(); }

  std::string decoded;

 private:
  // Room for the rest of the string at once (decoded it is never longer than in the source),
  // so a long one is not copied over and over as it grows. Called inside a string, never
  // inside an escape: the scan finds its closing quote.
  void make_room() {
    // An escape is stepped over as a pair, so the quote in \" is not taken for the closing one.
    // The scan runs on the source from the current position, and its distance is the upper bound
    // for what is still to come.
    const char* p = head;
    while (p < end && *p != '"') p += (*p == '\\' && p + 1 < end) ? 2 : 1;
    std::size_t rest = static_cast<std::size_t>(p - head);
    // The + 1 is for the terminating NUL. Doubling as the lower bound keeps a run of slightly
    // longer strings from reallocating each time.
    decoded.reserve(std::max(decoded.capacity() * 2, decoded.size() + rest + 1));
  }
};

bool number_in_range(std::string_view raw) {
  if (raw.find_first_of(".eE") == std::string_view::npos) return true;
  double d = std::strtod(std::string(raw).c_str(), nullptr);
  return std::isfinite(d);
}

// Builds the Node tree from the SAX events, recording where each value ends.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  // `stream` must be the very object the reader consumes, since its position at the time of a
  // callback is what offset() records; it must also outlive the builder.
  explicit TreeBuilder(const PositionStream& stream) : stream_(stream) {}

  bool Null() { return leaf(make_node(Node::Kind::Null)); }
  bool Bool(bool b) {
    Node n = make_node(Node::Kind::Bool);
    n.boolean = b;
    return leaf(std::move(n));
  }
  // The digits are kept as written, so 18446744073709551615 loses nothing on the way through a
  // double. Returning false makes the reader stop with kParseErrorTermination, and failure_ then
  // supplies the message.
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
  // Adds the member with an empty value, which slot() hands out for the next value event. For
  // {"a":[1]} the key ends at 4, StartArray fills the member's value, and 1 becomes an item of it
  // ending at 7; the array ends at 8 and the object at 9. A repeated key is kept as a second
  // member.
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

  // Moves the tree out, so it is good for one call, after a successful parse.
  Node take_root() { return std::move(root_); }
  const std::string& failure() const { return failure_; }

 private:
  std::size_t offset() const { return stream_.Tell(); }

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

  // The container is placed in its parent first and then pushed, so the values that follow land
  // inside it until close() pops it. Its end is unknown until then.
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

// Appends one token per SAX event; strings and raw numbers go to the shared text buffer, long
// strings to buffers of their own.
class TokenBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TokenBuilder> {
 public:
  // Both references are kept: the stream must be the one being parsed, and `out` is filled
  // directly, so after a failed parse it holds a partial list.
  TokenBuilder(DecodingStream& stream, Tokens& out) : stream_(stream), out_(out) {}

  bool Null() { return add(Token::Kind::Null, offset()); }
  bool Bool(bool b) {
    Token& t = push(Token::Kind::Bool, offset());
    t.boolean = b;
    return true;
  }
  // The number ends where the stream stands.
  bool RawNumber(const char*, rapidjson::SizeType len, bool) {
    // The stream stands just past the number, so its start is len bytes back: in [12] the offset
    // is 3 and len is 2, which gives start 1.
    const char* s = stream_.begin + offset() - len;
    if (!number_in_range(std::string_view(s, len))) {
      failure_ = "number out of range";
      return false;
    }
    return with_text(Token::Kind::Number, s, len);
  }
  bool String(const char*, rapidjson::SizeType len, bool) { return decoded(Token::Kind::String, len); }
  bool Key(const char*, rapidjson::SizeType len, bool) { return decoded(Token::Kind::Key, len); }
  bool StartObject() { return open(Token::Kind::BeginObject); }
  bool EndObject(rapidjson::SizeType) { return close(Token::Kind::EndObject); }
  bool StartArray() { return open(Token::Kind::BeginArray); }
  bool EndArray(rapidjson::SizeType) { return close(Token::Kind::EndArray); }

  const std::string& failure() const { return failure_; }

 private:
  std::size_t offset() const { return stream_.Tell(); }

  Token& push(Token::Kind kind, std::size_t end) {
    // The reference holds only until the next push(), which may move the list's storage.
    Token& t = out_.list.emplace_back();
    t.kind = kind;
    // The narrowing loses nothing because tokenize() refuses longer texts and no value ends past
    // the text. The same bound covers offsets into the shared text, as decoded strings are never
    // longer than their source.
    t.end = static_cast<std::uint32_t>(end);
    return t;
  }
  bool add(Token::Kind kind, std::size_t end) {
    push(kind, end);
    return true;
  }
  // Text is found by offset and size, not by pointer, because the shared buffer moves as it grows.
  // {"a":"x"} leaves "ax" there, with the key at offset 0 and the string at offset 1.
  bool with_text(Token::Kind kind, const char* s, rapidjson::SizeType len) {
    Token& t = push(kind, offset());
    t.text_offset = static_cast<std::uint32_t>(out_.text.size());
    t.text_size = len;
    out_.text.append(s, len);
    return true;
  }
  bool decoded(Token::Kind kind, rapidjson::SizeType len) {
    std::string& text = stream_.decoded;
    text.resize(len);  // without the NUL
    // Keys always go to the shared buffer, whatever their length; only string values may get one
    // of their own.
    if (kind != Token::Kind::String || len < kSeparateStringBytes) return with_text(kind, text.data(), len);
    Token& t = push(kind, offset());
    t.separate = true;
    // For a separate string this is the index into `separate`, not a byte offset.
    t.text_offset = static_cast<std::uint32_t>(out_.separate.size());
    t.text_size = len;
    // Hands over the decoded buffer without a copy. The next line gives the stream a fresh empty
    // string, so the following value does not build on a moved-from one.
    out_.separate.push_back(std::move(text));
    text = std::string();
    return true;
  }
  bool open(Token::Kind kind) {
    if (depth_ >= kMaxDepth) {
      failure_ = "recursion limit exceeded";
      return false;
    }
    ++depth_;
    // Only the end of a container is ever named in an error.
    return add(kind, offset());
  }
  // The parser reports the end of a container before it consumes the bracket.
  bool close(Token::Kind kind) {
    --depth_;
    return add(kind, offset() + 1);
  }

  DecodingStream& stream_;
  Tokens& out_;
  int depth_ = 0;
  std::string failure_;
};

// Walks the tree depth first and emits the order that TokenBuilder gives for text: a key directly
// before its value, and each container between its begin and end tokens. Strings of any length go
// to the shared text here, none to a separate buffer.
void append_tokens(const Node& node, Tokens& out) {
  auto push = [&](Token::Kind kind, std::size_t end) -> Token& {
    Token& t = out.list.emplace_back();
    t.kind = kind;
    t.end = static_cast<std::uint32_t>(end);
    return t;
  };
  auto with_text = [&](Token::Kind kind, const std::string& text, std::size_t end) {
    Token& t = push(kind, end);
    t.text_offset = static_cast<std::uint32_t>(out.text.size());
    t.text_size = static_cast<std::uint32_t>(text.size());
    out.text += text;
  };
  switch (node.kind) {
    case Node::Kind::Null: push(Token::Kind::Null, node.end); return;
    case Node::Kind::Bool: push(Token::Kind::Bool, node.end).boolean = node.boolean; return;
    case Node::Kind::Number: with_text(Token::Kind::Number, node.text, node.end); return;
    case Node::Kind::String: with_text(Token::Kind::String, node.text, node.end); return;
    case Node::Kind::Array:
      // A Node stores no start, so the begin token carries the container's end as well.
      push(Token::Kind::BeginArray, node.end);
      for (const Node& item : node.items) append_tokens(item, out);
      push(Token::Kind::EndArray, node.end);
      return;
    case Node::Kind::Object:
      push(Token::Kind::BeginObject, node.end);
      for (const Member& m : node.members) {
        with_text(Token::Kind::Key, m.key, m.key_end);
        append_tokens(m.value, out);
      }
      push(Token::Kind::EndObject, node.end);
      return;
  }
}

// Turns RapidJSON's code into the wording used in errors. Where the parser stopped decides between
// input that was cut off and input that is wrong: "[1" gives "EOF while parsing a list", while "[1
// 2]" gives "expected `,` or `]`".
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
      // One code covers both a raw control character inside a string and bytes that are not UTF-8;
      // the byte at the offset tells them apart. The cast keeps bytes from 0x80 up from comparing
      // as negative.
      if (offset < text.size() && static_cast<unsigned char>(text[offset]) < 0x20) {
        return "control character (\\u0000-\\u001F) found while parsing a string";
      }
      return "invalid unicode code point";
    case rapidjson::kParseErrorNumberTooBig: return "number out of range";
    case rapidjson::kParseErrorNumberMissFraction:
    case rapidjson::kParseErrorNumberMissExponent: return "invalid number";
    // A builder's callback returned false, so the builder's own reason is the message.
    case rapidjson::kParseErrorTermination: return failure.empty() ? "syntax error" : failure;
    case rapidjson::kParseErrorUnspecificSyntaxError: return "syntax error";
  }
  return "syntax error";
}

// Rust-like display of a double: shortest round-trip digits, never an exponent, ".0" on
// whole numbers.
std::string float_text(std::string_view raw) {
  double d = std::strtod(std::string(raw).c_str(), nullptr);
  // The fixed form of a finite double stays below 350 characters: 309 digits at the large end,
  // about 324 decimals at the small end.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string out(buf, res.ptr);
  // 1e2 prints as "100" and becomes "100.0", so it cannot be mistaken for an integer in a message;
  // 0.5 stays as it is.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace

// `offset` counts the bytes up to and including the one to name, so the column is 1-based and
// counted in bytes. If the last of them is a newline, the result is column 0 of the next line. A
// source that is not placed gives the bare message.
Error Source::error_at(std::string message, std::size_t offset) const {
  if (!placed_) return Error(std::move(message));
  // Errors at the end of input arrive one past the text, because callers add 1; they are pulled
  // back to the last byte.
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
  PositionStream stream(text.data(), text.size());
  TreeBuilder builder(stream);
  rapidjson::Reader reader;
  // Encoding validation makes bad UTF-8 fail here rather than in a later consumer. The iterative
  // mode keeps nesting off the call stack while parsing, and numbers as strings lets the builders
  // keep the exact digits.
  constexpr unsigned kFlags =
      rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult ok = reader.Parse<kFlags>(stream, builder);
  Source src(text);
  if (!ok) {
    std::size_t offset = ok.Offset();
    // RapidJSON's offset is that of the offending byte, while error_at() wants the count including
    // it. In {"a" 1} the parser stops at offset 5, which is reported as column 6.
    return src.error_at(syntax_message(ok.Code(), text, offset, builder.failure()), offset + 1);
  }
  // Only white space may follow; RapidJSON skipped it already, so anything left is trailing.
  if (stream.Tell() != text.size()) return src.error_at("trailing characters", stream.Tell() + 1);
  return builder.take_root();
}

// Gives the flat form of the same grammar and the same errors as parse(). Tokens refer to their
// own buffers and not to `text`, so the list may outlive the text; a Source for later errors still
// needs it.
Result<Tokens> tokenize(std::string_view text) {
  Source src(text);
  // Offsets are kept in 32 bits; the replies this reads are capped far below.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return Error("JSON text too long");
  Tokens tokens;
  // A value takes one token per 6 bytes or more ("[1,2,3" gives one per 2; a record of keys
  // and values about one per 8). Reserving avoids the copies of repeated doubling.
  tokens.list.reserve(text.size() / 8 + 1);
  DecodingStream stream(text.data(), text.size());
  TokenBuilder builder(stream, tokens);
  rapidjson::Reader reader;
  // The in-place flag is what routes decoded strings into DecodingStream::decoded. TokenBuilder
  // depends on it, and on numbers arriving as raw text whose length matches the source.
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult ok = reader.Parse<kFlags>(stream, builder);
  if (!ok) {
    std::size_t offset = ok.Offset();
    return src.error_at(syntax_message(ok.Code(), text, offset, builder.failure()), offset + 1);
  }
  if (stream.Tell() != text.size()) return src.error_at("trailing characters", stream.Tell() + 1);
  return tokens;
}

// Lets a tree be read by the codecs. The end offsets are those of the text the tree was parsed
// from, so they mean something only with a Source over that text.
Tokens tokens_of(const Node& node) {
  Tokens tokens;
  append_tokens(node, tokens);
  return tokens;
}

// Steps over one whole value and returns its end. The reader must stand at the value's first
// token; a scalar ends at once with depth 0. For {"a":[1]} the depth goes 1, 2, 1, 0 and the
// closing brace's end, 9, is returned. There is no bounds check: the loop relies on begin and end
// tokens being balanced.
std::size_t TokenReader::skip_value() {
  std::size_t depth = 0;
  for (;;) {
    const Token& t = tokens_.list[pos_++];
    switch (t.kind) {
      case Token::Kind::BeginObject:
      case Token::Kind::BeginArray: ++depth; break;
      case Token::Kind::EndObject:
      case Token::Kind::EndArray: --depth; break;
      // A key never completes a value, so the depth test is passed over.
      case Token::Kind::Key: continue;
      case Token::Kind::Null:
      case Token::Kind::Bool:
      case Token::Kind::Number:
      case Token::Kind::String: break;
    }
    if (depth == 0) return t.end;
  }
}

namespace {

// Goes by the form that parse_integer() finds: -5 is "integer `-5`" and 1e2 is "floating point
// `100.0`". Whole numbers beyond 64 bits are described as floating point too.
std::string describe_number(std::string_view raw) {
  std::int64_t s = 0;
  std::uint64_t u = 0;
  switch (detail::parse_integer(raw, s, u)) {
    case detail::IntParse::Signed: return fmt::format("integer `{}`", s);
    case detail::IntParse::Unsigned: return fmt::format("integer `{}`", u);
    case detail::IntParse::NotInteger: return fmt::format("floating point `{}`", float_text(raw));
  }
  return "number";
}

std::string describe(const TokenReader& in, const Token& t) {
  switch (t.kind) {
    case Token::Kind::Null: return "null";
    case Token::Kind::Bool: return t.boolean ? "boolean `true`" : "boolean `false`";
    case Token::Kind::Number: return describe_number(in.text(t));
    case Token::Kind::String: return "string " + debug_str(in.text(t));
    case Token::Kind::BeginArray: return "sequence";
    case Token::Kind::BeginObject: return "map";
    case Token::Kind::Key:
    case Token::Kind::EndObject:
    case Token::Kind::EndArray: break;
  }
  return "value";
}

}  // namespace

// The description must be made before skip_value() moves the reader off the token. The error lies
// at the end of the whole value, so [1,2] in place of a string is reported as a sequence at column
// 5, and the reader is left behind it.
Error invalid_type(const Source& src, TokenReader& in, std::string_view expected) {
  std::string what = describe(in, in.peek());
  std::size_t end = in.skip_value();
  return src.error_at(fmt::format("invalid type: {}, expected {}", what, expected), end);
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return node.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Number: return describe_number(node.text);
    case Node::Kind::String: return "string " + debug_str(node.text);
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "value";
}

// The tree form has the end at hand, so nothing needs skipping; the wording matches the token
// form.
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

Error trailing_in_array(const Source& src, std::size_t offset) { return src.error_at("trailing characters", offset); }

// Skips the value the reader stands at, so that the error is placed at its end. The error is then
// rebuilt from the finished message to carry ListTooLong, which lets callers recognise it with
// find<ListTooLong>() instead of by its text.
Error too_many_entries(const Source& src, TokenReader& in, std::size_t limit) {
  std::size_t end = in.skip_value();
  Error error = src.error_at(fmt::format("more than {} entries", limit), end);
  return Error::with_payload(error.message(), ListTooLong{limit});
}

// Only the output that matches the result may be read: `s` for Signed, `u` for Unsigned. The sign
// alone decides between them, so 5 is Unsigned and -5 is Signed. 5.0 and 1e3 are NotInteger
// although whole, and so is 18446744073709551616, which overflows 64 bits.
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

// For a number of the right type but an unfitting value. Unlike invalid_type() it leaves the
// reader where it is, and the current token must be a number.
Error invalid_value_integer(const Source& src, const TokenReader& in, std::string_view expected) {
  const Token& t = in.peek();
  return src.error_at(fmt::format("invalid value: {}, expected {}", describe_number(in.text(t)), expected), t.end);
}

}  // namespace detail

// The pattern of the scalar codecs: the reader stands at the value on entry and just past it on
// return, after a type error too, because invalid_type() skips the value. `out` is untouched on
// such an error.
Status Codec<std::string>::read(const Source& src, TokenReader& in, std::string& out) {
  const Token& t = in.peek();
  if (t.kind != Token::Kind::String) return invalid_type(src, in, expected());
  out = in.take_text(t);
  in.advance();
  return {};
}

Status Codec<std::string>::write(const std::string& value, Value& out) {
  out = value;
  return {};
}

Status Codec<bool>::read(const Source& src, TokenReader& in, bool& out) {
  const Token& t = in.peek();
  if (t.kind != Token::Kind::Bool) return invalid_type(src, in, expected());
  out = t.boolean;
  in.advance();
  return {};
}

// Integers are accepted as well, so 5 reads as 5.0.
Status Codec<double>::read(const Source& src, TokenReader& in, double& out) {
  const Token& t = in.peek();
  if (t.kind != Token::Kind::Number) return invalid_type(src, in, expected());
  out = std::strtod(std::string(in.text(t)).c_str(), nullptr);
  in.advance();
  return {};
}

Status Codec<std::filesystem::path>::read(const Source& src, TokenReader& in, std::filesystem::path& out) {
  const Token& t = in.peek();
  if (t.kind != Token::Kind::String) return invalid_type(src, in, expected());
  out = std::filesystem::path(std::string(in.text(t)));
  in.advance();
  return {};
}

// A POSIX path may hold bytes that are not UTF-8, which a JSON string cannot carry. The dump is
// made only to provoke the exception for them and its text is dropped; `out` is set after the
// check has passed.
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

// Rebuilds any value as a nlohmann one, calling itself for each item and member. The reader moves
// on before the switch, so a scalar is finished at that point and a container's loop starts at its
// first child or its end token.
Status Codec<Value>::read(const Source& src, TokenReader& in, Value& out) {
  const Token& t = in.peek();
  in.advance();
  switch (t.kind) {
    case Token::Kind::Null: out = nullptr; return {};
    case Token::Kind::Bool: out = t.boolean; return {};
    case Token::Kind::String: out = std::string(in.text(t)); return {};
    case Token::Kind::Number: {
      std::int64_t s = 0;
      std::uint64_t u = 0;
      // Integers keep all 64 bits, signed or unsigned by their form; fractions, exponents and
      // larger whole numbers become doubles.
      switch (detail::parse_integer(in.text(t), s, u)) {
        case detail::IntParse::Signed: out = s; return {};
        case detail::IntParse::Unsigned: out = u; return {};
        case detail::IntParse::NotInteger: out = std::strtod(std::string(in.text(t)).c_str(), nullptr); return {};
      }
      return {};
    }
    case Token::Kind::BeginArray:
      out = Value::array();
      // The end token seen here is always this array's own, since each nested read() consumes its
      // value up to and including its end.
      while (in.peek().kind != Token::Kind::EndArray) {
        Value v;
        KELVO_TRY(read(src, in, v));
        out.push_back(std::move(v));
      }
      in.advance();
      return {};
    case Token::Kind::BeginObject:
      out = Value::object();
      while (in.peek().kind != Token::Kind::EndObject) {
        std::string key(in.text(in.peek()));
        in.advance();
        Value v;
        KELVO_TRY(read(src, in, v));
        // The last of several equal keys wins: {"a":1,"a":2} gives 2.
        out[key] = std::move(v);
      }
      in.advance();
      return {};
    case Token::Kind::Key:
    case Token::Kind::EndObject:
    case Token::Kind::EndArray: break;
  }
  return {};
}

// Indents by 2 spaces or, with -1, writes a single line. Non-ASCII text stays unescaped, and the
// strict handler throws on invalid UTF-8, which becomes an Error here so that no exception leaves.
Result<std::string> dump(const Value& value, bool pretty) {
  try {
    return value.dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return Error(fmt::format("invalid UTF-8 in JSON text: {}", e.what()));
  }
}

// Writes one quoted JSON string without building a Value for valid text. A first pass counts the
// exact output size, so the second appends into a buffer that need not grow.
Result<std::string> string_literal(std::string_view text) {
  // The writer's own error text for what it refuses.
  if (!utf8::is_valid(text)) return dump(Value(std::string(text)), false);
  auto escaped_size = [](unsigned char c) -> std::size_t {
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') return 2;
    return c < 0x20 ? 6 : 1;
  };
  std::size_t size = 2;
  for (char c : text) size += escaped_size(static_cast<unsigned char>(c));
  std::string out;
  out.reserve(size);
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // Where char is signed, the bytes of non-ASCII characters are negative and would count as
        // control characters without the cast; with it they are copied through unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace kelvo_client::support::json
