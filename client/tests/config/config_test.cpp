/*
 * Pins down where the client keeps its per-user files, how it reads and writes config.json, and
 * the exact text of each error and log line on the way. The fixture points HOME and the two XDG
 * variables at separate subfolders of one temporary root, so a test can tell which variable a path
 * came from. Nothing is created in advance: a test puts a file in place, calls Config, then
 * inspects the result and what is left on disk. Two parameterized suites feed raw JSON to the
 * loader, one for accepted input and one for rejected input.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/test_support.h"
#include "config/config.h"
#include "support/log.h"
#include "support/testing.h"

namespace kelvo_client::config {
namespace {

using ::kelvo_client::support::testing::PrintTo;

namespace fs = std::filesystem;
using support::log::CaptureLogs;
using support::log::Level;
using support::testing::HasFullMessage;
using support::testing::HasMessage;
using support::testing::IsOk;

using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

// Per-user directories in a fresh temporary folder.
class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest()
      : root_(tmp_.path()),
        home_("HOME", (root_ / "home").string()),
        config_home_("XDG_CONFIG_HOME", (root_ / "cfg").string()),
        data_home_("XDG_DATA_HOME", (root_ / "data").string()) {}

  // None of these helpers asks Config for a path; they spell out the expected layout
  // independently, so a wrong path in Config cannot agree with itself.
  fs::path config_dir() const { return root_ / "cfg" / "kelvo-client"; }
  fs::path config_file() const { return config_dir() / "config.json"; }
  fs::path data_dir() const { return root_ / "data" / "kelvo-client"; }
  void put_config(std::string_view text) { write_file(config_file(), text); }

  // Declaration order matters: root_ is built from tmp_, and the three variables from root_.
  // Destruction runs in reverse, so the folder outlives the guards that point into it.
  TempDir tmp_{"kelvo-config"};
  fs::path root_;
  ScopedEnv home_;
  ScopedEnv config_home_;
  ScopedEnv data_home_;
};

TEST_F(ConfigTest, PathsFollowXdgVariables) {
  EXPECT_EQ(Config::config_path().value(), config_file());
  EXPECT_EQ(Config::credentials_path().value(), data_dir() / "credentials.json");
  EXPECT_EQ(Config::db_path().value(), data_dir() / "index.db");
}

TEST_F(ConfigTest, UnsetOrRelativeXdgFallsBackToHome) {
  // A relative value must be treated like an unset one; otherwise the paths would depend on the
  // process's working directory.
  for (std::optional<std::string> value : {std::optional<std::string>{}, std::optional<std::string>{"relative/dir"}}) {
    SCOPED_TRACE(value.value_or("unset"));
    ScopedEnv cfg("XDG_CONFIG_HOME", value);
    ScopedEnv data("XDG_DATA_HOME", value);
    EXPECT_EQ(Config::config_path().value(), root_ / "home" / ".config" / "kelvo-client" / "config.json");
    EXPECT_EQ(Config::data_dir().value(), root_ / "home" / ".local" / "share" / "kelvo-client");
  }
}

TEST_F(ConfigTest, NoHomeDirectoryFailsEveryLookup) {
  // All three must be unset, because an absolute XDG value alone would still give a usable
  // directory. Loading and saving then fail with the same message as the path lookup they start
  // from.
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv cfg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  EXPECT_THAT(Config::config_path(), HasFullMessage("Failed to determine config directory"));
  EXPECT_THAT(Config::load(), HasFullMessage("Failed to determine config directory"));
  EXPECT_THAT(Config::defaults().save(), HasFullMessage("Failed to determine config directory"));
  EXPECT_THAT(Config::data_dir(), HasFullMessage("Failed to determine data directory"));
  EXPECT_THAT(Config::credentials_path(), HasFullMessage("Failed to determine data directory"));
  EXPECT_THAT(Config::db_path(), HasFullMessage("Failed to determine data directory"));
}

TEST_F(ConfigTest, DerivingDataPathsCreatesTheDataDirectoryOnly) {
  ASSERT_THAT(Config::config_path(), IsOk());
  EXPECT_FALSE(fs::exists(root_ / "cfg"));
  ASSERT_THAT(Config::credentials_path(), IsOk());
  EXPECT_TRUE(fs::is_directory(data_dir()));
  // The folder made by the credentials lookup is removed so that the next check proves the
  // database lookup creates it by itself.
  fs::remove_all(root_ / "data");
  ASSERT_THAT(Config::db_path(), IsOk());
  EXPECT_TRUE(fs::is_directory(data_dir()));
}

TEST_F(ConfigTest, TheDataDirectoryIsOwnerOnlyWhateverTheUmask) {
  // With a umask of 0 no permission bits are masked off, so a result of 0700 can only come from
  // the mode the code asks for. The umask belongs to the whole process, so it is put back before
  // the first assertion that could return early.
  const mode_t old = ::umask(0);
  auto dir = Config::data_dir();
  ::umask(old);
  ASSERT_THAT(dir, IsOk());
  EXPECT_EQ(static_cast<unsigned>(fs::status(data_dir()).permissions()), 0700u);
}

TEST_F(ConfigTest, DataDirectoryThatCannotBeCreatedIsTheFileSystemError) {
  // The file sits at the XDG data path itself, so making a folder beneath it fails with ENOTDIR,
  // which is 20 on Linux.
  write_file(root_ / "data", "a file where a folder belongs");
  EXPECT_THAT(Config::credentials_path(), HasFullMessage("Not a directory (os error 20)"));
}

TEST_F(ConfigTest, MissingFileGivesDefaultsAndCreatesNothing) {
  CaptureLogs logs;
  auto config = Config::load();
  ASSERT_THAT(config, IsOk());
  EXPECT_EQ(*config, Config::defaults());
  // Checked literally as well, since comparing with defaults() would pass whatever address
  // defaults() held.
  EXPECT_EQ(config->api_base_url, "https://api.kelvo.example");
  EXPECT_EQ(logs.messages(Level::Info, "kelvo_client::config"),
            std::vector<std::string>{"No config found, using defaults"});
  EXPECT_FALSE(fs::exists(root_ / "cfg"));
}

struct ReadCase {
  const char* name;
  const char* text;
  // Initialized in field order: subdomain, root folder, base URL, debug flag.
  Config want;
};

class ConfigReadTest : public ConfigTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ConfigReadTest, Reads) {
  put_config(GetParam().text);
  CaptureLogs logs;
  auto config = Config::load();
  ASSERT_THAT(config, IsOk());
  EXPECT_EQ(*config, GetParam().want);
  // Comparing the whole list also rules out a second info message, such as the one about falling
  // back to defaults.
  EXPECT_EQ(logs.messages(Level::Info, "kelvo_client::config"),
            std::vector<std::string>{"Loaded config from \"" + config_file().string() + "\""});
}

// Only the base URL is required: an absent subdomain or root folder reads as empty, and an absent
// debug flag as false. The array form assigns values by position, so ["s", null, "u", true] leaves
// the root folder empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigReadTest,
    ::testing::Values(
        ReadCase{"only_base_url",
                 R"({"api_base_url":"https://x.test"})",
                 {std::nullopt, std::nullopt, "https://x.test", false}},
        ReadCase{"nulls_are_none",
                 R"({"subdomain":null,"root_folder":null,"api_base_url":"u","show_debug_logs":true})",
                 {std::nullopt, std::nullopt, "u", true}},
        ReadCase{
            "all_set_and_unknown_keys_skipped",
            R"({"extra":[1,{"a":null}],"subdomain":"site","root_folder":"/home/u/site","api_base_url":"u","show_debug_logs":false})",
            {"site", fs::path("/home/u/site"), "u", false}},
        ReadCase{"array_form", R"(["s", null, "u", true])", {"s", std::nullopt, "u", true}}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
  const char* name;
  std::string text;
  std::string want;  // the whole chain after the path-free prefix
};

class ConfigBadFileTest : public ConfigTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(ConfigBadFileTest, FailsAndLeavesTheFileAlone) {
  put_config(GetParam().text);
  auto config = Config::load();
  std::string want = GetParam().want;
  // The temporary path is unknown when the cases are built, so "READ:" marks where it belongs.
  // Dropping those 5 characters from "READ:: stream did..." leaves ": stream did...", which
  // follows the quoted path.
  if (want.starts_with("READ:"))
    want = "Failed to read config from \"" + config_file().string() + "\"" + want.substr(5);
  EXPECT_THAT(config, HasFullMessage(want));
  EXPECT_EQ(read_file(config_file()), GetParam().text);
}

// Columns count from 1 and name the last byte consumed when the error arose; empty text gives 0.
// In the duplicate case the first pair and its comma end at column 20, and the repeated
// 14-character key ends at 34, before its value is read. Invalid UTF-8 fails earlier, while
// reading, so it has no position.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigBadFileTest,
    ::testing::Values(
        BadCase{"empty", "", "Failed to parse config JSON: EOF while parsing a value at line 1 column 0"},
        BadCase{"truncated", R"({"api_base_url":"u)",
                "Failed to parse config JSON: EOF while parsing a string at line 1 column 18"},
        BadCase{"not_json", "api_base_url = u", "Failed to parse config JSON: expected value at line 1 column 1"},
        BadCase{"missing_base_url", R"({"subdomain":"s"})",
                "Failed to parse config JSON: missing field `api_base_url` at line 1 column 17"},
        BadCase{"debug_logs_null", R"({"api_base_url":"u","show_debug_logs":null})",
                "Failed to parse config JSON: invalid type: null, expected a boolean at line 1 column 42"},
        BadCase{"wrong_type", R"({"api_base_url":5})",
                "Failed to parse config JSON: invalid type: integer `5`, expected a string at line 1 column 17"},
        BadCase{"top_level_string", R"("u")",
                "Failed to parse config JSON: invalid type: string \"u\", expected struct Config at line 1 column 3"},
        BadCase{"duplicate", R"({"api_base_url":"u","api_base_url":"v"})",
                "Failed to parse config JSON: duplicate field `api_base_url` at line 1 column 34"},
        BadCase{"trailing", R"({"api_base_url":"u"} x)",
                "Failed to parse config JSON: trailing characters at line 1 column 22"},
        BadCase{"invalid_utf8", "{\"api_base_url\":\"\xff\"}", "READ:: stream did not contain valid UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigTest, SaveWritesThePrettyFormExactly) {
  CaptureLogs logs;
  ASSERT_THAT(Config::defaults().save(), IsOk());
  // Empty fields are written as null rather than left out, and no newline follows the closing
  // brace.
  EXPECT_EQ(read_file(config_file()),
            "{\n  \"subdomain\": null,\n  \"root_folder\": null,\n  \"api_base_url\": \"https://api.kelvo.example\",\n"
            "  \"show_debug_logs\": false\n}");
  EXPECT_EQ(logs.messages(Level::Info, "kelvo_client::config"),
            std::vector<std::string>{"Saved config to \"" + config_file().string() + "\""});

  // The non-ASCII letter must reach the file as plain UTF-8, not as an escape, and the slashes
  // stay unescaped.
  Config set{"site", fs::path("/home/ü/site"), "https://x.test", true};
  ASSERT_THAT(set.save(), IsOk());
  EXPECT_EQ(
      read_file(config_file()),
      "{\n  \"subdomain\": \"site\",\n  \"root_folder\": \"/home/ü/site\",\n  \"api_base_url\": \"https://x.test\",\n"
      "  \"show_debug_logs\": true\n}");
  EXPECT_EQ(Config::load().value(), set);
}

TEST_F(ConfigTest, SaveDropsUnknownKeysAndKeepsThePermissions) {
  put_config(R"({"api_base_url":"u","theme":"dark"})");
  // An unusual mode makes a lost permission visible: a replacement file created with common
  // defaults would not end up as 0640.
  fs::permissions(config_file(), fs::perms(0640));
  auto config = Config::load();
  ASSERT_THAT(config, IsOk());
  config->show_debug_logs = true;
  ASSERT_THAT(config->save(), IsOk());
  EXPECT_EQ(read_file(config_file()),
            "{\n  \"subdomain\": null,\n  \"root_folder\": null,\n  \"api_base_url\": \"u\",\n  \"show_debug_logs\": "
            "true\n}");
  EXPECT_EQ(fs::status(config_file()).permissions(), fs::perms(0640));
  // Nothing but the file itself is left in the folder (no temporary files).
  EXPECT_EQ(std::distance(fs::directory_iterator(config_dir()), fs::directory_iterator()), 1);
}

TEST_F(ConfigTest, SaveThroughALinkWritesItsTargetAndKeepsTheLink) {
  write_file(root_ / "dotfiles" / "kelvo.json", R"({"api_base_url":"u"})");
  // The link needs an existing parent folder, which nothing has created yet in this test.
  fs::create_directories(config_dir());
  fs::create_symlink(root_ / "dotfiles" / "kelvo.json", config_file());
  Config set{"site", std::nullopt, "https://x.test", false};

  ASSERT_THAT(set.save(), IsOk());

  // Renaming a new file over the link's own path would replace the link and leave the target
  // stale, so the save has to work on the resolved target.
  EXPECT_TRUE(fs::is_symlink(config_file()));
  EXPECT_EQ(Config::load().value(), set);
  EXPECT_EQ(read_file(root_ / "dotfiles" / "kelvo.json"),
            "{\n  \"subdomain\": \"site\",\n  \"root_folder\": null,\n  \"api_base_url\": \"https://x.test\",\n"
            "  \"show_debug_logs\": false\n}");
}

TEST_F(ConfigTest, NonUtf8RootFolderFailsAndLeavesTheOldFile) {
  put_config(R"({"api_base_url":"old"})");
  // The byte 0xFF never occurs in valid UTF-8, while a Linux path may hold it; JSON text cannot
  // carry it unchanged.
  Config bad{std::nullopt, fs::path("/home/\xff"), "new", false};
  EXPECT_THAT(bad.save(), HasFullMessage("path contains invalid UTF-8 characters"));
  EXPECT_EQ(read_file(config_file()), R"({"api_base_url":"old"})");
  // One entry means the refused save left no partial file beside the old one.
  EXPECT_EQ(std::distance(fs::directory_iterator(config_dir()), fs::directory_iterator()), 1);
}

TEST_F(ConfigTest, FailedReplaceLeavesTheOldFileAndNoTemporaryFile) {
  // A folder where the file belongs: the rename fails after the temporary file is written.
  fs::create_directories(config_file());
  // Error 21 is EISDIR on Linux: a regular file cannot be renamed over a directory.
  EXPECT_THAT(Config::defaults().save(), HasFullMessage("Is a directory (os error 21)"));
  EXPECT_TRUE(fs::is_directory(config_file()));
  // The single remaining entry is the config.json folder itself, so the temporary file was removed
  // after the failed rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(config_dir()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kelvo_client::config
