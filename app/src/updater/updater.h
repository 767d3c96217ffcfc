// updater/updater.h - the self-update facility: is there a newer release, and install it.
//
//   KELVO_TRY_ASSIGN(Settings settings, settings_from_config(context.config.updater, product.version));
//   Updater updater(std::move(settings));
//   KELVO_TRY_ASSIGN(std::optional<Update> update, updater.check());
//   if (update) KELVO_TRY(updater.download_and_install(*update, on_progress));
//
// check() fetches the release manifest from the one fixed HTTPS endpoint and compares its
// version with the version this program was built as. download_and_install() fetches the
// archive (HTTPS only, size capped), checks its minisign signature against the built-in
// key on exactly the bytes received, requires the signed trusted comment to name this
// release and platform ("kelvo linux-x86_64 0.1.8"), and only then unpacks it and puts
// the new executable in place (install.h). The manifest is not signed; binding the version
// into the signed comment is what stops an older signed archive from being served again as
// a newer release.
//
// Error texts are for the user and name the HTTP status where there is one:
//   "Release manifest request failed: 404 Not Found"
//   "Update download failed: 500 Internal Server Error"
//   "Update signature check failed: the archive does not match its signature"
//
// Thread-safe: both calls may run on any thread; they block on the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/error.h"
#include "support/json.h"
#include "updater/fetch.h"
#include "updater/manifest.h"
#include "updater/version.h"

namespace app_lib::updater {

struct Settings {
  // Where the release manifest lives; none: this build makes no update request at all.
  std::optional<std::string> endpoint;
  std::string pubkey;  // base64 of the minisign public-key file
  std::optional<std::filesystem::path> ca_file;
  std::string platform;  // manifest key and trusted-comment word, "linux-x86_64"
  Version current;
  std::filesystem::path executable;  // replaced by an install
  std::string member = "kelvo";      // the executable's name inside the archive
  std::uint64_t max_manifest_bytes = 1ULL << 20;
  std::uint64_t max_archive_bytes = 256ULL << 20;
  // The manifest is small: a host that has not sent it whole by then never will.
  std::chrono::seconds manifest_deadline{30};
  // The archive may take as long as it needs while it comes at a usable pace: 8 KiB a
  // second (64 kbit/s) averaged from the start, judged once the first 30 s are past. A
  // host that drips bytes is dropped; a slow but real link still gets a 50 MiB archive in
  // under two hours, and the user can cancel at any time.
  std::uint64_t min_archive_rate = 8 * 1024;
  std::chrono::seconds archive_rate_grace{30};
  // Bounds of what an archive may unpack to (install.h).
  std::uint64_t max_member_bytes = 512ULL << 20;
  std::uint64_t max_unpacked_bytes = 1ULL << 30;
};

// Reads one environment variable; none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// with_overrides() - `built_in` with KELVO_UPDATE_URL, KELVO_UPDATE_PUBKEY and
// KELVO_CA_FILE applied when `overridable`; a release build passes false and keeps what it
// was built with.
Settings with_overrides(Settings built_in, const EnvLookup& env, bool overridable);

// The `updater` section of the build configuration:
//   {"endpoints": ["https://releases.kelvo.example/releases/latest/update.json"],
//    "pubkey": "<base64 of the minisign public-key file>", "windows": {...}}
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;

  static constexpr std::string_view kJsonName = "UpdaterConfig";
  static constexpr auto json_fields() {
    namespace j = kelvo_client::support::json;
    return std::tuple{j::required("endpoints", &UpdaterConfig::endpoints),
                      j::required("pubkey", &UpdaterConfig::pubkey)};
  }
};

// True in a build made with -DKELVO_RELEASE=ON.
bool is_release_build();

// settings_from_config() - the settings of this build from its configuration: the
// `updater` section and the product version. Only a release build takes the configured
// endpoint (the first); any other build asks no release host unless KELVO_UPDATE_URL
// names one. The test switches of with_overrides() come from the process environment; the
// executable is the running one, so this is called once at start-up, before any install
// can replace it. Fails with "Invalid updater configuration: ..." or "Invalid application
// version: `x` is not a semantic version".
kelvo_client::support::Result<Settings> settings_from_config(const kelvo_client::support::json::Value& section,
                                                             std::string_view version);

// The release a check found.
struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  Version parsed;
  ArchiveEntry archive;

  // What the interface is told: {"version", "notes", "pub_date"}.
  static constexpr std::string_view kJsonName = "Update";
  static constexpr auto json_fields() {
    namespace j = kelvo_client::support::json;
    return std::tuple{j::required("version", &Update::version), j::optional("notes", &Update::notes),
                      j::optional("pub_date", &Update::pub_date)};
  }
};

class Updater {
 public:
  explicit Updater(Settings settings) : settings_(std::move(settings)) {}

  const Settings& settings() const { return settings_; }

  static constexpr std::string_view kNoEndpoint = "This build cannot check for updates";

  // Updater::check() - none when the manifest's version is not newer than the built one.
  // Fails with
  //   "This build cannot check for updates" (no endpoint configured; nothing is asked)
  //   "Update endpoint must be an https address"
  //   "Release manifest request failed: <status text | transport failure>"
  //   "Release manifest request failed: no complete reply within 30 seconds"
  //   "Release manifest request failed: the download was stopped" (on `stop`)
  //   "Invalid release manifest: ..." (also for a version that is not semantic)
  //   "Release manifest has no archive for <platform>"
  kelvo_client::support::Result<std::optional<Update>> check(std::stop_token stop = {}) const;

  // Updater::download_and_install() - `progress` (may be empty) hears every received
  // block. Fails with the texts of install.h or with
  //   "Update archive address must be an https address"
  //   "Update download failed: <status text | transport failure | size>"
  //   "Update download failed: the host sent fewer than 8192 bytes a second on average"
  //   "Update download failed: the download was stopped" (on `stop`)
  //   "Invalid update public key"
  //   "Update signature check failed: <reason of signature.h>"
  //   "Update signature check failed: the trusted comment does not name kelvo <platform> <version>"
  //   "Update cancelled before it was installed" (on `stop` after the download)
  // and leaves the installed executable as it was. A request on `stop` ends the download, or
  // once it is complete keeps the executable as it was, up to the moment before the rename;
  // a request that comes later finds the new executable in place and the call succeeds.
  kelvo_client::support::Status download_and_install(const Update& update, const Progress& progress,
                                                     std::stop_token stop = {}) const;

 private:
  Settings settings_;
};

}  // namespace app_lib::updater
