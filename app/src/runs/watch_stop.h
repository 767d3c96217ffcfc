// runs/watch_stop.h - the one way to end a running watch run, shared by stop_watch,
// start_watch and logout.
//
//   stop_watch_internal(state);   // afterwards no run is signalled as active
#pragma once

#include "core/app_state.h"

namespace app_lib::runs {

using core::AppState;

// stop_watch_internal() - signals the running watch run, if any, to stop and clears
// is_watching, holding watch_stop while it does (lock rule 2 of core/app_state.h). Does not wait
// for the run's threads to end. Lives in runs/watch.cpp with the run.
void stop_watch_internal(AppState& state);

}  // namespace app_lib::runs
