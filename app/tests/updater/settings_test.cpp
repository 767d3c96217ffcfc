// What a build carries and what the test switches may change.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "common/test_support.h"
#include "support/testing.h"
#include "updater/updater.h"

namespace app_lib::updater {
namespace {

namespace fs = std::filesystem;
using kelvo_client::support::testing::HasMessage;
using kelvo_client::test_support::ScopedEnv;

// `ca_file` stays unset, so a value found there later must come from an override.
Settings release_settings() {
  Settings s;
  s.endpoint = "https://releases.kelvo.example/releases/latest/update.json";
  s.pubkey = "built-in key";
  return s;
}

// The returned function owns the map. A name that is not in it gives nullopt, which differs from a
// variable set to an empty string.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(UpdaterSettings, TestBuildsTakeTheOverrides) {
  // The last argument decides whether the switches count; true stands for a test build.
  Settings s = with_overrides(release_settings(),
                              env_of({{"KELVO_UPDATE_URL", "https://127.0.0.1:8443/releases/latest/update.json"},
                                      {"KELVO_UPDATE_PUBKEY", "test key"},
                                      {"KELVO_CA_FILE", "/tmp/ca.pem"}}),
                              true);
  EXPECT_EQ(s.endpoint, "https://127.0.0.1:8443/releases/latest/update.json");
  EXPECT_EQ(s.pubkey, "test key");
  EXPECT_EQ(s.ca_file, fs::path("/tmp/ca.pem"));
}

TEST(UpdaterSettings, UnsetSwitchesKeepTheBuiltInValues) {
  // Only the CA file is given, which shows that each switch falls back separately.
  Settings s = with_overrides(release_settings(), env_of({{"KELVO_CA_FILE", "/tmp/ca.pem"}}), true);
  EXPECT_EQ(s.endpoint, "https://releases.kelvo.example/releases/latest/update.json");
  EXPECT_EQ(s.pubkey, "built-in key");
  EXPECT_EQ(s.ca_file, fs::path("/tmp/ca.pem"));
}

TEST(UpdaterSettings, AReleaseBuildIgnoresTheSwitches) {
  // The same three variables as in the test build case, but with false: none may leak through, the
  // CA file included.
  Settings s = with_overrides(release_settings(),
                              env_of({{"KELVO_UPDATE_URL", "https://127.0.0.1:8443/x"},
                                      {"KELVO_UPDATE_PUBKEY", "test key"},
                                      {"KELVO_CA_FILE", "/tmp/ca.pem"}}),
                              false);
  EXPECT_EQ(s.endpoint, "https://releases.kelvo.example/releases/latest/update.json");
  EXPECT_EQ(s.pubkey, "built-in key");
  EXPECT_EQ(s.ca_file, std::nullopt);
}

kelvo_client::support::json::Value section() {
  return kelvo_client::support::json::Value::parse(
      R"({"endpoints": ["https://releases.kelvo.example/releases/latest/update.json"], "pubkey": "key text",
          "windows": {"installMode": "passive"}})");
}

// This is a test build: no endpoint of its own, the switches from the environment.
TEST(UpdaterSettings, FromTheConfigurationOfThisBuild) {
  // The expectations below hold only for a test build, so the test stops here in a release build.
  ASSERT_FALSE(is_release_build());
  {
    // Clears the three switches for this block, so that values in the shell that runs the tests
    // cannot change the result.
    ScopedEnv url("KELVO_UPDATE_URL", std::nullopt);
    ScopedEnv key("KELVO_UPDATE_PUBKEY", std::nullopt);
    ScopedEnv ca("KELVO_CA_FILE", std::nullopt);
    auto s = settings_from_config(section(), "0.1.7");
    ASSERT_TRUE(s.has_value()) << s.error().full();
    // The section does list an endpoint, yet a test build must not take it over; otherwise a test
    // could contact the real host.
    EXPECT_EQ(s->endpoint, std::nullopt);
    EXPECT_EQ(s->pubkey, "key text");
    EXPECT_EQ(s->ca_file, std::nullopt);
    EXPECT_EQ(s->current.to_string(), "0.1.7");
    EXPECT_EQ(s->platform, "linux-x86_64");
    // The file to replace is the running program itself, found through the link in /proc.
    EXPECT_EQ(s->executable, fs::read_symlink("/proc/self/exe"));
  }
  // Only the endpoint is compared from here on, so the other two switches need no fixed value.
  ScopedEnv url("KELVO_UPDATE_URL", "https://127.0.0.1:1/releases/latest/update.json");
  EXPECT_EQ(settings_from_config(section(), "0.1.7").value().endpoint,
            "https://127.0.0.1:1/releases/latest/update.json");
}

TEST(UpdaterSettings, BrokenConfiguration) {
  // Column 16 is the closing brace of the object written without spaces, `{"endpoints":[]}`; the
  // text given here has a space and 17 characters.
  EXPECT_THAT(settings_from_config(kelvo_client::support::json::Value::parse(R"({"endpoints": []})"), "0.1.7"),
              HasMessage("Invalid updater configuration: missing field `pubkey` at line 1 column 16"));
  // The section is valid here, so the error can only concern the version, which lacks its third
  // number.
  EXPECT_THAT(settings_from_config(section(), "0.1"),
              HasMessage("Invalid application version: `0.1` is not a semantic version"));
}

}  // namespace
}  // namespace app_lib::updater
