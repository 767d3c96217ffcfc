// support/guarded.h - a value reached only under its owner's lock.
//
//   support::Guarded<Indexer> index(index_mutex, indexer);
//   KELVO_TRY_ASSIGN(auto stored, index.with([](Indexer& idx) { return idx.get_chunk_manifest(); }));
//
// Guarded::with() runs a function on the value while the lock is held, once, and returns
// what the function returns: results leave the locked region as values, not through
// variables captured by reference. A Guarded owns neither the value nor the lock; both
// must outlive it, and copies share them. Thread-safe as far as the lock makes it.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace kelvo_client::support {

template <class T>
class Guarded {
 public:
  // Runner - locks, calls its argument exactly once with the value, unlocks. For owners
  // (and tests) that reach the value their own way.
  using Runner = std::function<void(const std::function<void(T&)>&)>;

  Guarded(std::mutex& mutex, T& value)
      : run_([&mutex, &value](const std::function<void(T&)>& fn) {
          std::lock_guard lock(mutex);
          fn(value);
        }) {}
  explicit Guarded(Runner run) : run_(std::move(run)) {}

  // Guarded::with() - `fn(T&)` under the lock; returns its result.
  template <class F>
  std::invoke_result_t<F&, T&> with(F&& fn) const {
    using R = std::invoke_result_t<F&, T&>;
    if constexpr (std::is_void_v<R>) {
      run_([&fn](T& value) { std::invoke(fn, value); });
    } else {
      std::optional<R> out;
      run_([&fn, &out](T& value) { out.emplace(std::invoke(fn, value)); });
      return std::move(*out);
    }
  }

 private:
  Runner run_;
};

}  // namespace kelvo_client::support
