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
const InstanceFolders kDefaults{"/home/u/.config/kelvo-client", "/home/u/.local/share/kelvo-client"};

struct NameCase {
  std::string name;
  std::optional<InstanceFolders> folders;
  std::optional<InstanceFolders> defaults;
  InstanceName want;
};

TEST(InstanceNameTest, DefaultFoldersKeepThePlainIdAndOthersGetTheirOwn) {
  const InstanceName plain{"example.kelvo.app", "instance.lock"};
  for (const auto& c : {
           NameCase{"default folders", kDefaults, kDefaults, plain},
           NameCase{"default folders spelt with a trailing slash and a dot",
                    InstanceFolders{"/home/u/.config/kelvo-client/", "/home/u/./.local/share/kelvo-client"}, kDefaults,
                    plain},
           NameCase{"other settings folder",
                    InstanceFolders{"/tmp/t/config/kelvo-client", "/home/u/.local/share/kelvo-client"},
                    kDefaults,
                    {"example.kelvo.app.settings_b1c351c17b49f6f9", "instance-b1c351c17b49f6f9.lock"}},
           NameCase{"other data folder",
                    InstanceFolders{"/home/u/.config/kelvo-client", "/tmp/t/data/kelvo-client"},
                    kDefaults,
                    {"example.kelvo.app.settings_f763476d75a6b419", "instance-f763476d75a6b419.lock"}},
           NameCase{"folders unknown", std::nullopt, kDefaults, plain},
           NameCase{"no home to compare with", kDefaults, std::nullopt, plain},
       }) {
    SCOPED_TRACE(c.name);
    InstanceName got = instance_name(kId, c.folders, c.defaults);
    EXPECT_EQ(got.app_id, c.want.app_id);
    EXPECT_EQ(got.lock_file, c.want.lock_file);
    EXPECT_TRUE(g_application_id_is_valid(got.app_id.c_str())) << got.app_id;
  }
}

// The two folders are one key: moving text from one to the other makes another name.
TEST(InstanceNameTest, TheSplitBetweenTheFoldersCounts) {
  InstanceName a = instance_name(kId, InstanceFolders{"/a/b", "/c"}, kDefaults);
  InstanceName b = instance_name(kId, InstanceFolders{"/a", "/b/c"}, kDefaults);
  EXPECT_NE(a.app_id, b.app_id);
  EXPECT_NE(a.lock_file, b.lock_file);
}

// Two launches on the same folders meet whatever path leads there; the default folders are
// those of the home with no XDG variables set.
TEST(InstanceNameTest, ResolvedFoldersFollowLinksAndTheXdgVariables) {
  TempDir dir;
  fs::path home = fs::canonical(dir.path());
  fs::create_directories(home / "real-config");
  fs::create_directory_symlink(home / "real-config", home / "linked-config");
  ScopedEnv home_var("HOME", home.string());
  ScopedEnv data_var("XDG_DATA_HOME", (home / "data").string());

  ScopedEnv config_var("XDG_CONFIG_HOME", (home / "linked-config").string());
  ResolvedFolders linked = resolved_instance_folders();
  ASSERT_TRUE(linked.folders && linked.defaults);
  EXPECT_EQ(linked.folders->config, home / "real-config" / "kelvo-client");
  EXPECT_EQ(linked.folders->data, home / "data" / "kelvo-client");
  EXPECT_EQ(linked.defaults->config, home / ".config" / "kelvo-client");
  EXPECT_EQ(linked.defaults->data, home / ".local" / "share" / "kelvo-client");

  ScopedEnv real_var("XDG_CONFIG_HOME", (home / "real-config").string());
  ResolvedFolders real = resolved_instance_folders();
  EXPECT_EQ(instance_name(kId, real.folders, real.defaults), instance_name(kId, linked.folders, linked.defaults));

  // The variables spelling out the defaults are the defaults.
  ScopedEnv default_config("XDG_CONFIG_HOME", (home / ".config").string());
  ScopedEnv default_data("XDG_DATA_HOME", (home / ".local" / "share").string());
  ResolvedFolders spelt = resolved_instance_folders();
  EXPECT_EQ(instance_name(kId, spelt.folders, spelt.defaults), (InstanceName{"example.kelvo.app", "instance.lock"}));
}

}  // namespace
}  // namespace app_lib::shell
