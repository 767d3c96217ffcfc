// support/json.h - the one typed JSON record layer.
//
// A record declares its fields once; reading, writing and every error text derive from that
// declaration:
//
//   struct Config {
//     std::optional<std::string> subdomain;
//     std::string api_base_url;
//     bool show_debug_logs = false;
//
//     static constexpr std::string_view kJsonName = "Config";
//     static constexpr auto json_fields() {
//       namespace j = kelvo_client::support::json;
//       return std::tuple{j::optional("subdomain", &Config::subdomain),
//                         j::required("api_base_url", &Config::api_base_url),
//                         j::defaulted("show_debug_logs", &Config::show_debug_logs)};
//     }
//   };
//
//   Result<Config> c = json::from_str<Config>(text);
//   Result<std::string> s = json::to_pretty_string(c);
//
// Reading rules: keys match exactly; unknown keys are skipped; a key given twice fails with
// "duplicate field `k`" (a key and its alias count as one); an absent required key fails
// with "missing field `k`"; optional = absent or null gives none; defaulted = absent gives
// the default, null is a type error; integers must fit the field's width ("invalid value")
// and must be written as integers ("invalid type" otherwise); a record may also be given as
// an array of its values in declaration order ("invalid length n, expected struct X with N
// elements"); nesting is limited to 128 levels; only white space may follow the value.
// Every reading error ends with " at line L column C".
//
// Writing: declared key order, compact or in the two-blank pretty form, only the escapes
// JSON requires; text that is not UTF-8 is refused.
//
// Other types plug in by specialising Codec<T> (see the integer and string codecs below).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/error.h"

namespace kelvo_client::support::json {

// A passthrough JSON value (records handed on unchanged) and the writer's tree.
using Value = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------
// Parsed document

struct Member;

struct Node {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;             // a string's value, or a number's raw text
  std::vector<Node> items;      // Array
  std::vector<Member> members;  // Object, in document order, duplicates kept
  std::size_t end = 0;          // byte offset just past the value
};

struct Member {
  std::string key;
  std::size_t key_end = 0;  // byte offset just past the key
  Node value;
};

// The text being read, for turning offsets into " at line L column C".
class Source {
 public:
  explicit Source(std::string_view text) : text_(text) {}
  // For a value taken out of a larger document (a command's argument): its errors name no
  // position, since the text they would point into is not what the caller wrote.
  static Source without_positions() {
    Source s{std::string_view()};
    s.placed_ = false;
    return s;
  }
  // An error whose message ends with the position of the byte just before `offset`.
  Error error_at(std::string message, std::size_t offset) const;

 private:
  std::string_view text_;
  bool placed_ = true;
};

// Parses JSON text into a Node tree (syntax, UTF-8, nesting and trailing-text checks). For
// small documents that are walked by hand (command arguments); records read from text go
// through the token list below, which costs a fraction of the tree's memory.
Result<Node> parse(std::string_view text);

// ---------------------------------------------------------------------------------------
// Token list: a parsed document as one flat array of 16-byte tokens, its strings (decoded)
// and raw number texts side by side in one buffer. A record of a few dozen bytes of JSON
// costs about three times its text here, where a Node tree costs more than ten.

struct Token {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, BeginObject, Key, EndObject, BeginArray, EndArray };
  Kind kind = Kind::Null;
  bool boolean = false;
  bool separate = false;          // String: its text is Tokens::separate[text_offset]
  std::uint32_t end = 0;          // byte offset just past the token (a key: past the key)
  std::uint32_t text_offset = 0;  // String, Key, Number: where its text lies in Tokens::text
  std::uint32_t text_size = 0;
};

// Strings of this many bytes or more are held apart, so that reading one into a record moves
// it instead of copying it: a reply that carries a whole page holds its text once, beside the
// reply's own bytes.
inline constexpr std::size_t kSeparateStringBytes = 64 * 1024;

struct Tokens {
  std::string text;
  std::vector<Token> list;
  std::vector<std::string> separate;
};

// Parses JSON text into tokens, with the same checks and errors as parse(). Text of 4 GiB
// or more is refused ("JSON text too long").
Result<Tokens> tokenize(std::string_view text);
// The tokens of a Node tree (its offsets kept), for values that were parsed as a tree.
Tokens tokens_of(const Node& node);

// A cursor over a well-formed token list: every value it is asked for is there.
class TokenReader {
 public:
  explicit TokenReader(const Tokens& tokens) : tokens_(tokens) {}
  // A reader that may move the separately held strings out (take_text()).
  explicit TokenReader(Tokens& tokens) : tokens_(tokens), movable_(&tokens) {}
  const Token& peek() const { return tokens_.list[pos_]; }
  std::string_view text(const Token& token) const {
    if (token.separate) return tokens_.separate[token.text_offset];
    return std::string_view(tokens_.text).substr(token.text_offset, token.text_size);
  }
  // The token's text as a string of its own: a separately held one is moved out (its text()
  // is empty afterwards), any other copied. Each token is read once, so nothing looks again.
  std::string take_text(const Token& token) {
    if (token.separate && movable_ != nullptr) return std::move(movable_->separate[token.text_offset]);
    return std::string(text(token));
  }
  void advance() { ++pos_; }
  // Skips the value at the cursor (a container with everything inside); its end offset.
  std::size_t skip_value();

 private:
  const Tokens& tokens_;
  Tokens* movable_ = nullptr;
  std::size_t pos_ = 0;
};

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map": how a value appears in "invalid type" errors.
std::string describe(const Node& node);

Error invalid_type(const Source& src, const Node& node, std::string_view expected);
// The same for the value at the cursor, which is skipped.
Error invalid_type(const Source& src, TokenReader& in, std::string_view expected);

// Payload of a list (or map) that holds more entries than its field allows: callers name
// the list and the limit in their own words.
struct ListTooLong {
  std::size_t limit = 0;
};

// ---------------------------------------------------------------------------------------
// Codecs

template <class T, class = void>
struct Codec;  // static std::string expected(); Status read(const Source&, TokenReader&, T&);
               // Status read(const Source&, const Node&, T&) (see read_tree);
               // Status write(const T&, Value&)

// Reads a value that was parsed as a Node tree, through its tokens.
template <class T>
Status read_tree(const Source& src, const Node& node, T& out) {
  Tokens tokens = tokens_of(node);
  TokenReader in(tokens);
  return Codec<T>::read(src, in, out);
}

template <class T>
concept Record = requires {
  T::json_fields();
  { T::kJsonName } -> std::convertible_to<std::string_view>;
};

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Presence presence;
  std::string_view alias{};
  bool omit_none = false;       // writing: an absent optional value is left out
  bool tail = false;            // array form: may be missing at the end (takes its default)
  std::size_t max_entries = 0;  // a list or map: more entries fail (ListTooLong); 0: no limit
  M (*make_default)() = nullptr;

  constexpr Field(std::string_view k, M R::*m, Presence p) : key(k), member(m), presence(p) {}

  constexpr Field with_alias(std::string_view a) const {
    Field f = *this;
    f.alias = a;
    return f;
  }
  constexpr Field omit_when_none() const {
    Field f = *this;
    f.omit_none = true;
    return f;
  }
  constexpr Field may_be_missing_at_end() const {
    Field f = *this;
    f.tail = true;
    return f;
  }
  // A list or map from outside: reading stops at the first entry beyond `n`.
  constexpr Field at_most(std::size_t n) const {
    Field f = *this;
    f.max_entries = n;
    return f;
  }
  constexpr Field default_from(M (*fn)()) const {
    Field f = *this;
    f.make_default = fn;
    return f;
  }
  bool matches(std::string_view k) const { return k == key || (!alias.empty() && k == alias); }
};

template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
  return Field<R, M>{key, member, Presence::Required};
}
template <class R, class M>
constexpr Field<R, M> optional(std::string_view key, M R::*member) {
  return Field<R, M>{key, member, Presence::Optional};
}
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member) {
  return Field<R, M>{key, member, Presence::Defaulted};
}

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept LimitedRead = requires(const Source& src, TokenReader& in, T& out, std::size_t n) {
  { Codec<T>::read_at_most(src, in, out, n) } -> std::same_as<Status>;
};

template <class M>
void reset_to_none(M& m) {
  if constexpr (is_optional<M>::value) m = std::nullopt;
}

Error missing_field(const Source& src, std::string_view key, std::size_t offset);
Error duplicate_field(const Source& src, std::string_view key, std::size_t offset);
Error invalid_length(const Source& src, std::size_t got, std::string_view expected, std::size_t offset);
Error trailing_in_array(const Source& src, std::size_t offset);
// "more than N entries" at the end of the first entry beyond the limit, which is skipped.
Error too_many_entries(const Source& src, TokenReader& in, std::size_t limit);

// One field's value at the cursor: null for an optional, the list limit for a list.
template <class M>
Status read_field_value(const Source& src, TokenReader& in, M& out, std::size_t max_entries) {
  if constexpr (is_optional<M>::value) {
    if (in.peek().kind == Token::Kind::Null) {
      in.advance();
      out = std::nullopt;
      return {};
    }
  }
  if constexpr (LimitedRead<M>) {
    if (max_entries != 0) return Codec<M>::read_at_most(src, in, out, max_entries);
  }
  return Codec<M>::read(src, in, out);
}

}  // namespace detail

// json::absent_reads_as_none<T> - whether a missing key gives "none" for a value of type T,
// as it does for an optional() field: true for std::optional; any other type needs its key.
// For readers of single values by key (command arguments) that follow the record rules.
template <class T>
inline constexpr bool absent_reads_as_none = detail::is_optional<T>::value;

// Records: anything with json_fields() and kJsonName.
template <Record R>
struct Codec<R> {
  static std::string expected() { return "struct " + std::string(R::kJsonName); }

  static Status read(const Source& src, const Node& node, R& out) { return read_tree(src, node, out); }
  static Status read(const Source& src, TokenReader& in, R& out) {
    constexpr auto fields = R::json_fields();
    constexpr std::size_t n = std::tuple_size_v<decltype(fields)>;
    const Token::Kind kind = in.peek().kind;
    if (kind == Token::Kind::BeginObject) {
      in.advance();
      return read_object(src, in, out, fields, std::make_index_sequence<n>{});
    }
    if (kind == Token::Kind::BeginArray) {
      in.advance();
      return read_array(src, in, out, fields, std::make_index_sequence<n>{});
    }
    return invalid_type(src, in, expected());
  }

  static Status write(const R& value, Value& out) {
    out = Value::object();
    Status status;
    std::apply([&](const auto&... f) { (write_field(value, f, out, status), ...); }, R::json_fields());
    return status;
  }

 private:
  // `out` is freshly value-initialised, so without a default function the member keeps
  // the record's own initial value.
  template <class F>
  static void apply_default(R& out, const F& f) {
    if (f.make_default) out.*(f.member) = f.make_default();
  }

  template <class Fields, std::size_t... I>
  static Status read_object(const Source& src, TokenReader& in, R& out, const Fields& fields,
                            std::index_sequence<I...>) {
    bool seen[sizeof...(I) + 1] = {};
    for (;;) {
      const Token& token = in.peek();
      if (token.kind == Token::Kind::EndObject) break;
      const std::string_view key = in.text(token);
      const std::size_t key_end = token.end;
      in.advance();
      Status st;
      const bool known = ((std::get<I>(fields).matches(key)
                               ? (st = read_member(src, in, key_end, out, std::get<I>(fields), seen[I]), true)
                               : false) ||
                          ...);
      if (!st) return st;
      if (!known) in.skip_value();
    }
    const std::size_t end = in.peek().end;
    in.advance();
    // The first absent required field, in declaration order.
    Status missing;
    (void)((!seen[I] && !settle_absent(src, end, out, std::get<I>(fields), missing)) || ...);
    return missing;
  }

  template <class F>
  static Status read_member(const Source& src, TokenReader& in, std::size_t key_end, R& out, const F& f, bool& seen) {
    if (seen) return detail::duplicate_field(src, f.key, key_end);
    seen = true;
    return detail::read_field_value(src, in, out.*(f.member), f.max_entries);
  }

  // Fills an absent field; false (with `missing` set) for an absent required one.
  template <class F>
  static bool settle_absent(const Source& src, std::size_t end, R& out, const F& f, Status& missing) {
    switch (f.presence) {
      case Presence::Required: missing = detail::missing_field(src, f.key, end); return false;
      case Presence::Optional: detail::reset_to_none(out.*(f.member)); return true;
      case Presence::Defaulted: apply_default(out, f); return true;
    }
    return true;
  }

  template <class Fields, std::size_t... I>
  static Status read_array(const Source& src, TokenReader& in, R& out, const Fields& fields,
                           std::index_sequence<I...>) {
    constexpr std::size_t n = sizeof...(I);
    Status st;
    (void)((st = read_item(src, in, out, std::get<I>(fields), I, n), !st) || ...);
    if (!st) return st;
    if (in.peek().kind != Token::Kind::EndArray) return detail::trailing_in_array(src, in.skip_value());
    in.advance();
    return {};
  }

  template <class F>
  static Status read_item(const Source& src, TokenReader& in, R& out, const F& f, std::size_t index,
                          std::size_t count) {
    if (in.peek().kind == Token::Kind::EndArray) {
      if (!f.tail) {
        return detail::invalid_length(src, index,
                                      "struct " + std::string(R::kJsonName) + " with " + std::to_string(count) +
                                          (count == 1 ? " element" : " elements"),
                                      in.peek().end);
      }
      if (f.presence == Presence::Optional) {
        detail::reset_to_none(out.*(f.member));
      } else {
        apply_default(out, f);
      }
      return {};
    }
    return detail::read_field_value(src, in, out.*(f.member), f.max_entries);
  }

  template <class F>
  static void write_field(const R& value, const F& f, Value& out, Status& status) {
    if (!status) return;
    const auto& m = value.*(f.member);
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (detail::is_optional<M>::value) {
      if (!m) {
        if (!f.omit_none) out[std::string(f.key)] = nullptr;
        return;
      }
    }
    Value v;
    status = Codec<M>::write(m, v);
    if (status) out[std::string(f.key)] = std::move(v);
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::string expected() { return Codec<T>::expected(); }
  static Status read(const Source& src, const Node& node, std::optional<T>& out) { return read_tree(src, node, out); }
  static Status read(const Source& src, TokenReader& in, std::optional<T>& out) {
    if (in.peek().kind == Token::Kind::Null) {
      in.advance();
      out.reset();
      return {};
    }
    T value{};
    KELVO_TRY(Codec<T>::read(src, in, value));
    out = std::move(value);
    return {};
  }
  static Status write(const std::optional<T>& value, Value& out) {
    if (!value) {
      out = nullptr;
      return {};
    }
    return Codec<T>::write(*value, out);
  }
};

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static Status read(const Source& src, const Node& node, std::string& out) { return read_tree(src, node, out); }
  static Status read(const Source& src, TokenReader& in, std::string& out);
  static Status write(const std::string& value, Value& out);
};

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static Status read(const Source& src, const Node& node, bool& out) { return read_tree(src, node, out); }
  static Status read(const Source& src, TokenReader& in, bool& out);
  static Status write(bool value, Value& out) {
    out = value;
    return {};
  }
};

// Integers: JSON integers only, within the field's range.
namespace detail {
enum class IntParse : std::uint8_t { Signed, Unsigned, NotInteger };
// Classifies a number's raw text; integers beyond the 64-bit ranges count as NotInteger.
IntParse parse_integer(std::string_view raw, std::int64_t& s, std::uint64_t& u);
// "invalid value: integer `N`, expected E" at the end of the number token at the cursor.
Error invalid_value_integer(const Source& src, const TokenReader& in, std::string_view expected);
}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::string expected() {
    std::string bits = std::to_string(sizeof(T) * 8);
    return (std::is_signed_v<T> ? "i" : "u") + bits;
  }
  static Status read(const Source& src, const Node& node, T& out) { return read_tree(src, node, out); }
  static Status read(const Source& src, TokenReader& in, T& out) {
    const Token& token = in.peek();
    if (token.kind != Token::Kind::Number) return invalid_type(src, in, expected());
    std::int64_t s = 0;
    std::uint64_t u = 0;
    switch (detail::parse_integer(in.text(token), s, u)) {
      case detail::IntParse::NotInteger: return invalid_type(src, in, expected());
      case detail::IntParse::Signed:
        if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) || (std::is_unsigned_v<T> && s < 0) ||
            (s > 0 && static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
          return detail::invalid_value_integer(src, in, expected());
        }
        out = static_cast<T>(s);
        in.advance();
        return {};
      case detail::IntParse::Unsigned:
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
          return detail::invalid_value_integer(src, in, expected());
        }
        out = static_cast<T>(u);
        in.advance();
        return {};
    }
    return invalid_type(src, in, expected());
  }
  static Status write(T value, Value& out) {
    out = value;
    return {};
  }
};

template <>
struct Codec<double> {
  static std::string expected() { return "f64"; }
  static Status read(const Source& src, const Node& node, double& out) { return read_tree(src, node, out); }
  static Status read(const Source& src, TokenReader& in, double& out);
  static Status write(double value, Value& out) {
    out = value;
    return {};
  }
};

// A file-system path travels as text; a path that is not UTF-8 cannot be written.
template <>
struct Codec<std::filesystem::path> {
  static std::string expected() { return "path string"; }
  static Status read(const Source& src, const Node& node, std::filesystem::path& out) {
    return read_tree(src, node, out);
  }
  static Status read(const Source& src, TokenReader& in, std::filesystem::path& out);
  static Status write(const std::filesystem::path& value, Value& out);
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string expected() { return "a sequence"; }
  static Status read(const Source& src, const Node& node, std::vector<T>& out) { return read_tree(src, node, out); }
  static Status read(const Source& src, TokenReader& in, std::vector<T>& out) { return read_at_most(src, in, out, 0); }
  // `limit` 0: no limit.
  static Status read_at_most(const Source& src, TokenReader& in, std::vector<T>& out, std::size_t limit) {
    if (in.peek().kind != Token::Kind::BeginArray) return invalid_type(src, in, expected());
    in.advance();
    out.clear();
    while (in.peek().kind != Token::Kind::EndArray) {
      if (limit != 0 && out.size() == limit) return detail::too_many_entries(src, in, limit);
      T value{};
      KELVO_TRY(Codec<T>::read(src, in, value));
      out.push_back(std::move(value));
    }
    in.advance();
    return {};
  }
  static Status write(const std::vector<T>& value, Value& out) {
    out = Value::array();
    for (const T& item : value) {
      Value v;
      KELVO_TRY(Codec<T>::write(item, v));
      out.push_back(std::move(v));
    }
    return {};
  }
};

// Maps keep no order: the last of two equal keys wins; written in key order.
template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string expected() { return "a map"; }
  static Status read(const Source& src, const Node& node, std::map<std::string, T>& out) {
    return read_tree(src, node, out);
  }
  static Status read(const Source& src, TokenReader& in, std::map<std::string, T>& out) {
    return read_at_most(src, in, out, 0);
  }
  // `limit` 0: no limit; it counts members, a key given twice included.
  static Status read_at_most(const Source& src, TokenReader& in, std::map<std::string, T>& out, std::size_t limit) {
    if (in.peek().kind != Token::Kind::BeginObject) return invalid_type(src, in, expected());
    in.advance();
    out.clear();
    for (std::size_t count = 0; in.peek().kind != Token::Kind::EndObject; ++count) {
      if (limit != 0 && count == limit) {
        in.advance();  // the key; the entry ends with its value
        return detail::too_many_entries(src, in, limit);
      }
      std::string key(in.text(in.peek()));
      in.advance();
      T value{};
      KELVO_TRY(Codec<T>::read(src, in, value));
      out.insert_or_assign(std::move(key), std::move(value));
    }
    in.advance();
    return {};
  }
  static Status write(const std::map<std::string, T>& value, Value& out) {
    out = Value::object();
    for (const auto& [k, v] : value) {
      Value item;
      KELVO_TRY(Codec<T>::write(v, item));
      out[k] = std::move(item);
    }
    return {};
  }
};

// Any JSON value, kept as it is (numbers as integers where they fit, else as doubles).
template <>
struct Codec<Value> {
  static std::string expected() { return "any valid JSON value"; }
  static Status read(const Source& src, const Node& node, Value& out) { return read_tree(src, node, out); }
  static Status read(const Source& src, TokenReader& in, Value& out);
  static Status write(const Value& value, Value& out) {
    out = value;
    return {};
  }
};

// ---------------------------------------------------------------------------------------
// Entry points

template <class T>
Result<T> from_node(std::string_view text, const Node& node) {
  Source src(text);
  T value{};
  KELVO_TRY(read_tree(src, node, value));
  return value;
}

template <class T>
Result<T> from_str(std::string_view text) {
  KELVO_TRY_ASSIGN(Tokens tokens, tokenize(text));
  Source src(text);
  TokenReader in(tokens);
  T value{};
  KELVO_TRY(Codec<T>::read(src, in, value));
  return value;
}

// Reads a record from an already parsed passthrough value (positions refer to its compact text).
template <class T>
Result<T> from_value(const Value& value);

template <class T>
Result<Value> to_value(const T& value) {
  Value out;
  KELVO_TRY(Codec<T>::write(value, out));
  return out;
}

// Serialises a writer tree; fails on text that is not UTF-8.
Result<std::string> dump(const Value& value, bool pretty);

// A string as a JSON string literal, written as dump() writes it but without a tree: a
// whole page is then held once more, not twice.
Result<std::string> string_literal(std::string_view text);

template <class T>
Result<std::string> to_string(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return string_literal(value);
  } else {
    KELVO_TRY_ASSIGN(Value v, to_value(value));
    return dump(v, false);
  }
}

template <class T>
Result<std::string> to_pretty_string(const T& value) {
  KELVO_TRY_ASSIGN(Value v, to_value(value));
  return dump(v, true);
}

template <class T>
Result<T> from_value(const Value& value) {
  KELVO_TRY_ASSIGN(std::string text, dump(value, false));
  return from_str<T>(text);
}

}  // namespace kelvo_client::support::json
