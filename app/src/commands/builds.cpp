/*
 * Requests site builds and publishes the latest one, each command stopping at its first failed
 * step. trigger_build and force_rebuild check the sign-in and then the chosen folder, and end in
 * request_build, which yields the job id. force_rebuild first walks kDeletions, whose rows pair a
 * client call with its log words and the result field for its count. publish_site needs no folder
 * and only converts the client's reply.
 */
#include "commands/builds.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "schema/project_context.h"
#include "support/debug.h"
#include "support/log.h"

namespace app_lib::commands {

using core::CommandError;
using core::kLogTarget;
using core::or_internal;
using core::or_server;
using core::require_folder;
using core::require_signed_in;

namespace fs = std::filesystem;
namespace log = kelvo_client::support::log;
using kelvo_client::api::client::ApiClient;
using kelvo_client::support::debug_path;

namespace {

// The build request shared by trigger_build and force_rebuild: the user id, the tree without
// the project structure, then the request. The job id.
CommandResult<std::string> request_build(const AppState& state, const fs::path& folder) {
  // The id comes first because the context is built for that user; if the lookup fails, the tree
  // is not read at all.
  KELVO_COMMAND_TRY_ASSIGN(std::string user_id, or_server(state.api_client.current_user_id()));
  KELVO_COMMAND_TRY_ASSIGN(
      kelvo_client::schema::ProjectContext context,
      or_internal(kelvo_client::schema::build_project_context(folder, user_id), "Failed to build context"));
  return or_server(state.api_client.trigger_vornel(context));
}

// One bulk deletion of a forced rebuild.
struct Deletion {
  // Each row's call must be const, take no arguments and return a count, so that one loop can run
  // them all.
  kelvo_client::support::Result<std::uint64_t> (ApiClient::*run)() const;
  std::string_view what;     // "Failed to delete {what}: {}"
  // Differs from `what` only for the baseline: a failure reads "Failed to delete baseline", a
  // success "Deleted 3 baseline files".
  std::string_view counted;  // "Force rebuild: Deleted {} {counted}"
  std::uint64_t ForceRebuildResult::*count;
};

// In the order the service is asked.
constexpr Deletion kDeletions[] = {
    {&ApiClient::delete_all_components, "components", "components", &ForceRebuildResult::deleted_components},
    {&ApiClient::delete_all_plimb_pages, "plimb pages", "plimb pages", &ForceRebuildResult::deleted_plimb_pages},
    {&ApiClient::delete_all_site_pages, "site pages", "site pages", &ForceRebuildResult::deleted_site_pages},
    {&ApiClient::delete_baseline, "baseline", "baseline files", &ForceRebuildResult::deleted_baseline},
};

}  // namespace

CommandResult<BuildTriggerResult> trigger_build(AppState& state) {
  KELVO_COMMAND_TRY(require_signed_in(state));
  KELVO_COMMAND_TRY_ASSIGN(fs::path folder, require_folder(state));
  log::info(kLogTarget, "Triggering build for folder: {}", debug_path(folder));
  KELVO_COMMAND_TRY_ASSIGN(std::string job_id, request_build(state, folder));
  log::info(kLogTarget, "Build triggered, job_id: {}", job_id);
  return BuildTriggerResult{.job_id = std::move(job_id)};
}

CommandResult<PublishResponse> publish_site(AppState& state) {
  KELVO_COMMAND_TRY(require_signed_in(state));
  log::info(kLogTarget, "Publishing latest build");
  KELVO_COMMAND_TRY_ASSIGN(kelvo_client::api::client::PublishResponse reply, or_server(state.api_client.publish()));
  log::info(kLogTarget, "Publish completed: {} files (deleted {})", reply.files_published, reply.files_deleted);
  return PublishResponse::from(reply);
}

CommandResult<ForceRebuildResult> force_rebuild(AppState& state) {
  KELVO_COMMAND_TRY(require_signed_in(state));
  // Checked before the loop, so a call without a folder ends while the service still has
  // everything.
  KELVO_COMMAND_TRY_ASSIGN(fs::path folder, require_folder(state));
  log::info(kLogTarget, "Force rebuild: Starting for folder {}", debug_path(folder));
  ForceRebuildResult result;
  for (const Deletion& deletion : kDeletions) {
    // The parentheses are required: a call binds tighter than `.*`.
    auto deleted = (state.api_client.*deletion.run)();
    if (!deleted) {
      // Returning here also skips the build: if "site pages" fails, components and plimb pages are
      // already gone and no job is requested.
      return CommandError::server(fmt::format("Failed to delete {}: {}", deletion.what, deleted.error().message()));
    }
    result.*deletion.count = *deleted;
    log::info(kLogTarget, "Force rebuild: Deleted {} {}", *deleted, deletion.counted);
  }
  // Reached only after all four deletions succeeded. A failure here returns just the error, and
  // the counts gathered in `result` are dropped.
  KELVO_COMMAND_TRY_ASSIGN(result.job_id, request_build(state, folder));
  log::info(kLogTarget, "Force rebuild: Build triggered, job_id: {}", result.job_id);
  return result;
}

}  // namespace app_lib::commands
