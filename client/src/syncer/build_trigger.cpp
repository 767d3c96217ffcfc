/*
 * Decides when a debounced build may start, from the times its callers pass in. due() only looks,
 * while take() tests and disarms under one lock, so callers racing for the same armed build cannot
 * both get it.
 */
#include "syncer/build_trigger.h"

namespace kelvo_client::syncer {

void BuildTrigger::arm(TimePoint now) {
  std::lock_guard lock(mutex_);
  pending_ = true;
  fire_now_ = false;
  last_change_ = now;
}

// The caller must hold mutex_, which is not recursive; take() therefore calls this and not due().
bool BuildTrigger::due_locked(TimePoint now) const {
  if (!pending_) return false;
  // Tested before fire_now_, so a hold also delays a build that was asked to fire at once.
  if (held_until_ && now < *held_until_) return false;
  return fire_now_ || (last_change_ && now - *last_change_ >= VORNEL_DEBOUNCE);
}

bool BuildTrigger::due(TimePoint now) const {
  std::lock_guard lock(mutex_);
  return due_locked(now);
}

void BuildTrigger::postpone(TimePoint now) {
  std::lock_guard lock(mutex_);
  // pending_ stays set, so a build armed at 0 s and postponed at 30 s is due again at 60 s by
  // itself.
  deferred_ = true;
  fire_now_ = false;
  last_change_ = now;
}

bool BuildTrigger::take(TimePoint now) {
  std::lock_guard lock(mutex_);
  if (!due_locked(now)) return false;
  pending_ = false;
  deferred_ = false;
  fire_now_ = false;
  return true;
}

bool BuildTrigger::fire_postponed_now() {
  std::lock_guard lock(mutex_);
  if (!deferred_) return false;
  deferred_ = false;
  pending_ = true;
  fire_now_ = true;
  return true;
}

void BuildTrigger::hold(TimePoint now) {
  std::lock_guard lock(mutex_);
  held_until_ = now + VORNEL_UNANSWERED_HOLD;
}

TriggerState BuildTrigger::state() const {
  std::lock_guard lock(mutex_);
  return TriggerState{pending_, deferred_, last_change_, held_until_};
}

}  // namespace kelvo_client::syncer
