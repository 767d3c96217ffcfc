/*
 * Holds changed paths back until they go quiet, then hands them over as one ordered list. add()
 * keeps one entry per path and widens two bounds, from which next_deadline() computes the wake-up
 * time without scanning. take_due() removes the ready entries and rebuilds those bounds.
 */
#include "watcher/debouncer.h"

#include <algorithm>

namespace kelvo_client::watcher {

Debouncer::Debouncer(std::chrono::milliseconds period, std::chrono::milliseconds max_delay)
    : period_(period), max_delay_(max_delay) {}

void Debouncer::add(const std::filesystem::path& path, bool seen_as_dir, TimePoint now) {
  if (entries_.empty()) oldest_first_ = now;
  latest_change_ = std::max(latest_change_, now);
  auto [it, inserted] = entries_.try_emplace(path.native(), Entry{path, now, now, next_seq_, seen_as_dir});
  if (inserted) {
    ++next_seq_;
    return;
  }
  it->second.last = now;
  it->second.seen_as_dir = seen_as_dir;
}

std::optional<Debouncer::TimePoint> Debouncer::next_deadline() const {
  if (entries_.empty()) return std::nullopt;
  // With period 100 ms and max_delay 1000 ms, changes at 0 and 80 give min(180, 1000) = 180.
  return std::min(latest_change_ + period_, oldest_first_ + max_delay_);
}

bool Debouncer::ready(const Entry& e, TimePoint now) const {
  return now >= e.last + period_ || now >= e.first + max_delay_;
}

std::vector<Debouncer::Due> Debouncer::take_due(TimePoint now) {
  const auto deadline = next_deadline();
  if (!deadline || now < *deadline) return {};

  std::vector<Entry> taken;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!ready(it->second, now)) {
      ++it;
      continue;
    }
    taken.push_back(std::move(it->second));
    it = entries_.erase(it);
  }
  // The map has no useful order; seq restores the order of first changes.
  std::sort(taken.begin(), taken.end(), [](const Entry& a, const Entry& b) { return a.seq < b.seq; });
  // The removed entries may have set the bounds, so what stays pending must define them anew.
  recompute_bounds();

  std::vector<Due> out;
  out.reserve(taken.size());
  for (Entry& e : taken) out.push_back(Due{std::move(e.path), e.seen_as_dir});
  return out;
}

void Debouncer::recompute_bounds() {
  latest_change_ = TimePoint{};
  oldest_first_ = TimePoint::max();
  for (const auto& [key, e] : entries_) {
    latest_change_ = std::max(latest_change_, e.last);
    oldest_first_ = std::min(oldest_first_, e.first);
  }
}

}  // namespace kelvo_client::watcher
