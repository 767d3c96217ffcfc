/*
 * Turns the manifest's JSON into a ReleaseManifest and picks one platform's archive from it;
 * parsing does not require an archive to be present, so its absence shows up only in
 * archive_for().
 */
#include "updater/manifest.h"

#include <fmt/format.h>

namespace app_lib::updater {

using kelvo_client::support::Error;
using kelvo_client::support::Result;

Result<ReleaseManifest> ReleaseManifest::parse(std::string_view text) {
  auto manifest = kelvo_client::support::json::from_str<ReleaseManifest>(text);
  if (!manifest) return Error(fmt::format("Invalid release manifest: {}", manifest.error().message()));
  return manifest;
}

Result<ArchiveEntry> ReleaseManifest::archive_for(std::string_view platform) const {
  auto missing = [&] { return Error(fmt::format("Release manifest has no archive for {}", platform)); };
  // A `platforms` object decides alone: a platform it lacks fails even when top-level `url` and
  // `signature` are given.
  if (platforms) {
    auto it = platforms->find(std::string(platform));
    if (it == platforms->end()) return missing();
    return it->second;
  }
  if (!url || !signature) return missing();
  return ArchiveEntry{*url, *signature};
}

}  // namespace app_lib::updater
