// commands/components.h - the site's components and the component index, read from the
// service on every call; nothing is cached or written locally.
//
// Each needs a sign-in and no folder. A failed request is "Server error: {}" with the
// failure's text.
//
// Threads: a dispatcher worker each; no application lock.
#pragma once

#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/command_error.h"
#include "core/records.h"

namespace app_lib::commands {

using core::AppState;
using core::CommandResult;
using core::ComponentInfo;

// get_components - the service's list in its order. INFO "Fetching components list", then
// "Fetched {} components".
CommandResult<std::vector<ComponentInfo>> get_components(AppState& state);

// get_component - one component's content; the path goes to the service unchanged
// (percent-encoded in the query). INFO "Fetching component: {}", then "Fetched component:
// {} ({} bytes)".
CommandResult<std::string> get_component(AppState& state, std::string path);

// get_plimb_config - the component index. INFO "Fetching component index", then "Fetched
// component index ({} bytes)".
CommandResult<std::string> get_plimb_config(AppState& state);

}  // namespace app_lib::commands
