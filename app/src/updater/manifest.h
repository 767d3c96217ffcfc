// updater/manifest.h - the release manifest the release host serves.
//
//   {"version": "0.1.8", "notes": "Fixes", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../kelvo-0.1.8.tar.gz", "signature": "..."}}}
//
// The version may also be given as "name". Instead of "platforms" a manifest may give one
// entry directly ("url" and "signature" at the top level). `signature` is the base64 text
// of the archive's minisign signature file. The manifest itself is not signed: nothing in
// it is trusted until the archive's signature, which names the version, has been checked.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "support/error.h"
#include "support/json.h"

namespace app_lib::updater {

struct ArchiveEntry {
  std::string url;
  std::string signature;

  static constexpr std::string_view kJsonName = "ArchiveEntry";
  static constexpr auto json_fields() {
    namespace j = kelvo_client::support::json;
    return std::tuple{j::required("url", &ArchiveEntry::url), j::required("signature", &ArchiveEntry::signature)};
  }
};

struct ReleaseManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, ArchiveEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;

  static constexpr std::string_view kJsonName = "ReleaseManifest";
  static constexpr auto json_fields() {
    namespace j = kelvo_client::support::json;
    return std::tuple{j::required("version", &ReleaseManifest::version).with_alias("name"),
                      j::optional("notes", &ReleaseManifest::notes),
                      j::optional("pub_date", &ReleaseManifest::pub_date),
                      j::optional("platforms", &ReleaseManifest::platforms),
                      j::optional("url", &ReleaseManifest::url),
                      j::optional("signature", &ReleaseManifest::signature)};
  }

  // ReleaseManifest::parse() - fails with "Invalid release manifest: <reading error>".
  static kelvo_client::support::Result<ReleaseManifest> parse(std::string_view text);

  // The archive for `platform` ("linux-x86_64"): its entry under "platforms" when the
  // manifest has that object, else the top-level entry. Fails with "Release manifest has no
  // archive for linux-x86_64".
  kelvo_client::support::Result<ArchiveEntry> archive_for(std::string_view platform) const;
};

}  // namespace app_lib::updater
