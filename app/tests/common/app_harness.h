// app_harness.h - the application's core started as at launch, against the stand-in service,
// for the tests of every command.
//
//   AppHarness app({.signed_in = true, .with_folder = true});
//   EXPECT_EQ(app.invoke("get_current_folder"), Answer::success(quoted(app.folder())));
//   EXPECT_EQ(app.invoke("select_folder", "{}"),
//             Answer::failure("invalid args `path` for command `select_folder`: "
//                             "command select_folder missing required key path"));
//   EXPECT_THAT(app.messages(Level::Info), Contains("Fetching components list"));
//
// What it sets up, in this order: a scratch folder; XDG_CONFIG_HOME and XDG_DATA_HOME
// pointing into it (restored afterwards); the stand-in on a loopback port; a settings file
// naming the stand-in as `api_base_url` (and, as asked, the project folder and the
// debug-log switch); as asked, an account on the stand-in and the credentials file a
// sign-in as kEmail would have left; then AppState::create() and a dispatcher, exactly as
// start-up builds them. Log lines are captured from construction on.
//
// One harness at a time per process: the XDG variables are process-wide. The destructor
// waits for every call still running (a call's answer is kept for its future).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "common/standin_session.h"
#include "common/test_support.h"
#include "dispatch/call.h"
#include "dispatch/command_table.h"
#include "dispatch/dispatcher.h"
#include "standin/standin.h"
#include "support/log.h"

namespace app_lib::dispatch {
// Readable test output: Answer{ok, "text"}.
void PrintTo(const Answer& answer, std::ostream* os);
}  // namespace app_lib::dispatch

namespace app_lib::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dispatch::Answer;
using kelvo_client::support::log::Level;

inline constexpr const char* kEmail = "author@kelvo.test";
inline constexpr const char* kPassword = "password123";

struct HarnessOptions {
  bool signed_in = false;        // an account on the stand-in and its credentials file, before start
  bool with_folder = false;      // the settings name folder() as `root_folder`
  bool show_debug_logs = false;  // the settings' debug-log switch
  core::SyncTiming timing = {};  // pauses and clock of watch runs and syncs
  // The application's table unless a test brings its own.
  std::span<const dispatch::CommandEntry> table = dispatch::command_table();
};

class AppHarness {
 public:
  explicit AppHarness(HarnessOptions options = {});
  ~AppHarness();
  AppHarness(const AppHarness&) = delete;
  AppHarness& operator=(const AppHarness&) = delete;

  // invoke() - runs the command through the dispatcher and waits up to `limit` for its
  // answer; a missing answer fails the test and reads Answer::failure("no answer within
  // {limit}").
  Answer invoke(std::string_view name, std::string_view args_json = "{}", std::chrono::milliseconds limit = 10s);
  // The answer to come, for calls that must overlap.
  std::shared_future<Answer> invoke_async(std::string_view name, std::string_view args_json = "{}");

  core::AppState& state() { return *state_; }
  const std::shared_ptr<core::AppState>& state_handle() const { return state_; }
  kelvo::standin::StandIn& service() { return service_; }
  // Runs `hook(method, path)` on the stand-in's thread after it answered a request.
  void on_request(kelvo_client::test_support::HookedStandIn::Hook hook) { hooked_.on_request(std::move(hook)); }

  // The project folder: it exists and starts empty, whether or not the settings name it.
  const fs::path& folder() const { return folder_; }
  const fs::path& scratch() const { return scratch_.path(); }
  fs::path config_file() const;       // $XDG_CONFIG_HOME/kelvo-client/config.json
  fs::path credentials_file() const;  // $XDG_DATA_HOME/kelvo-client/credentials.json
  fs::path index_file() const;        // $XDG_DATA_HOME/kelvo-client/index.db

  // Captured messages of one level and target, in order.
  std::vector<std::string> messages(Level level, std::string_view target = core::kLogTarget) const;
  kelvo_client::support::log::CaptureLogs& logs() { return logs_; }

 private:
  kelvo_client::test_support::TempDir scratch_{"kelvo-app"};
  kelvo_client::test_support::ScopedEnv config_home_;
  kelvo_client::test_support::ScopedEnv data_home_;
  kelvo_client::support::log::CaptureLogs logs_;
  kelvo_client::test_support::HookedStandIn hooked_;
  kelvo::standin::StandIn& service_ = hooked_.service();
  fs::path folder_;
  std::shared_ptr<core::AppState> state_;
  std::unique_ptr<dispatch::Dispatcher> dispatcher_;  // last: its calls finish first
};

// The JSON text of a path or string, as a command answers it: "\"/tmp/x\"".
std::string quoted(std::string_view text);
inline std::string quoted(const fs::path& path) { return quoted(std::string_view(path.native())); }

}  // namespace app_lib::testing
