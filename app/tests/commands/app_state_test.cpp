// AppState as start-up builds it from the settings file and the stored credentials, the
// command gates, and the stop-aware pause.
#include "core/app_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "common/app_harness.h"
#include "common/test_support.h"
#include "config/config.h"
#include "support/log.h"
#include "support/testing.h"

namespace app_lib::core {
namespace {

namespace fs = std::filesystem;
namespace log = kelvo_client::support::log;
using kelvo_client::config::Config;
using kelvo_client::support::testing::HasFullMessage;
using kelvo_client::test_support::ScopedEnv;
using kelvo_client::test_support::TempDir;
using kelvo_client::test_support::write_file;
using testing::AppHarness;
using testing::HarnessOptions;
using namespace std::chrono_literals;

// Per-user folders of one test, without a stand-in: no case here sends a request.
class UserDirs : public ::testing::Test {
 protected:
  // Both helpers mirror the paths the program derives from the two XDG variables set below, so
  // they must change together with them.
  fs::path settings_file() const { return dir_.path() / "config" / "kelvo-client" / "config.json"; }
  fs::path data_dir() const { return dir_.path() / "data" / "kelvo-client"; }

  // Members are built in the order they are declared. The folder must come first because both
  // environment values are made from its path, and it is destroyed after them, so the variables
  // never outlive the folder they name.
  TempDir dir_{"kelvo-state"};
  ScopedEnv config_home_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
  ScopedEnv data_home_{"XDG_DATA_HOME", (dir_.path() / "data").string()};
  log::CaptureLogs logs_;
};

struct SettingsCase {
  const char* name;
  std::optional<const char*> settings;  // none: no settings file
  const char* base_url;
  std::optional<fs::path> folder;
  bool show_debug_logs;
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

// UserDirs is already a ::testing::Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class StartSettings : public UserDirs, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(StartSettings, BuildsTheStateFromTheSettingsOrTheDefaults) {
  const SettingsCase& c = GetParam();
  // The file has to exist before create(), which reads the settings while it builds the state.
  if (c.settings) write_file(settings_file(), *c.settings);

  auto created = AppState::create();
  ASSERT_THAT(created, kelvo_client::support::testing::IsOk());
  // The first star opens the result and the second the pointer inside it, which is why success is
  // asserted above and not merely expected.
  AppState& state = **created;
  EXPECT_EQ(state.api_client.base_url(), c.base_url);
  EXPECT_EQ(state.current_folder.get(), c.folder);
  EXPECT_EQ(state.show_debug_logs.get(), c.show_debug_logs);
  EXPECT_EQ(state.config.root_folder, c.folder);
  EXPECT_FALSE(state.is_watching.get());
  EXPECT_FALSE(state.is_syncing.get());
  EXPECT_EQ(state.last_sync.get(), std::nullopt);
  EXPECT_FALSE(state.watch_stop.lock()->has_value());
  EXPECT_FALSE(state.api_client.is_authenticated());
  EXPECT_EQ(state.credentials_path, data_dir() / "credentials.json");
  EXPECT_EQ(state.db_path, data_dir() / "index.db");
  // Running on defaults must not save them: a missing settings file stays missing after start-up.
  if (!c.settings) {
    EXPECT_FALSE(fs::exists(settings_file())) << "start-up wrote a settings file";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartSettings,
    ::testing::Values(
        SettingsCase{"no_settings_file", std::nullopt, "https://api.kelvo.example", std::nullopt, false},
        SettingsCase{"folder_and_switch",
                     R"({"api_base_url":"http://127.0.0.1:9//","root_folder":"/srv/site","show_debug_logs":true})",
                     "http://127.0.0.1:9", fs::path("/srv/site"), true},
        SettingsCase{"not_json", "{", "https://api.kelvo.example", std::nullopt, false},
        SettingsCase{"not_settings", R"({"show_debug_logs":true})", "https://api.kelvo.example", std::nullopt, false},
        // A folder without the service address is not settings either: no folder at start.
        SettingsCase{"folder_alone", R"({"root_folder":"/srv/site"})", "https://api.kelvo.example", std::nullopt,
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UserDirs, WithoutSettingsTheDefaultsAreAnnounced) {
  ASSERT_THAT(AppState::create(), kelvo_client::support::testing::IsOk());
  EXPECT_THAT(logs_.messages(log::Level::Info, "kelvo_client::config"),
              ::testing::ElementsAre("No config found, using defaults"));
}

TEST_F(UserDirs, CorruptCredentialsFailTheStart) {
  // Unlike a bad settings file, which falls back to defaults, unreadable credentials stop the
  // start. Column 20 in the message is the closing brace of this 20-character text, where the
  // parser learns that the field is absent.
  write_file(data_dir() / "credentials.json", R"({"email":"a@b.test"})");
  EXPECT_THAT(AppState::create(),
              HasFullMessage("Failed to parse credentials: missing field `tokens` at line 1 column 20"));
}

TEST(StoredCredentials, ASignedInUserStaysSignedIn) {
  AppHarness app({.signed_in = true});
  // The harness only supplies the stored sign-in; the state must pick it up while it is built,
  // without a login command.
  EXPECT_TRUE(app.state().api_client.is_authenticated());
  EXPECT_EQ(app.state().api_client.current_user(), testing::kEmail);
  EXPECT_EQ(app.state().api_client.credentials_path(), app.credentials_file());
}

struct GateCase {
  const char* name;
  bool signed_in;
  bool with_folder;
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class Gates : public ::testing::TestWithParam<GateCase> {};

TEST_P(Gates, SignInThenFolder) {
  const GateCase& c = GetParam();
  // The two conditions are varied independently, which shows that neither gate looks at the other:
  // a signed-out user with a folder passes require_folder.
  AppHarness app({.signed_in = c.signed_in, .with_folder = c.with_folder});
  const AppState& state = app.state();

  auto signed_in = require_signed_in(state);
  EXPECT_EQ(signed_in.has_value(), c.signed_in);
  if (!c.signed_in) {
    EXPECT_EQ(signed_in.error().display(), "Not authenticated");
  }

  auto folder = require_folder(state);
  if (c.with_folder) {
    EXPECT_EQ(folder.value_or(""), app.folder());
    EXPECT_EQ(index_root(state), app.folder());
  } else {
    EXPECT_EQ(folder.error().display(), "No folder selected");
    // index_root() has no failure case: without a folder it falls back to the current directory,
    // where require_folder() reports an error.
    EXPECT_EQ(index_root(state), fs::path("."));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Gates,
                         ::testing::Values(GateCase{"signed_out_no_folder", false, false},
                                           GateCase{"signed_out_with_folder", false, true},
                                           GateCase{"signed_in_no_folder", true, false},
                                           GateCase{"signed_in_with_folder", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Gates, AChosenFolderIsSeenByTheNextRead) {
  AppHarness app;
  app.state().current_folder.set(fs::path("/chosen"));
  EXPECT_EQ(require_folder(app.state()).value_or(""), fs::path("/chosen"));
}

TEST(PauseFor, AStopRequestEndsThePauseAtOnce) {
  std::stop_source stop;
  // The stop may arrive before or during the pause, and both must end it. The hour is far beyond
  // the 10 s limit below, so finishing in time can only come from the stop.
  auto paused = std::async(std::launch::async, [token = stop.get_token()] { return pause_for(token, 1h); });
  stop.request_stop();
  ASSERT_EQ(paused.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(paused.get());
}

TEST(PauseFor, AnEarlierStopEndsItBeforeItBegins) {
  std::stop_source stop;
  stop.request_stop();
  // A stop requested beforehand must be noticed on entry; false means the pause was cut short.
  EXPECT_FALSE(pause_for(stop.get_token(), 1h));
}

TEST(PauseFor, WithoutAStopTheWholePeriodPasses) {
  std::stop_source stop;
  // A steady clock is not moved by changes to the system time. Only a lower bound is checked,
  // since a busy machine may wake the thread late.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(pause_for(stop.get_token(), 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
}  // namespace app_lib::core
