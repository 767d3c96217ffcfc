// Whole-file replacement: crash-safe, exact permission bits, and a link stays a link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/test_support.h"
#include "support/files.h"
#include "support/testing.h"

namespace kelvo_client::support {
namespace {

using ::kelvo_client::support::testing::PrintTo;

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using testing::HasFullMessage;
using testing::IsOk;

// stat() follows links, so for a link this is the mode of its target. The mask drops the file type
// and keeps the permission, setuid, setgid and sticky bits. If stat() fails, the test is marked
// failed and the zeroed struct gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Dotfile managers keep the real file elsewhere and leave a link in its place.
struct LinkCase {
  std::string name;
  // Both halves are used as they stand: the name is placed in the temporary folder, and the
  // relative content is resolved from there.
  std::vector<std::pair<std::string, std::string>> links;  // link name -> what it holds, in order
  std::string target;                                      // the file that must receive the text
  bool target_exists = true;
};

class ReplaceThroughLink : public ::testing::TestWithParam<LinkCase> {
 protected:
  TempDir dir_{"kelvo-files"};
};

TEST_P(ReplaceThroughLink, WritesTheTargetAndKeepsTheLink) {
  const LinkCase& c = GetParam();
  // Made by hand because the dangling case writes no file there beforehand, and the folder must
  // exist for the target to be created.
  fs::create_directories(dir_.path() / "dotfiles");
  if (c.target_exists) write_file(dir_.path() / c.target, "old");
  for (const auto& [name, to] : c.links) fs::create_symlink(to, dir_.path() / name);

  // The call names only the outermost link; finding the real file is left to replace_file.
  ASSERT_THAT(replace_file(dir_.path() / "settings.json", "new", FileMode::OwnerOnly), IsOk());

  EXPECT_TRUE(fs::is_symlink(dir_.path() / "settings.json"));
  EXPECT_EQ(read_file(dir_.path() / c.target), "new");
  // OwnerOnly must give 0600 both to a file that was there before and to one created through a
  // dangling link.
  EXPECT_EQ(mode_of(dir_.path() / c.target), 0600u);
  // Nothing but the link and the target is left (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path() / "dotfiles"), fs::directory_iterator()), 1);
}

// In chain_of_two, settings.json leads to middle.json and that to dotfiles/settings.json, so
// following a single link would replace middle.json and leave "old" in the target.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplaceThroughLink,
    ::testing::Values(LinkCase{"relative", {{"settings.json", "dotfiles/settings.json"}}, "dotfiles/settings.json"},
                      LinkCase{"chain_of_two",
                               {{"middle.json", "dotfiles/settings.json"}, {"settings.json", "middle.json"}},
                               "dotfiles/settings.json"},
                      LinkCase{
                          "dangling", {{"settings.json", "dotfiles/settings.json"}}, "dotfiles/settings.json", false}),
    [](const auto& info) { return info.param.name; });

// An absolute target must be used as it is, not joined to the folder that holds the link.
TEST(ReplaceFile, AbsoluteLinkIsFollowed) {
  TempDir dir("kelvo-files");
  write_file(dir.path() / "real" / "f", "old");
  fs::create_symlink(dir.path() / "real" / "f", dir.path() / "f");
  ASSERT_THAT(replace_file(dir.path() / "f", "new", FileMode::KeepOrDefault), IsOk());
  EXPECT_TRUE(fs::is_symlink(dir.path() / "f"));
  EXPECT_EQ(read_file(dir.path() / "real" / "f"), "new");
}

// The link's relative content "f" resolves to the link itself, so there is no file to replace.
// Error 40 is ELOOP on Linux. The link must survive, not give way to a regular file.
TEST(ReplaceFile, LinkToItselfFailsAndWritesNothing) {
  TempDir dir("kelvo-files");
  fs::create_symlink("f", dir.path() / "f");
  EXPECT_THAT(replace_file(dir.path() / "f", "new", FileMode::OwnerOnly),
              HasFullMessage("Too many levels of symbolic links (os error 40)"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "f"));
}

}  // namespace
}  // namespace kelvo_client::support
