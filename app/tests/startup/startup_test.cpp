// Start-up as the shell calls it: a state that cannot be built ends the process with status
// 101 and the cause chain on standard error (run in a child process).
#include "startup/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/app_harness.h"
#include "common/test_support.h"
#include "support/debug.h"

namespace app_lib::startup {
namespace {

namespace fs = std::filesystem;
using kelvo_client::test_support::ScopedEnv;
using kelvo_client::test_support::TempDir;
using kelvo_client::test_support::write_file;

// A regular expression matching exactly `text` as the whole of standard error.
std::string exactly(const std::string& text) {
  std::string out = "^";
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out + "$";
}

struct FailureCase {
  const char* name;
  // Prepares the per-user folders under `root` and returns the expected stderr text.
  std::string (*prepare)(const fs::path& root);
  bool with_home = true;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

fs::path credentials(const fs::path& root) { return root / "data" / "kelvo-client" / "credentials.json"; }

// The child is forked ("fast" death tests), so it sees the folders and variables set here.
class StartFailure : public ::testing::TestWithParam<FailureCase> {
 protected:
  TempDir dir_{"kelvo-start"};
};

TEST_P(StartFailure, ExitsWith101AndTheCauseChain) {
  const FailureCase& c = GetParam();
  const std::string want = c.prepare(dir_.path());
  std::optional<ScopedEnv> config_home, data_home, home;
  if (c.with_home) {
    config_home.emplace("XDG_CONFIG_HOME", (dir_.path() / "config").string());
    data_home.emplace("XDG_DATA_HOME", (dir_.path() / "data").string());
  } else {
    config_home.emplace("XDG_CONFIG_HOME", std::nullopt);
    data_home.emplace("XDG_DATA_HOME", std::nullopt);
    home.emplace("HOME", std::nullopt);
  }
  EXPECT_EXIT((void)start(), ::testing::ExitedWithCode(kFatalExitStatus), exactly(want));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailure,
    ::testing::Values(FailureCase{"corrupt_credentials",
                                  [](const fs::path& root) {
                                    write_file(credentials(root), "{\"email\":");
                                    return std::string(
                                        "Failed to initialize app state: Failed to parse credentials: EOF while "
                                        "parsing a value at line 1 column 9\n");
                                  }},
                      FailureCase{"unreadable_credentials",
                                  [](const fs::path& root) {
                                    fs::create_directories(credentials(root));
                                    return "Failed to initialize app state: Failed to read credentials from " +
                                           kelvo_client::support::debug_path(credentials(root)) +
                                           ": Is a directory (os error 21)\n";
                                  }},
                      FailureCase{"no_data_directory",
                                  [](const fs::path&) {
                                    return std::string(
                                        "Failed to initialize app state: Failed to determine data directory\n");
                                  },
                                  false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Start, BuildsTheStateAndADispatcherOnTheCommandTable) {
  testing::AppHarness app({.with_folder = true});  // folders and settings, as a user has them
  Core core = start();
  ASSERT_NE(core.state, nullptr);
  EXPECT_EQ(core.state->current_folder.get(), app.folder());
  EXPECT_EQ(core.state->api_client.base_url(), app.service().base_url());

  std::promise<dispatch::Answer> answered;
  core.dispatcher->invoke("no_such_command", "{}", [&answered](bool ok, std::string text) {
    answered.set_value(dispatch::Answer{ok, std::move(text)});
  });
  auto answer = answered.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answer.get(), dispatch::Answer::failure("Command no_such_command not found"));
}

}  // namespace
}  // namespace app_lib::startup
