/*
 * Fetches the release manifest, compares its version with the running one and, in a separate call,
 * downloads the archive, verifies it and hands it to install_archive(). The Update that check()
 * returns carries the address, signature and version the second call needs, so the two may run at
 * different times. What the manifest says stays provisional: unpacking starts only after the
 * archive's signature holds and its signed comment names this platform and the announced version.
 */
#include "updater/updater.h"

#include <ranges>
#include <vector>

#include <fmt/format.h>

#include "support/ascii.h"
#include "support/debug.h"
#include "support/http_status.h"
#include "support/log.h"
#include "updater/install.h"
#include "updater/signature.h"

namespace app_lib::updater {

namespace fs = std::filesystem;
using kelvo_client::support::Error;
using kelvo_client::support::Result;
using kelvo_client::support::Status;
namespace log = kelvo_client::support::log;

namespace {

constexpr std::string_view kTarget = "app_lib::updater";

bool is_success(int status) { return status >= 200 && status <= 299; }

// Does the signed comment read "kelvo <platform> <version>" (further words may follow)?
bool names_release(std::string_view comment, std::string_view platform, const Version& version) {
  std::vector<std::string_view> words;
  for (auto word : comment | std::views::split(' ')) {
    // Doubled spaces yield empty words, which are dropped so that they do not shift the positions
    // tested below.
    if (!word.empty()) words.emplace_back(word.begin(), word.end());
  }
  if (words.size() < 3 || words[0] != "kelvo" || words[1] != platform) return false;
  auto named = Version::parse(words[2]);
  // Without the version test, an older archive with its own valid signature would pass under a
  // newer number. `build` is compared separately, so 0.1.8+a does not stand for 0.1.8+b.
  return named && *named == version && named->build == version.build;
}

}  // namespace

Result<std::optional<Update>> Updater::check(std::stop_token stop) const {
  if (!settings_.endpoint) {
    // Answering "no update" here would tell a user who asked that they are up to date.
    log::debug(kTarget, "No update endpoint in this build; update check skipped");
    return Error(std::string(kNoEndpoint));
  }
  if (!kelvo_client::support::ascii_istarts_with(*settings_.endpoint, "https://")) {
    return Error("Update endpoint must be an https address");
  }
  log::debug(kTarget, "Checking for updates");
  FetchOptions options;
  options.ca_file = settings_.ca_file;
  options.max_bytes = settings_.max_manifest_bytes;
  options.deadline = settings_.manifest_deadline;
  options.stop = std::move(stop);
  auto reply = https_get(*settings_.endpoint, options);
  if (!reply) return Error(fmt::format("Release manifest request failed: {}", reply.error().message()));
  if (!is_success(reply->status)) {
    return Error(fmt::format("Release manifest request failed: {}", kelvo_client::support::status_text(reply->status)));
  }

  KELVO_TRY_ASSIGN(ReleaseManifest manifest, ReleaseManifest::parse(reply->body));
  auto version = Version::parse(manifest.version);
  if (!version) return Error(fmt::format("Invalid release manifest: {}", version.error().message()));
  // With 0.1.8 running, a manifest for 0.1.8 or 0.1.7 gives an empty optional, which is a success.
  // The archive is looked up only afterwards, so a platform without one is an error only for a
  // newer release.
  if (*version <= settings_.current) {
    log::info(kTarget, "No update: release {} is not newer than {}", manifest.version, settings_.current.to_string());
    return std::optional<Update>();
  }
  KELVO_TRY_ASSIGN(ArchiveEntry archive, manifest.archive_for(settings_.platform));
  log::info(kTarget, "Update available: {}", manifest.version);
  // The version travels twice: as the manifest's text for messages, and parsed for
  // names_release().
  return std::optional<Update>(Update{manifest.version, manifest.notes, manifest.pub_date, *version, archive});
}

Status Updater::download_and_install(const Update& update, const Progress& progress, std::stop_token stop) const {
  // This address comes from the manifest, so the test of the endpoint in check() says nothing
  // about it.
  if (!kelvo_client::support::ascii_istarts_with(update.archive.url, "https://")) {
    return Error("Update archive address must be an https address");
  }
  // The key is parsed before the download, so an unusable one fails without fetching the archive.
  KELVO_TRY_ASSIGN(PublicKey key, PublicKey::parse(settings_.pubkey));

  log::info(kTarget, "Downloading update {}", update.version);
  FetchOptions options;
  options.ca_file = settings_.ca_file;
  options.max_bytes = settings_.max_archive_bytes;
  // The archive is held to an average rate where the manifest request has a deadline, since its
  // download time grows with its size.
  options.min_average_rate = settings_.min_archive_rate;
  options.rate_grace = settings_.archive_rate_grace;
  options.progress = progress;
  options.stop = stop;
  auto reply = https_get(update.archive.url, options);
  if (!reply) return Error(fmt::format("Update download failed: {}", reply.error().message()));
  // An error page also arrives as a body; stopping here reports the HTTP status instead of a
  // signature failure.
  if (!is_success(reply->status)) {
    return Error(fmt::format("Update download failed: {}", kelvo_client::support::status_text(reply->status)));
  }
  // The download watches `stop` only while bytes arrive; a cancel after the last one still
  // holds, up to the rename inside install_archive().
  if (stop.stop_requested()) return Error(std::string(kCancelledBeforeInstall));

  // The archive stays in memory, so the bytes verified here are the very ones install_archive()
  // unpacks.
  auto comment = verify_signature(reply->body, update.archive.signature, key);
  if (!comment) return Error(fmt::format("Update signature check failed: {}", comment.error().message()));
  if (!names_release(*comment, settings_.platform, update.parsed)) {
    return Error(fmt::format("Update signature check failed: the trusted comment does not name kelvo {} {}",
                             settings_.platform, update.version));
  }

  // Catches a cancel that came during verification, before any unpacking begins.
  if (stop.stop_requested()) return Error(std::string(kCancelledBeforeInstall));

  KELVO_TRY(install_archive(reply->body, settings_.executable,
                            {.member = settings_.member,
                             .max_member_bytes = settings_.max_member_bytes,
                             .max_unpacked_bytes = settings_.max_unpacked_bytes},
                            stop));
  log::info(kTarget, "Installed update {} at {}", update.version,
            kelvo_client::support::debug_path(settings_.executable));
  return {};
}

}  // namespace app_lib::updater
