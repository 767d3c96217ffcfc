// The settings of this build: what it was configured with and, outside a release build, what
// the test switches change. Compiled with KELVO_RELEASE and KELVO_UPDATE_PLATFORM defined.
#include <stdlib.h>

#include <fmt/format.h>

#include "updater/updater.h"

namespace app_lib::updater {

namespace fs = std::filesystem;
using kelvo_client::support::Error;
using kelvo_client::support::Result;

// Each variable that is set replaces its field, and an unset one leaves the built-in value. With
// `overridable` false the environment is not read at all.
Settings with_overrides(Settings built_in, const EnvLookup& env, bool overridable) {
  if (!overridable) return built_in;
  if (auto url = env("KELVO_UPDATE_URL")) built_in.endpoint = *url;
  if (auto key = env("KELVO_UPDATE_PUBKEY")) built_in.pubkey = *key;
  if (auto ca = env("KELVO_CA_FILE")) built_in.ca_file = fs::path(*ca);
  return built_in;
}

bool is_release_build() { return KELVO_RELEASE != 0; }

Result<Settings> settings_from_config(const kelvo_client::support::json::Value& section, std::string_view version) {
  auto config = kelvo_client::support::json::from_value<UpdaterConfig>(section);
  if (!config) return Error(fmt::format("Invalid updater configuration: {}", config.error().message()));
  auto current = Version::parse(version);
  if (!current) return Error(fmt::format("Invalid application version: {}", current.error().message()));

  Settings s;
  // Only a release build takes its endpoint from the configuration, and then just the first one
  // listed; in other builds KELVO_UPDATE_URL can supply it.
  if (is_release_build() && !config->endpoints.empty()) s.endpoint = config->endpoints.front();
  s.pubkey = config->pubkey;
  s.platform = KELVO_UPDATE_PLATFORM;
  s.current = *current;
  std::error_code ec;
  // The link leads to the running binary itself, so a program started through a symlink has its
  // real file replaced, not the symlink.
  s.executable = fs::read_symlink("/proc/self/exe", ec);
  EnvLookup env = [](std::string_view name) -> std::optional<std::string> {
    // getenv() needs a terminated string, which a string_view does not promise, hence the copy. A
    // variable set to empty text still counts as set.
    const char* value = ::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return with_overrides(std::move(s), env, !is_release_build());
}

}  // namespace app_lib::updater
