/*
 * Finds the per-user directories from the environment and reads and writes the settings as JSON.
 * base_dir picks the base, config_dir and data_dir_path add the application folder, and the public
 * functions turn a missing result into an error. load() and save() both take their path from
 * config_path(), so they agree on the file. Nothing is cached: a changed variable moves the next
 * lookup.
 */
#include "config/config.h"

#include <cstdlib>

#include "support/debug.h"
#include "support/files.h"
#include "support/log.h"

namespace kelvo_client::config {

namespace fs = std::filesystem;
using support::Error;
using support::FileMode;
using support::Result;
using support::Status;

namespace {

// An absolute path from the variable, or none (XDG says relative values are ignored).
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, as the XDG rules ask.
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// Where the XDG base directories default to, below $HOME.
const fs::path kConfigHome = ".config";
const fs::path kDataHome = fs::path(".local") / "share";

// HOME is read only when the XDG variable gives nothing usable. With HOME=/home/a and
// XDG_CONFIG_HOME=conf, the relative value is dropped and the result is /home/a/.config.
std::optional<fs::path> base_dir(const char* xdg_var, const fs::path& home_relative) {
  if (auto dir = absolute_env(xdg_var)) return dir;
  auto home = absolute_env("HOME");
  if (!home) return std::nullopt;
  return *home / home_relative;
}

std::optional<fs::path> config_dir() {
  auto base = base_dir("XDG_CONFIG_HOME", kConfigHome);
  if (!base) return std::nullopt;
  return *base / kAppDirName;
}

std::optional<fs::path> data_dir_path() {
  auto base = base_dir("XDG_DATA_HOME", kDataHome);
  if (!base) return std::nullopt;
  return *base / kAppDirName;
}

}  // namespace

// Does not look at the XDG variables, so the result can differ from config_path() and data_dir()
// while one of them is set.
std::optional<Config::Dirs> Config::home_dirs() {
  auto home = absolute_env("HOME");
  if (!home) return std::nullopt;
  return Dirs{*home / kConfigHome / kAppDirName, *home / kDataHome / kAppDirName};
}

Config Config::defaults() {
  Config c;
  c.api_base_url = std::string(kDefaultApiBaseUrl);
  return c;
}

Result<fs::path> Config::config_path() {
  auto dir = config_dir();
  if (!dir) return Error("Failed to determine config directory");
  return *dir / "config.json";
}

Result<fs::path> Config::data_dir() {
  auto dir = data_dir_path();
  if (!dir) return Error("Failed to determine data directory");
  // It holds tokens, cached sources and pages: nobody else may look inside.
  KELVO_TRY(support::create_private_dir(*dir));
  return *dir;
}

// Only the folder is created here; the file itself may still be missing. The same holds for
// db_path().
Result<fs::path> Config::credentials_path() {
  KELVO_TRY_ASSIGN(fs::path dir, data_dir());
  return dir / "credentials.json";
}

Result<fs::path> Config::db_path() {
  KELVO_TRY_ASSIGN(fs::path dir, data_dir());
  return dir / "index.db";
}

// Only a missing file yields the defaults. Read and parse errors go back to the caller, so a
// damaged file is not mistaken for a first start.
Result<Config> Config::load() {
  KELVO_TRY_ASSIGN(fs::path path, config_path());
  if (!support::file_exists(path)) {
    support::log::info(kLogTarget, "No config found, using defaults");
    return defaults();
  }
  KELVO_TRY_ASSIGN(std::string text, support::read_text_file(path).with_context(
                                         [&] { return "Failed to read config from " + support::debug_path(path); }));
  KELVO_TRY_ASSIGN(Config config, support::json::from_str<Config>(text).context("Failed to parse config JSON"));
  support::log::info(kLogTarget, "Loaded config from {}", support::debug_path(path));
  return config;
}

Status Config::save() const {
  KELVO_TRY_ASSIGN(fs::path path, config_path());
  if (path.has_parent_path()) KELVO_TRY(support::create_dirs(path.parent_path()));
  // The whole text exists before replace_file is called, so a value that cannot be written as JSON
  // leaves the old file in place.
  KELVO_TRY_ASSIGN(std::string text, support::json::to_pretty_string(*this));
  KELVO_TRY(support::replace_file(path, text, FileMode::KeepOrDefault));
  support::log::info(kLogTarget, "Saved config to {}", support::debug_path(path));
  return {};
}

}  // namespace kelvo_client::config
