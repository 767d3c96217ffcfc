// Site production: the build trigger, publishing, and the chunk manifest of the last build.
#include <tuple>

#include "api/client.h"
#include "support/log.h"

namespace kelvo_client::api::client {

namespace {

// Payload of GET /api/sync/chunk-manifest.
struct ChunkManifestResponse {
  // The wrapper mirrors the reply's outer object, so the manifest is read from under its
  // "manifest" key; get_chunk_manifest unwraps it before returning.
  ChunkManifest manifest;

  static constexpr std::string_view kJsonName = "ChunkManifestResponse";
  static constexpr auto json_fields() {
    return std::tuple{support::json::required("manifest", &ChunkManifestResponse::manifest)};
  }
};

}  // namespace

// Returns once the service has answered with a job id. Nothing here waits for the build to finish,
// so a success means enqueued, not built.
support::Result<std::string> ApiClient::trigger_vornel(const schema::ProjectContext& context) const {
  std::string address = url("/api/sync/build");
  support::log::info(kLogTarget, "Triggering build");
  KELVO_TRY_ASSIGN(VornelTriggerResponse reply, (auth_request<VornelTriggerResponse>(Method::Post, address, context)));
  support::log::info(kLogTarget, "Build job enqueued: {}", reply.job_id);
  // A member of a local is not moved implicitly on return, so without std::move the id would be
  // copied.
  return std::move(reply.job_id);
}

// The request carries no build id or context, so the caller cannot choose which build goes out.
support::Result<PublishResponse> ApiClient::publish() const {
  std::string address = url("/api/sync/publish");
  support::log::info(kLogTarget, "Publishing latest build");
  KELVO_TRY_ASSIGN(PublishResponse reply, auth_request<PublishResponse>(Method::Post, address));
  support::log::info(kLogTarget, "Publish completed: {} files (deleted {})", reply.files_published,
                     reply.files_deleted);
  return reply;
}

support::Result<ChunkManifest> ApiClient::get_chunk_manifest() const {
  std::string address = url("/api/sync/chunk-manifest");
  support::log::debug(kLogTarget, "Fetching chunk manifest");
  // On failure the error is returned from here, so the line below is logged only for a manifest
  // that was parsed.
  KELVO_TRY_ASSIGN(ChunkManifestResponse reply, auth_request<ChunkManifestResponse>(Method::Get, address));
  support::log::info(kLogTarget, "Fetched chunk manifest with {} chunks", reply.manifest.chunks.size());
  return std::move(reply.manifest);
}

}  // namespace kelvo_client::api::client
