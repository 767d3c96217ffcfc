// syncer/build_trigger.h - the state of the debounced build of one engine.
//
//   trigger.arm(now);                         // a structural change
//   if (trigger.due(now) && busy) trigger.postpone(now);
//   if (trigger.take(now)) ask_for_the_build();
//   if (trigger.fire_postponed_now()) ...      // end of a pass: due at once
//
// Armed by a structural change, due once VORNEL_DEBOUNCE has passed since the last one (or
// at once after fire_postponed_now()), taken by exactly one of the evaluations that race;
// held back for a while after a build request that got no answer (hold()).
// Thread-safe: one mutex guards every field; no call blocks on anything else.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

namespace kelvo_client::syncer {

// Quiet period after the last structural change before the build is asked for.
inline constexpr std::chrono::seconds VORNEL_DEBOUNCE{30};

// After a build request that went out and got no answer, the service may still be building:
// no other build is asked for until this long after it, however often the trigger is armed.
inline constexpr std::chrono::minutes VORNEL_UNANSWERED_HOLD{5};

// The trigger state, read for tests and status displays.
struct TriggerState {
  bool pending = false;
  bool deferred = false;
  std::optional<std::chrono::steady_clock::time_point> last_structural_change;
  std::optional<std::chrono::steady_clock::time_point> held_until;
};

class BuildTrigger {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // BuildTrigger::arm() - a structural change at `now`: armed, quiet period restarted.
  void arm(TimePoint now);
  // BuildTrigger::due() - armed, its quiet period over (or asked to fire now), and no hold.
  bool due(TimePoint now) const;
  // BuildTrigger::postpone() - uploads are active: marked postponed, quiet period restarted.
  void postpone(TimePoint now);
  // BuildTrigger::take() - when due: disarms and clears the postponement; true for the one
  // caller that took it. A change that re-armed meanwhile keeps its own quiet period.
  bool take(TimePoint now);
  // BuildTrigger::fire_postponed_now() - when postponed: armed and due at once, no longer
  // postponed; false (nothing changed) otherwise.
  bool fire_postponed_now();

  // BuildTrigger::hold() - a build request sent at `now` got no answer: nothing is due
  // before VORNEL_UNANSWERED_HOLD has passed; arming meanwhile is kept for then.
  void hold(TimePoint now);

  TriggerState state() const;

 private:
  bool due_locked(TimePoint now) const;

  mutable std::mutex mutex_;
  bool pending_ = false;
  bool deferred_ = false;
  bool fire_now_ = false;
  std::optional<TimePoint> last_change_;
  std::optional<TimePoint> held_until_;
};

}  // namespace kelvo_client::syncer
