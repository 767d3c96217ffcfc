// Batch upload: the announcement of a group of files and the PUT of each file's bytes.
#include <utility>

#include "api/client.h"
#include "support/log.h"

namespace kelvo_client::api::client {

support::Result<BatchResponse> ApiClient::batch(std::vector<BatchOp> operations) const {
  std::string address = url("/api/sync/batch");
  support::log::debug(kLogTarget, "Batch operation with {} ops", operations.size());
  BatchRequest request{std::move(operations)};
  return detail::name_list_limit(auth_request<BatchResponse>(Method::Post, address, request), "Batch reply");
}

support::Status ApiClient::upload_file(std::string_view upload_url, const std::filesystem::path& file_path,
                                       std::string_view hash, const UploadOptions& options) const {
  // The presigned address is the permission: no token, no envelope, and a transfer of its
  // own (streamed, hashed on the way, stall limit instead of a total one).
  return upload_to_presigned(upload_url, file_path, hash, options, upload_connections_.get());
}

}  // namespace kelvo_client::api::client
