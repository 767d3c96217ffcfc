// config/config.h - the user settings file and the per-user directories.
//
//   auto config = Config::load().value_or(Config::defaults());
//   KELVO_TRY_ASSIGN(auto credentials, Config::credentials_path());
//
// Directories (XDG): settings in $XDG_CONFIG_HOME/kelvo-client, data (credentials, index)
// in $XDG_DATA_HOME/kelvo-client; unset or relative variables fall back to ~/.config and
// ~/.local/share. Without a home directory the lookups fail.
//
// "config.json" is one pretty-printed JSON object with the keys of Config in declaration
// order. It is rewritten whole through a temporary file and a rename, so a crash mid-write
// never leaves a broken file. A file that cannot be read or parsed is never overwritten by
// load(); the caller decides.
//
// Synchronous, no state; callable from any thread. Log target `kelvo_client::config`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "support/error.h"
#include "support/json.h"

namespace kelvo_client::config {

inline constexpr std::string_view kLogTarget = "kelvo_client::config";

// The service's API base address used when no settings file exists. A reserved name: a
// password typed before any settings exist must never reach a host nobody here controls.
inline constexpr std::string_view kDefaultApiBaseUrl = "https://api.kelvo.example";

// Folder name of the application under the per-user directories.
inline constexpr std::string_view kAppDirName = "kelvo-client";

struct Config {
  std::optional<std::string> subdomain;
  std::optional<std::filesystem::path> root_folder;
  std::string api_base_url;
  bool show_debug_logs = false;

  static constexpr std::string_view kJsonName = "Config";
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::tuple{j::optional("subdomain", &Config::subdomain), j::optional("root_folder", &Config::root_folder),
                      j::required("api_base_url", &Config::api_base_url),
                      j::defaulted("show_debug_logs", &Config::show_debug_logs)};
  }

  // Config::defaults() - the built-in settings: default API address, nothing else set.
  static Config defaults();

  // Config::config_path() - "config.json" in the configuration directory; creates nothing.
  // Fails with "Failed to determine config directory" without a home directory.
  static support::Result<std::filesystem::path> config_path();

  // Config::data_dir() - the data directory, created with its parents when missing; a
  // data directory this creates is 0700 whatever the umask.
  // Fails with "Failed to determine data directory", or the file-system error itself.
  static support::Result<std::filesystem::path> data_dir();

  // Config::home_dirs() - the configuration and data directories used when no XDG variable
  // names others (under $HOME); none without an absolute HOME. Creates nothing.
  struct Dirs {
    std::filesystem::path config;
    std::filesystem::path data;
  };
  static std::optional<Dirs> home_dirs();

  // "credentials.json" and "index.db" in the data directory (which they create).
  static support::Result<std::filesystem::path> credentials_path();
  static support::Result<std::filesystem::path> db_path();

  // Config::load() - the settings file, or the defaults when there is none (INFO "No config
  // found, using defaults"; nothing is written). Errors: "Failed to read config from {:?}",
  // "Failed to parse config JSON", each over its cause.
  static support::Result<Config> load();

  // Config::save() - writes the file (creating its folder). A root_folder that is not UTF-8
  // fails with "path contains invalid UTF-8 characters" before anything is touched.
  support::Status save() const;

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace kelvo_client::config
