// commands/service_sources.h - source files on the service: edited page HTML mapped back to
// source updates, and one source written.
//
// Each needs a sign-in and no folder, sends one request and keeps nothing. A failed request
// is "Server error: {}" with the failure's text, logged by the request path only.
//
// Threads: a dispatcher worker each; no application lock.
#pragma once

#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/command_error.h"
#include "core/records.h"

namespace app_lib::commands {

using core::AppState;
using core::CommandResult;
using core::ReverseMapResult;

// reverse_map_html - the service's source updates and unmapped changes, in its order. INFO
// "Reverse mapping HTML: {}", then "Reverse mapped {} source updates".
CommandResult<ReverseMapResult> reverse_map_html(AppState& state, std::string output_path, std::string html);

// write_source_file - "expectedHash" is sent only when given (an empty text is given). The
// reply's `written` and `size` are not looked at. INFO "Writing source file: {}", then
// "Wrote source file: {}".
CommandResult<void> write_source_file(AppState& state, std::string path, std::string content,
                                      std::optional<std::string> expected_hash);

}  // namespace app_lib::commands
