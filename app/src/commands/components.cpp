/*
 * Fetches the component list, one component's content or the component index through the client.
 * Each command checks the sign-in before its request, logs before and after it, and hands a
 * failure back through or_server, so the second log line appears only on success.
 */
#include "commands/components.h"

#include <utility>

#include "support/log.h"

namespace app_lib::commands {

using core::kLogTarget;
using core::or_server;
using core::require_signed_in;

namespace log = kelvo_client::support::log;

CommandResult<std::vector<ComponentInfo>> get_components(AppState& state) {
  KELVO_COMMAND_TRY(require_signed_in(state));
  log::info(kLogTarget, "Fetching components list");
  KELVO_COMMAND_TRY_ASSIGN(auto entries, or_server(state.api_client.get_components()));
  std::vector<ComponentInfo> components;
  components.reserve(entries.size());
  // The paths are moved out, so `entries` must not be read after this loop; an empty list gives an
  // empty result, not an error.
  for (auto& entry : entries) {
    components.push_back(
        ComponentInfo{.path = std::move(entry.path), .size = entry.size, .modified_at = entry.modified_at});
  }
  log::info(kLogTarget, "Fetched {} components", components.size());
  return components;
}

CommandResult<std::string> get_component(AppState& state, std::string path) {
  KELVO_COMMAND_TRY(require_signed_in(state));
  log::info(kLogTarget, "Fetching component: {}", path);
  KELVO_COMMAND_TRY_ASSIGN(std::string content, or_server(state.api_client.get_component(path)));
  // The size counts bytes, not characters: "é" in UTF-8 adds 2.
  log::info(kLogTarget, "Fetched component: {} ({} bytes)", path, content.size());
  return content;
}

CommandResult<std::string> get_plimb_config(AppState& state) {
  KELVO_COMMAND_TRY(require_signed_in(state));
  log::info(kLogTarget, "Fetching component index");
  KELVO_COMMAND_TRY_ASSIGN(std::string content, or_server(state.api_client.get_plimb_config()));
  log::info(kLogTarget, "Fetched component index ({} bytes)", content.size());
  return content;
}

}  // namespace app_lib::commands
