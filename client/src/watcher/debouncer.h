// watcher/debouncer.h - collects changed paths until the tree is quiet (module-private).
//
//   Debouncer d(WATCH_DEBOUNCE, WATCH_MAX_DELAY);
//   d.add("/site/a.md", false, now);
//   poll(..., until d.next_deadline());
//   for (auto& p : d.take_due(clock.steady_now())) ...
//
// A path is ready once `period` has passed since its last change, or `max_delay` since its
// first. Nothing is delivered while any pending path is still busy, so a burst of changes
// over several files comes out as one list; only when the oldest pending path has waited
// `max_delay` do the ready paths go out without the busy ones. Each path is listed once,
// in the order of its first change. Time comes from the caller, so tests drive it with a
// FakeClock.
//
// Not thread-safe: owned by the watcher thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelvo_client::watcher {

class Debouncer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Due {
    std::filesystem::path path;
    bool seen_as_dir;  // what the last change said of the entry
  };

  Debouncer(std::chrono::milliseconds period, std::chrono::milliseconds max_delay);

  // Notes a change of `path` at `now`; a pending path keeps its place in the order.
  void add(const std::filesystem::path& path, bool seen_as_dir, TimePoint now);

  // When take_due() has something next; none while nothing is pending.
  std::optional<TimePoint> next_deadline() const;

  // The paths to deliver at `now` (removed from the pending set); empty before the deadline.
  std::vector<Due> take_due(TimePoint now);

  std::size_t pending() const { return entries_.size(); }

 private:
  struct Entry {
    std::filesystem::path path;
    TimePoint first;
    TimePoint last;
    std::uint64_t seq;
    bool seen_as_dir;
  };
  bool ready(const Entry& e, TimePoint now) const;
  void recompute_bounds();

  std::chrono::milliseconds period_;
  std::chrono::milliseconds max_delay_;
  std::unordered_map<std::string, Entry> entries_;  // keyed by the path's bytes
  std::uint64_t next_seq_ = 0;
  TimePoint latest_change_{};  // max of Entry::last
  TimePoint oldest_first_{};   // min of Entry::first
};

}  // namespace kelvo_client::watcher
