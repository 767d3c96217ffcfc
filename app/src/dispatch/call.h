// dispatch/call.h - one call of a command: its arguments decoded in table order, its body
// run, its result written as the answer.
//
// A table entry turns a call into a body call with one line (dispatch/command_table.cpp):
//
//   {"set_folder_instructions",
//    [](Call& c) { return c.run(&commands::set_folder_instructions, "path", "instructions"); }},
//
// where the body is a plain function of a group file:
//
//   CommandResult<std::int64_t> set_folder_instructions(AppState& state, std::string path,
//                                                       std::string instructions);
//
// run() reads each key from the argument object in the order given, into the type of the
// matching parameter after the state (std::string, bool, std::optional<T> for a key that may
// be absent or null, a record or a list of records); keys the command does not name are
// ignored. The first key that fails ends the call with the bridge's own text and the body
// does not run:
//   "invalid args `{key}` for command `{name}`: command {name} missing required key {key}"
//   "invalid args `{key}` for command `{name}`: {the JSON reader's description}"
// An argument text that is not an object lacks every key. The body's CommandResult<T> is
// answered as T's compact JSON (null for void), or its error's display text.
//
// Threads: a Call lives on one worker thread for one call.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/app_state.h"
#include "core/command_error.h"
#include "support/json.h"

namespace app_lib::dispatch {

// What the caller of a command receives: ok with the result's JSON text, or the error text.
struct Answer {
  bool ok = false;
  std::string text;

  static Answer success(std::string json) { return Answer{true, std::move(json)}; }
  static Answer failure(std::string text) { return Answer{false, std::move(text)}; }
  // A command error answered as its display text.
  static Answer failure(const core::CommandError& error) { return failure(error.display()); }

  friend bool operator==(const Answer&, const Answer&) = default;
};

class Call {
 public:
  // `args` is the parsed argument text (any JSON value); both must outlive the call.
  Call(core::AppState& state, std::string_view name, const kelvo_client::support::json::Node& args)
      : state_(state), name_(name), args_(args) {}

  std::string_view name() const { return name_; }

  // Decodes `keys` into the parameters of `body` after its state and runs it.
  template <class R, class... Params, class... Keys>
  Answer run(R (*body)(core::AppState&, Params...), Keys... keys) {
    static_assert(sizeof...(Params) == sizeof...(Keys), "one key per parameter after the state");
    return decode_and_call<R, Params...>(
        [&](auto&&... args) { return body(state_, std::forward<decltype(args)>(args)...); },
        std::array<std::string_view, sizeof...(Keys)>{keys...});
  }

  // For a command that takes no state (reveal_folder).
  template <class R, class... Params, class... Keys>
  Answer run_without_state(R (*body)(Params...), Keys... keys) {
    static_assert(sizeof...(Params) == sizeof...(Keys), "one key per parameter");
    return decode_and_call<R, Params...>([&](auto&&... args) { return body(std::forward<decltype(args)>(args)...); },
                                         std::array<std::string_view, sizeof...(Keys)>{keys...});
  }

 private:
  template <class R, class... Params, class Invoke, std::size_t N>
  Answer decode_and_call(Invoke&& invoke, const std::array<std::string_view, N>& keys) {
    std::tuple<std::remove_cvref_t<Params>...> values;
    std::optional<std::string> failure;
    decode_all(values, keys, failure, std::make_index_sequence<N>{});
    if (failure) return Answer::failure(std::move(*failure));
    return write(std::apply([&](auto&... v) { return invoke(std::move(v)...); }, values));
  }

  template <class Tuple, std::size_t N, std::size_t... I>
  void decode_all(Tuple& values, const std::array<std::string_view, N>& keys, std::optional<std::string>& failure,
                  std::index_sequence<I...>) {
    // Stops at the first key that fails.
    (void)((failure = decode(keys[I], std::get<I>(values)), !failure) && ...);
  }

  template <class T>
  std::optional<std::string> decode(std::string_view key, T& out) const {
    namespace j = kelvo_client::support::json;
    const j::Node* value = find(key);
    if (value == nullptr) {
      if constexpr (is_optional<T>) return std::nullopt;  // absent: no value
      return missing_key(key);
    }
    auto read = j::Codec<T>::read(j::Source::without_positions(), *value, out);
    if (!read) return invalid_args(key, read.error().message());
    return std::nullopt;
  }

  template <class T>
  static Answer write(core::CommandResult<T> result) {
    if (!result) return Answer::failure(result.error());
    if constexpr (std::is_void_v<T>) {
      return Answer::success("null");
    } else {
      return write_value(kelvo_client::support::json::to_string(*result));
    }
  }

  template <class T>
  static constexpr bool is_optional = kelvo_client::support::json::absent_reads_as_none<T>;

  // The last member named `key` of an object argument; nullptr when absent or not an object.
  const kelvo_client::support::json::Node* find(std::string_view key) const;
  std::string missing_key(std::string_view key) const;
  std::string invalid_args(std::string_view key, std::string_view description) const;
  // A result that cannot be written (text that is not UTF-8) fails as an internal error.
  static Answer write_value(kelvo_client::support::Result<std::string> text);

  core::AppState& state_;
  std::string_view name_;
  const kelvo_client::support::json::Node& args_;
};

// A table entry's way into its body; answers exactly once.
using Handler = Answer (*)(Call& call);

struct CommandEntry {
  std::string_view name;
  // Null while the command is not built yet: the name then answers as an unknown one.
  Handler handler = nullptr;
};

}  // namespace app_lib::dispatch
