// Reverse mapping of edited HTML to source updates, and writing a source on the service.
#include "api/client.h"
#include "support/log.h"

namespace kelvo_client::api::client {

support::Result<ReverseMapResponse> ApiClient::reverse_map_html(const std::string& output_path,
                                                                const std::string& html) const {
  std::string address = url("/api/sync/reverse-map");
  support::log::debug(kLogTarget, "Reverse mapping HTML: {}", output_path);
  KELVO_TRY_ASSIGN(ReverseMapResponse reply,
                   detail::name_list_limit(
                       auth_request<ReverseMapResponse>(Method::Post, address, ReverseMapRequest{output_path, html}),
                       "Reverse map reply"));
  support::log::info(kLogTarget, "Reverse mapped {} source updates", reply.source_updates.size());
  return reply;
}

support::Status ApiClient::write_source_file(const std::string& path, const std::string& content,
                                             const std::optional<std::string>& expected_hash) const {
  std::string address = url("/api/sync/write-source");
  support::log::debug(kLogTarget, "Writing source file: {}", path);
  // Read so that a malformed reply fails, then dropped: the envelope alone decides.
  KELVO_TRY(auth_request<WriteResponse>(Method::Post, address, WriteSourceRequest{path, content, expected_hash}));
  support::log::info(kLogTarget, "Wrote source file: {}", path);
  return {};
}

}  // namespace kelvo_client::api::client
