// syncer/build_trigger.h - the state of the debounced build of one engine.
//
//   trigger.arm(now);                         // a structural change
//   if (trigger.due(now) && busy) trigger.postpone(now);
//   if (trigger.take(now)) ask_for_the_build();
//   if (trigger.fire_postponed_now()) ...      // end of a pass: due at once
//
// Armed by a structural change, due once VORNEL_DEBOUNCE has passed since the last one (or
// at once after fire_postponed_now()), taken by exactly one of the evaluations that race.
// Thread-safe: one mutex guards every field; no call blocks on anything else.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

namespace kelvo_client::syncer {

// Quiet period after the last structural change before the build is asked for.
inline constexpr std::chrono::seconds VORNEL_DEBOUNCE{30};

// The trigger state, read for tests and status displays.
struct TriggerState {
  bool pending = false;
  bool deferred = false;
  std::optional<std::chrono::steady_clock::time_point> last_structural_change;
};

class BuildTrigger {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // BuildTrigger::arm() - a structural change at `now`: armed, quiet period restarted.
  void arm(TimePoint now);
  // BuildTrigger::due() - armed and its quiet period over (or asked to fire now).
  bool due(TimePoint now) const;
  // BuildTrigger::postpone() - uploads are active: marked postponed, quiet period restarted.
  void postpone(TimePoint now);
  // BuildTrigger::take() - when due: disarms and clears the postponement; true for the one
  // caller that took it. A change that re-armed meanwhile keeps its own quiet period.
  bool take(TimePoint now);
  // BuildTrigger::fire_postponed_now() - when postponed: armed and due at once, no longer
  // postponed; false (nothing changed) otherwise.
  bool fire_postponed_now();

  TriggerState state() const;

 private:
  bool due_locked(TimePoint now) const;

  mutable std::mutex mutex_;
  bool pending_ = false;
  bool deferred_ = false;
  bool fire_now_ = false;
  std::optional<TimePoint> last_change_;
};

}  // namespace kelvo_client::syncer
