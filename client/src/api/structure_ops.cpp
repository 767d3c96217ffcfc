// The service's copy of the project structure document: read, and replace against a base
// version (a stale base comes back as "Request failed: 409 Conflict - ..." with StaleBase).
#include "api/client.h"
#include "support/log.h"

namespace kelvo_client::api::client {

support::Result<ProjectStructureResponse> ApiClient::get_project_structure() const {
  std::string address = url("/api/sync/project-structure");
  support::log::debug(kLogTarget, "Fetching project structure");
  KELVO_TRY_ASSIGN(ProjectStructureResponse reply, auth_request<ProjectStructureResponse>(Method::Get, address));
  support::log::info(kLogTarget, "Fetched project structure (version {})", reply.version);
  return reply;
}

support::Result<ProjectStructureResponse> ApiClient::update_project_structure(
    const structure::ProjectStructure& structure, std::int64_t base_version) const {
  std::string address = url("/api/sync/project-structure");
  support::log::debug(kLogTarget, "Updating project structure (base version {})", base_version);
  ProjectStructureUpdateRequest request{structure.clone(), base_version};
  KELVO_TRY_ASSIGN(std::string json, support::json::to_string(request));
  KELVO_TRY_ASSIGN(HttpReply reply,
                   send_authenticated(Method::Put, address, std::optional<std::string>(std::move(json))));
  // The service's only 409 here: the base is no longer its current version.
  if (reply.status == 409) return detail::stale_base(reply, base_version);
  KELVO_TRY_ASSIGN(ProjectStructureResponse updated, detail::unwrap_envelope<ProjectStructureResponse>(reply));
  support::log::info(kLogTarget, "Updated project structure (new version {})", updated.version);
  return updated;
}

}  // namespace kelvo_client::api::client
