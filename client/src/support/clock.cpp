/*
 * Hands out one shared SystemClock, built thread-safely on the first call.
 */
#include "support/clock.h"

namespace kelvo_client::support {

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace kelvo_client::support
