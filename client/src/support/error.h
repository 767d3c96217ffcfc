// support/error.h - the one error type of the client and the Result that carries it.
//
//   Result<Config> load() {
//     KELVO_TRY_ASSIGN(auto text, read_file(path));
//     return parse(text).context("Failed to parse config JSON");
//   }
//
// An Error is a chain of frames, outermost first. Each frame is a human message and may
// carry a typed payload (an enum or a small struct) that callers find with find<T>()
// through every frame, so a payload survives any context added on top of it. Code never
// tells errors apart by their text.
#pragma once

#include <any>
#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelvo_client::support {

class Error {
 public:
  explicit Error(std::string message) { frames_.push_back(Frame{std::move(message), {}}); }

  // An error whose innermost frame carries `payload`.
  template <class P>
  static Error with_payload(std::string message, P payload) {
    Error e(std::move(message));
    e.frames_.back().payload = std::move(payload);
    return e;
  }

  // Adds an outer frame.
  Error& context(std::string message) & {
    frames_.push_back(Frame{std::move(message), {}});
    return *this;
  }
  Error&& context(std::string message) && { return std::move(context(std::move(message))); }

  template <class P>
  Error&& context_with_payload(std::string message, P payload) && {
    frames_.push_back(Frame{std::move(message), std::any(std::move(payload))});
    return std::move(*this);
  }

  // The outermost message: what a user is shown.
  const std::string& message() const { return frames_.back().message; }

  // The innermost message: the original cause.
  const std::string& root_message() const { return frames_.front().message; }

  // Every message, outermost first, joined by ": ".
  std::string full() const;

  // Messages outermost first.
  std::vector<std::string> chain() const;

  // The outermost payload of type P, or nullptr.
  template <class P>
  const P* find() const {
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
      if (const P* p = std::any_cast<P>(&it->payload)) return p;
    }
    return nullptr;
  }
  template <class P>
  bool is() const {
    return find<P>() != nullptr;
  }

 private:
  struct Frame {
    std::string message;
    std::any payload;
  };
  std::vector<Frame> frames_;  // innermost first, so adding context is a push_back
};

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  // No default: a default-made Result<std::uint64_t> would be a silent success holding 0.
  // Status (Result<void>) alone starts as success.
  Result() requires std::is_void_v<T> : Base() {}
  Result(Error e) : Base(std::unexpect, std::move(e)) {}  // NOLINT: implicit by design
  Result(Base b) : Base(std::move(b)) {}                  // NOLINT

  // Adds an outer frame to an error; a value passes unchanged.
  Result context(std::string message) && {
    if (!this->has_value()) std::move(this->error()).context(std::move(message));
    return std::move(*this);
  }
  // Same, but the message is only built on failure.
  template <std::invocable F>
  Result with_context(F&& make_message) && {
    if (!this->has_value()) std::move(this->error()).context(std::string(make_message()));
    return std::move(*this);
  }
};

using Status = Result<void>;

inline Status ok() { return {}; }

// "<system message> (os error N)": how a failed system call with errno `err` reads in errors.
std::string os_error_text(int err);
Error os_error(int err);

namespace detail {
template <class R>
Error take_error(R&& r) {
  return std::move(r.error());
}
}  // namespace detail

}  // namespace kelvo_client::support

#define KELVO_CONCAT_INNER(a, b) a##b
#define KELVO_CONCAT(a, b) KELVO_CONCAT_INNER(a, b)

// Returns the error of `expr` from the enclosing function; drops a value.
#define KELVO_TRY(expr)                                                \
  do {                                                                 \
    if (auto&& kelvo_try_r = (expr); !kelvo_try_r.has_value())         \
      return ::kelvo_client::support::detail::take_error(kelvo_try_r); \
  } while (0)

// `KELVO_TRY_ASSIGN(auto x, expr);` declares x from the value of expr, or returns its error.
#define KELVO_TRY_ASSIGN(decl, expr) KELVO_TRY_ASSIGN_IMPL(KELVO_CONCAT(kelvo_try_, __LINE__), decl, expr)
#define KELVO_TRY_ASSIGN_IMPL(tmp, decl, expr)                                   \
  auto tmp = (expr);                                                             \
  if (!tmp.has_value()) return ::kelvo_client::support::detail::take_error(tmp); \
  decl = std::move(*tmp)
