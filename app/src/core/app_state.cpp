/*
 * Builds the shared application state and holds the small helpers around it. create() gathers
 * settings, paths and client, then hands them to assemble(), which puts them into one object owned
 * by a shared_ptr. The sign-in and folder gates read that object without changing it, while
 * pause_for() works apart from it, on a stop token alone.
 */
#include "core/app_state.h"

#include <condition_variable>

namespace app_lib::core {

using kelvo_client::api::client::ApiClient;
using kelvo_client::config::Config;
namespace support = kelvo_client::support;

// Members initialise in declaration order, so config is filled before current_folder and
// show_debug_logs read it. Declared ahead of config, those two would read an object not yet built.
AppState::AppState(Key, Config config_in, std::filesystem::path credentials_path_in, std::filesystem::path db_path_in,
                   ApiClient api_client_in, SyncTiming timing)
    : config(std::move(config_in)),
      credentials_path(std::move(credentials_path_in)),
      db_path(std::move(db_path_in)),
      api_client(std::move(api_client_in)),
      sync_timing(std::move(timing)),
      current_folder(config.root_folder),
      show_debug_logs(config.show_debug_logs) {}

std::shared_ptr<AppState> AppState::assemble(Config config, std::filesystem::path credentials_path,
                                             std::filesystem::path db_path, ApiClient api_client, SyncTiming timing) {
  return std::make_shared<AppState>(Key{}, std::move(config), std::move(credentials_path), std::move(db_path),
                                    std::move(api_client), std::move(timing));
}

support::Result<std::shared_ptr<AppState>> AppState::create(SyncTiming timing) {
  // Config::load logs the missing-file case itself; any other failure falls back silently.
  Config config = Config::load().value_or(Config::defaults());
  KELVO_TRY_ASSIGN(std::filesystem::path credentials_path, Config::credentials_path());
  KELVO_TRY_ASSIGN(std::filesystem::path db_path, Config::db_path());
  // The client takes the base URL and the path here, before the return below moves config and
  // credentials_path away.
  KELVO_TRY_ASSIGN(ApiClient api_client, ApiClient::create(config.api_base_url, credentials_path));
  return assemble(std::move(config), std::move(credentials_path), std::move(db_path), std::move(api_client),
                  std::move(timing));
}

CommandResult<void> require_signed_in(const AppState& state) {
  if (!state.api_client.is_authenticated()) return CommandError::not_authenticated();
  return {};
}

CommandResult<std::filesystem::path> require_folder(const AppState& state) {
  std::optional<std::filesystem::path> folder = state.current_folder.get();
  if (!folder) return CommandError::no_folder_selected();
  return std::move(*folder);
}

std::filesystem::path index_root(const AppState& state) {
  return state.current_folder.get().value_or(std::filesystem::path("."));
}

bool pause_for(std::stop_token stop, std::chrono::milliseconds period) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // Nothing ever notifies `wake`: only the stop request or the timeout ends the wait.
  wake.wait_for(lock, stop, period, [] { return false; });
  // wait_for() yields the predicate's false on timeout and on stop alike, so the token decides. A
  // stop landing just as the period ends still gives false.
  return !stop.stop_requested();
}

}  // namespace app_lib::core
