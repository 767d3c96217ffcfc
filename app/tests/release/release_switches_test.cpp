// A release build ignores every test and development switch of the environment. The units that
// read them are compiled here once more, as a release build compiles them (KELVO_RELEASE=1),
// so this runs in the test build without a release build of the whole application.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "shell/dev_server.h"
#include "shell/switches.h"
#include "support/json.h"
#include "updater/updater.h"

namespace app_lib {
namespace {

using kelvo_client::test_support::ScopedEnv;

constexpr const char* kBuiltInEndpoint = "https://releases.kelvo.example/releases/latest/update.json";
constexpr const char* kBuiltInKey = "built-in key";

struct Switch {
  const char* name;
  const char* value;
};

// Every switch the application reads from the environment apart from the user's own
// (SPDLOG_LEVEL, HOME, XDG_CONFIG_HOME, XDG_DATA_HOME), each with a value a test build takes.
const std::vector<Switch> kSwitches = {
    {"KELVO_AUTOMATION", "1"},
    {"KELVO_TEST_FOLDER", "/tmp/kelvo-test-folder"},
    {"KELVO_TEST_OPENED", "/tmp/kelvo-test-opened.txt"},
    {"KELVO_DEV_SERVER", "http://localhost:5173/"},
    {"KELVO_UPDATE_URL", "https://127.0.0.1:8443/releases/latest/update.json"},
    {"KELVO_UPDATE_PUBKEY", "test key"},
    {"KELVO_CA_FILE", "/tmp/kelvo-test-ca.pem"},
};

void PrintTo(const Switch& s, std::ostream* os) { *os << s.name << "=" << s.value; }

class ReleaseBuild : public ::testing::TestWithParam<Switch> {};

TEST_P(ReleaseBuild, IgnoresTheSwitch) {
  const Switch& s = GetParam();
  // The hooks are read only beside automation: set it too, so they are really asked for.
  ScopedEnv automation("KELVO_AUTOMATION", "1");
  ScopedEnv variable(s.name, s.value);

  shell::TestSwitches switches = shell::TestSwitches::from_env();
  EXPECT_FALSE(switches.automation);
  EXPECT_EQ(switches.test_folder, std::nullopt);
  EXPECT_EQ(switches.test_opened, std::nullopt);

  auto dev_server = shell::dev_server_from_env();
  ASSERT_TRUE(dev_server.has_value()) << dev_server.error().full();
  EXPECT_EQ(*dev_server, std::nullopt);

  auto section = kelvo_client::support::json::Value::parse(
      fmt::format(R"({{"endpoints": ["{}"], "pubkey": "{}"}})", kBuiltInEndpoint, kBuiltInKey));
  auto update = updater::settings_from_config(section, "0.1.7");
  ASSERT_TRUE(update.has_value()) << update.error().full();
  EXPECT_EQ(update->endpoint, kBuiltInEndpoint);
  EXPECT_EQ(update->pubkey, kBuiltInKey);
  EXPECT_EQ(update->ca_file, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Switches, ReleaseBuild, ::testing::ValuesIn(kSwitches),
                         [](const ::testing::TestParamInfo<Switch>& info) { return std::string(info.param.name); });

TEST(ReleaseBuild, KnowsItIsOne) {
  EXPECT_TRUE(updater::is_release_build());
  EXPECT_TRUE(shell::dev_server_disabled_in_build());
}

}  // namespace
}  // namespace app_lib
