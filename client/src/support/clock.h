// support/clock.h - the one injectable source of time.
//
// Anything that waits or expires (token expiry, the build debounce) asks a Clock, so tests
// advance a FakeClock instead of sleeping. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace kelvo_client::support {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time.
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Monotonic time for intervals.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;

  // Whole seconds since the Unix epoch.
  std::int64_t unix_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  }
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
};

// The process-wide real clock.
std::shared_ptr<Clock> system_clock();

// A clock that moves only when told to. Both readings advance together.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t unix_seconds = 1'700'000'000)
      : offset_(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(unix_seconds)).count()) {}

  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(offset_.load())));
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(offset_.load())));
  }

  void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }
  void set_unix_seconds(std::int64_t s) {
    offset_ = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(s)).count();
  }

 private:
  std::atomic<std::int64_t> offset_;  // nanoseconds since the epoch
};

}  // namespace kelvo_client::support
