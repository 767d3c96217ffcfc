/*
 * Two commands of one shape: check the sign-in, log the start, make one client call and log the
 * outcome. The KELVO_COMMAND_TRY macros return early on failure, so a closing log line means the
 * call succeeded.
 */
#include "commands/service_sources.h"

#include "support/log.h"

namespace app_lib::commands {

using core::kLogTarget;
using core::or_server;
using core::require_signed_in;

namespace log = kelvo_client::support::log;

CommandResult<ReverseMapResult> reverse_map_html(AppState& state, std::string output_path, std::string html) {
  KELVO_COMMAND_TRY(require_signed_in(state));
  log::info(kLogTarget, "Reverse mapping HTML: {}", output_path);
  KELVO_COMMAND_TRY_ASSIGN(auto reply, or_server(state.api_client.reverse_map_html(output_path, html)));
  log::info(kLogTarget, "Reverse mapped {} source updates", reply.source_updates.size());
  return ReverseMapResult::from(reply);
}

CommandResult<void> write_source_file(AppState& state, std::string path, std::string content,
                                      std::optional<std::string> expected_hash) {
  // Comes before the log line and the call, so a signed-out caller sends no write.
  KELVO_COMMAND_TRY(require_signed_in(state));
  log::info(kLogTarget, "Writing source file: {}", path);
  KELVO_COMMAND_TRY(or_server(state.api_client.write_source_file(path, content, expected_hash)));
  log::info(kLogTarget, "Wrote source file: {}", path);
  return {};
}

}  // namespace app_lib::commands
