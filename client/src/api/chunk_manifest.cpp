/*
 * Parses and writes the manifest's JSON through the same json_fields() tables, so a field changed
 * there changes both directions.
 */
#include "api/chunk_manifest.h"

namespace kelvo_client::api::client {

support::Result<ChunkManifest> ChunkManifest::from_json(std::string_view text) {
  return support::json::from_str<ChunkManifest>(text);
}

support::Result<std::string> ChunkManifest::to_json() const { return support::json::to_string(*this); }

}  // namespace kelvo_client::api::client
