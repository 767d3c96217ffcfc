/*
 * Checks how a launch's settings and data folders are turned into the application ids and lock
 * file names that let copies on the same folder find each other. resolved_instance_folders reads
 * HOME and the XDG variables and gives the folders in use next to the default ones; instance_name
 * compares the two and names each folder separately. A default folder gets a fixed name, another
 * one a name with digits derived from its path. The first tests pass made-up paths that need not
 * exist, while the last one runs both steps on a real temporary directory.
 */
#include "shell/instance_name.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/test_support.h"

namespace app_lib::shell {
namespace {

namespace fs = std::filesystem;
using kelvo_client::test_support::ScopedEnv;
using kelvo_client::test_support::TempDir;

constexpr std::string_view kId = "example.kelvo.app";
// Settings folder first, data folder second; the cases below keep that order.
const InstanceFolders kDefaults{"/home/u/.config/kelvo-client", "/home/u/.local/share/kelvo-client"};

// An empty `folders` or `defaults` stands for a set that could not be determined.
struct NameCase {
  std::string name;
  std::optional<InstanceFolders> folders;
  std::optional<InstanceFolders> defaults;
  InstanceName want;
};

// The expected names are written out, so a change in how the digits are derived fails here instead
// of silently giving a folder another name. The digits are the same in the id and in the lock
// file. They follow an underscore because a part of an application id between dots may not begin
// with a digit, and `7801732d446e74e9` does.
const FolderClaim kDefaultConfig{"example.kelvo.app", "instance.lock"};
const FolderClaim kDefaultData{"example.kelvo.app.data", "instance-data.lock"};
const FolderClaim kOtherConfig{"example.kelvo.app.config_7801732d446e74e9", "instance-config-7801732d446e74e9.lock"};
const FolderClaim kOtherData{"example.kelvo.app.data_da892c495b1d30c0", "instance-data-da892c495b1d30c0.lock"};

// Each folder is named on its own: a launch sharing either folder with a running copy shares
// that folder's names with it, whatever its other folder.
TEST(InstanceNameTest, EachFolderHasItsOwnNamesAndTheDefaultsKeepThePlainId) {
  // Spelling is evened out before folders are compared: a trailing slash or a `/./` changes
  // neither the match with the defaults nor the digits. When either set is unknown there is
  // nothing to compare, and both folders fall back to the plain names.
  for (const auto& c : {
           NameCase{"default folders", kDefaults, kDefaults, {kDefaultConfig, kDefaultData}},
           NameCase{"default folders spelt with a trailing slash and a dot",
                    InstanceFolders{"/home/u/.config/kelvo-client/", "/home/u/./.local/share/kelvo-client"},
                    kDefaults,
                    {kDefaultConfig, kDefaultData}},
           NameCase{"other settings folder",
                    InstanceFolders{"/tmp/t/config/kelvo-client", "/home/u/.local/share/kelvo-client"},
                    kDefaults,
                    {kOtherConfig, kDefaultData}},
           NameCase{"other data folder",
                    InstanceFolders{"/home/u/.config/kelvo-client", "/tmp/t/data/kelvo-client"},
                    kDefaults,
                    {kDefaultConfig, kOtherData}},
           NameCase{"other folders",
                    InstanceFolders{"/tmp/t/config/kelvo-client", "/tmp/t/data/kelvo-client"},
                    kDefaults,
                    {kOtherConfig, kOtherData}},
           NameCase{"the other settings folder spelt with a trailing slash",
                    InstanceFolders{"/tmp/t/config/kelvo-client/", "/tmp/t/data/kelvo-client"},
                    kDefaults,
                    {kOtherConfig, kOtherData}},
           NameCase{"folders unknown", std::nullopt, kDefaults, {kDefaultConfig, kDefaultData}},
           NameCase{"no home to compare with", kDefaults, std::nullopt, {kDefaultConfig, kDefaultData}},
       }) {
    SCOPED_TRACE(c.name);
    InstanceName got = instance_name(kId, c.folders, c.defaults);
    EXPECT_EQ(got.config, c.want.config);
    EXPECT_EQ(got.data, c.want.data);
    // GApplication accepts only ids that pass this test, so a derived name has to be valid as well
    // as distinct.
    EXPECT_TRUE(g_application_id_is_valid(got.config.app_id.c_str())) << got.config.app_id;
    EXPECT_TRUE(g_application_id_is_valid(got.data.app_id.c_str())) << got.data.app_id;
  }
}

// One path as one copy's settings folder and another's data folder names two things: the
// two kinds never share a name.
TEST(InstanceNameTest, OnePathAsSettingsAndAsDataGivesTwoNames) {
  // "/y" merely fills the other slot. The same path yields the same digits in both roles, so it is
  // the `config` or `data` in front of them that keeps the two names apart.
  InstanceName as_settings = instance_name(kId, InstanceFolders{"/tmp/t/config/kelvo-client", "/y"}, kDefaults);
  InstanceName as_data = instance_name(kId, InstanceFolders{"/y", "/tmp/t/config/kelvo-client"}, kDefaults);
  EXPECT_EQ(as_settings.config, kOtherConfig);
  EXPECT_EQ(as_data.data,
            (FolderClaim{"example.kelvo.app.data_7801732d446e74e9", "instance-data-7801732d446e74e9.lock"}));
}

// Two launches on the same folders meet whatever path leads there; the default folders are
// those of the home with no XDG variables set.
TEST(InstanceNameTest, ResolvedFoldersFollowLinksAndTheXdgVariables) {
  TempDir dir;
  // The temporary directory may itself be reached through a link. Resolving it first makes the
  // expected paths comparable with the resolved ones.
  fs::path home = fs::canonical(dir.path());
  // Only real-config is created. The kelvo-client folder below it, the data folder and the default
  // folders do not exist, so resolving must also work for a path whose last parts are missing.
  fs::create_directories(home / "real-config");
  fs::create_directory_symlink(home / "real-config", home / "linked-config");
  // The default folders are looked up below HOME, so this moves them into the temporary directory
  // too.
  ScopedEnv home_var("HOME", home.string());
  ScopedEnv data_var("XDG_DATA_HOME", (home / "data").string());

  ScopedEnv config_var("XDG_CONFIG_HOME", (home / "linked-config").string());
  ResolvedFolders linked = resolved_instance_folders();
  // Both optionals are dereferenced below, hence the ASSERT.
  ASSERT_TRUE(linked.folders && linked.defaults);
  EXPECT_EQ(linked.folders->config, home / "real-config" / "kelvo-client");
  EXPECT_EQ(linked.folders->data, home / "data" / "kelvo-client");
  EXPECT_EQ(linked.defaults->config, home / ".config" / "kelvo-client");
  EXPECT_EQ(linked.defaults->data, home / ".local" / "share" / "kelvo-client");

  // Replaces the linked path for the rest of the test. `linked` was filled in before this line and
  // still holds the answer obtained through the link.
  ScopedEnv real_var("XDG_CONFIG_HOME", (home / "real-config").string());
  ResolvedFolders real = resolved_instance_folders();
  EXPECT_EQ(instance_name(kId, real.folders, real.defaults), instance_name(kId, linked.folders, linked.defaults));

  // The variables spelling out the defaults are the defaults.
  ScopedEnv default_config("XDG_CONFIG_HOME", (home / ".config").string());
  // HOME is still the temporary directory, so these two values equal its defaults. The names come
  // out plain although the home is not the one in kDefaults: what counts is the match with the
  // defaults, not a particular path.
  ScopedEnv default_data("XDG_DATA_HOME", (home / ".local" / "share").string());
  ResolvedFolders spelt = resolved_instance_folders();
  EXPECT_EQ(instance_name(kId, spelt.folders, spelt.defaults), (InstanceName{kDefaultConfig, kDefaultData}));
}

}  // namespace
}  // namespace app_lib::shell
