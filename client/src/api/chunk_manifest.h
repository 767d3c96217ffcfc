// api/chunk_manifest.h - the service's map from elements of rendered pages to byte ranges
// of source files, and its JSON form (the reply of the chunk-manifest endpoint and the copy
// the local index keeps).
//
//   KELVO_TRY_ASSIGN(ChunkManifest m, ChunkManifest::from_json(text));
//   KELVO_TRY_ASSIGN(std::string stored, m.to_json());   // compact, keys in declared order
//
// Nothing is checked beyond the JSON types: a start past its end or a file that does not
// exist is accepted and left to the users of the manifest. A chunk name given twice in one
// "chunks" object keeps the entry that comes last.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "support/error.h"
#include "support/json.h"

namespace kelvo_client::api::client {

// One entry of the manifest: the stretch [start, end) of `file` (the source's index key,
// offsets in bytes of its UTF-8 text) that produced one element of a rendered page.
struct ChunkInfo {
  std::string file;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string content;

  friend bool operator==(const ChunkInfo&, const ChunkInfo&) = default;

  static constexpr std::string_view kJsonName = "ChunkInfo";
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::tuple{j::required("file", &ChunkInfo::file), j::required("start", &ChunkInfo::start),
                      j::required("end", &ChunkInfo::end), j::required("content", &ChunkInfo::content)};
  }
};

// The whole manifest with the identity of the build that produced it. `chunks` is keyed by
// the id of the page element; its order carries no meaning.
struct ChunkManifest {
  std::uint32_t version = 0;
  std::string build_id;
  std::string built_at;  // as the service writes it; not interpreted
  std::map<std::string, ChunkInfo> chunks;

  friend bool operator==(const ChunkManifest&, const ChunkManifest&) = default;

  static constexpr std::string_view kJsonName = "ChunkManifest";
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::tuple{j::required("version", &ChunkManifest::version), j::required("buildId", &ChunkManifest::build_id),
                      j::required("builtAt", &ChunkManifest::built_at), j::required("chunks", &ChunkManifest::chunks)};
  }

  // Reads a reply's manifest or a stored copy; fails with the JSON reader's error.
  static support::Result<ChunkManifest> from_json(std::string_view text);

  // The compact stored form. Fails only for text that is not UTF-8.
  support::Result<std::string> to_json() const;
};

}  // namespace kelvo_client::api::client
