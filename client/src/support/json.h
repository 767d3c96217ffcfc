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
  std::string text;              // a string's value, or a number's raw text
  std::vector<Node> items;       // Array
  std::vector<Member> members;   // Object, in document order, duplicates kept
  std::size_t end = 0;           // byte offset just past the value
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

// Parses JSON text into a Node tree (syntax, UTF-8, nesting and trailing-text checks).
Result<Node> parse(std::string_view text);

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map": how a value appears in "invalid type" errors.
std::string describe(const Node& node);

Error invalid_type(const Source& src, const Node& node, std::string_view expected);

// ---------------------------------------------------------------------------------------
// Codecs

template <class T, class = void>
struct Codec;  // static std::string expected(); Status read(const Source&, const Node&, T&);
               // Status write(const T&, Value&)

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
  bool omit_none = false;   // writing: an absent optional value is left out
  bool tail = false;        // array form: may be missing at the end (takes its default)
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

template <class M>
void reset_to_none(M& m) {
  if constexpr (is_optional<M>::value) m = std::nullopt;
}

Error missing_field(const Source& src, std::string_view key, std::size_t offset);
Error duplicate_field(const Source& src, std::string_view key, std::size_t offset);
Error invalid_length(const Source& src, std::size_t got, std::string_view expected, std::size_t offset);
Error trailing_in_array(const Source& src, std::size_t offset);

}  // namespace detail

// Records: anything with json_fields() and kJsonName.
template <Record R>
struct Codec<R> {
  static std::string expected() { return "struct " + std::string(R::kJsonName); }

  static Status read(const Source& src, const Node& node, R& out) {
    constexpr auto fields = R::json_fields();
    constexpr std::size_t n = std::tuple_size_v<decltype(fields)>;
    if (node.kind == Node::Kind::Object) return read_object(src, node, out, fields, std::make_index_sequence<n>{});
    if (node.kind == Node::Kind::Array) return read_array(src, node, out, fields, std::make_index_sequence<n>{});
    return invalid_type(src, node, expected());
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
  static Status read_object(const Source& src, const Node& node, R& out, const Fields& fields,
                            std::index_sequence<I...>) {
    bool seen[sizeof...(I) + 1] = {};
    for (const Member& m : node.members) {
      Status st;
      (void)((std::get<I>(fields).matches(m.key)
                  ? (st = read_member(src, m, out, std::get<I>(fields), seen[I]), true)
                  : false) ||
             ...);
      if (!st) return st;
    }
    // The first absent required field, in declaration order.
    Status missing;
    (void)((!seen[I] && !settle_absent(src, node, out, std::get<I>(fields), missing)) || ...);
    return missing;
  }

  template <class F>
  static Status read_member(const Source& src, const Member& m, R& out, const F& f, bool& seen) {
    if (seen) return detail::duplicate_field(src, f.key, m.key_end);
    seen = true;
    using M = std::remove_reference_t<decltype(out.*(f.member))>;
    if constexpr (detail::is_optional<M>::value) {
      if (m.value.kind == Node::Kind::Null) {
        out.*(f.member) = std::nullopt;
        return {};
      }
    }
    return Codec<M>::read(src, m.value, out.*(f.member));
  }

  // Fills an absent field; false (with `missing` set) for an absent required one.
  template <class F>
  static bool settle_absent(const Source& src, const Node& node, R& out, const F& f, Status& missing) {
    switch (f.presence) {
      case Presence::Required:
        missing = detail::missing_field(src, f.key, node.end);
        return false;
      case Presence::Optional:
        detail::reset_to_none(out.*(f.member));
        return true;
      case Presence::Defaulted:
        apply_default(out, f);
        return true;
    }
    return true;
  }

  template <class Fields, std::size_t... I>
  static Status read_array(const Source& src, const Node& node, R& out, const Fields& fields,
                           std::index_sequence<I...>) {
    constexpr std::size_t n = sizeof...(I);
    Status st;
    (void)((st = read_item(src, node, out, std::get<I>(fields), I, n), !st) || ...);
    if (!st) return st;
    if (node.items.size() > n) return detail::trailing_in_array(src, node.items[n].end);
    return {};
  }

  template <class F>
  static Status read_item(const Source& src, const Node& node, R& out, const F& f, std::size_t index,
                          std::size_t count) {
    if (index >= node.items.size()) {
      if (!f.tail) {
        return detail::invalid_length(
            src, index,
            "struct " + std::string(R::kJsonName) + " with " + std::to_string(count) +
                (count == 1 ? " element" : " elements"),
            node.end);
      }
      if (f.presence == Presence::Optional) {
        detail::reset_to_none(out.*(f.member));
      } else {
        apply_default(out, f);
      }
      return {};
    }
    const Node& item = node.items[index];
    using M = std::remove_reference_t<decltype(out.*(f.member))>;
    if constexpr (detail::is_optional<M>::value) {
      if (item.kind == Node::Kind::Null) {
        out.*(f.member) = std::nullopt;
        return {};
      }
    }
    return Codec<M>::read(src, item, out.*(f.member));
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
  static Status read(const Source& src, const Node& node, std::optional<T>& out) {
    if (node.kind == Node::Kind::Null) {
      out.reset();
      return {};
    }
    T value{};
    KELVO_TRY(Codec<T>::read(src, node, value));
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
  static Status read(const Source& src, const Node& node, std::string& out);
  static Status write(const std::string& value, Value& out);
};

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static Status read(const Source& src, const Node& node, bool& out);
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
Error invalid_value_integer(const Source& src, const Node& node, std::string_view expected);
}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::string expected() {
    std::string bits = std::to_string(sizeof(T) * 8);
    return (std::is_signed_v<T> ? "i" : "u") + bits;
  }
  static Status read(const Source& src, const Node& node, T& out) {
    if (node.kind != Node::Kind::Number) return invalid_type(src, node, expected());
    std::int64_t s = 0;
    std::uint64_t u = 0;
    switch (detail::parse_integer(node.text, s, u)) {
      case detail::IntParse::NotInteger:
        return invalid_type(src, node, expected());
      case detail::IntParse::Signed:
        if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            (std::is_unsigned_v<T> && s < 0) ||
            (s > 0 && static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
          return detail::invalid_value_integer(src, node, expected());
        }
        out = static_cast<T>(s);
        return {};
      case detail::IntParse::Unsigned:
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
          return detail::invalid_value_integer(src, node, expected());
        }
        out = static_cast<T>(u);
        return {};
    }
    return invalid_type(src, node, expected());
  }
  static Status write(T value, Value& out) {
    out = value;
    return {};
  }
};

template <>
struct Codec<double> {
  static std::string expected() { return "f64"; }
  static Status read(const Source& src, const Node& node, double& out);
  static Status write(double value, Value& out) {
    out = value;
    return {};
  }
};

// A file-system path travels as text; a path that is not UTF-8 cannot be written.
template <>
struct Codec<std::filesystem::path> {
  static std::string expected() { return "path string"; }
  static Status read(const Source& src, const Node& node, std::filesystem::path& out);
  static Status write(const std::filesystem::path& value, Value& out);
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string expected() { return "a sequence"; }
  static Status read(const Source& src, const Node& node, std::vector<T>& out) {
    if (node.kind != Node::Kind::Array) return invalid_type(src, node, expected());
    out.clear();
    out.reserve(node.items.size());
    for (const Node& item : node.items) {
      T value{};
      KELVO_TRY(Codec<T>::read(src, item, value));
      out.push_back(std::move(value));
    }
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
    if (node.kind != Node::Kind::Object) return invalid_type(src, node, expected());
    out.clear();
    for (const Member& m : node.members) {
      T value{};
      KELVO_TRY(Codec<T>::read(src, m.value, value));
      out.insert_or_assign(m.key, std::move(value));
    }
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
  static Status read(const Source& src, const Node& node, Value& out);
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
  KELVO_TRY(Codec<T>::read(src, node, value));
  return value;
}

template <class T>
Result<T> from_str(std::string_view text) {
  KELVO_TRY_ASSIGN(Node node, parse(text));
  return from_node<T>(text, node);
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

template <class T>
Result<std::string> to_string(const T& value) {
  KELVO_TRY_ASSIGN(Value v, to_value(value));
  return dump(v, false);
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
