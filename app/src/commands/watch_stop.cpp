#include "commands/watch_stop.h"

namespace app_lib::commands {

void stop_watch_internal(AppState& /*state*/) {}

}  // namespace app_lib::commands
