// Putting the executable of a verified archive in place, without the network.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "release_host.h"
#include "support/testing.h"
#include "updater/install.h"

namespace app_lib::updater {
namespace {

namespace fs = std::filesystem;
using kelvo_client::support::testing::HasMessage;
using kelvo_client::support::testing::IsOk;
using kelvo_client::test_support::read_file;
using kelvo_client::test_support::TempDir;
using kelvo_client::test_support::write_file;
using testing::tar_gz;

class InstallTest : public ::testing::Test {
 protected:
  InstallTest() {
    target_ = dir_.path() / "bin" / "kelvo";
    write_file(target_, "old");
    fs::permissions(target_, fs::perms(0755));
  }
  TempDir dir_{"kelvo-install"};
  fs::path target_;
};

TEST_F(InstallTest, TakesOnlyTheExpectedMember) {
  std::string archive = tar_gz({{"README", "read me", {}}, {"./kelvo", "new", {}}, {"lib/extra.so", "x", {}}});
  ASSERT_THAT(install_archive(archive, target_, {}), IsOk());
  EXPECT_EQ(read_file(target_), "new");
  EXPECT_FALSE(fs::exists(dir_.path() / "bin" / "README"));
  EXPECT_FALSE(fs::exists(dir_.path() / "bin" / "lib"));
}

TEST_F(InstallTest, RefusedArchives) {
  constexpr std::uint64_t kDefaultTotal = InstallOptions{}.max_unpacked_bytes;
  struct Case {
    const char* name;
    std::vector<testing::Member> members;
    std::uint64_t max_member_bytes;
    std::uint64_t max_unpacked_bytes;
    std::string message;
  } cases[] = {
      {"twice",
       {{"kelvo", "new", {}}, {"./kelvo", "other", {}}},
       1024,
       kDefaultTotal,
       "Update archive holds kelvo more than once"},
      {"climbs inside",
       {{"kelvo", "new", {}}, {"lib/../../x", "x", {}}},
       1024,
       kDefaultTotal,
       "Update archive member escapes its folder: lib/../../x"},
      {"too large",
       {{"kelvo", std::string(2048, 'x'), {}}},
       1024,
       kDefaultTotal,
       "Update archive member kelvo is larger than 1024 bytes"},
      {"in a folder", {{"bin/kelvo", "new", {}}}, 1024, kDefaultTotal, "Update archive holds no kelvo"},
      // 4 KiB of data that would land as a 64 GiB file, refused by the size it declares.
      {"sparse member of huge apparent size",
       {{"kelvo", std::string(4096, 'x'), {}, 64ULL << 30}},
       InstallOptions{}.max_member_bytes,
       kDefaultTotal,
       "Update archive member kelvo is larger than 536870912 bytes"},
      {"sparse member just over the bound",
       {{"kelvo", std::string(512, 'x'), {}, 1025}},
       1024,
       kDefaultTotal,
       "Update archive member kelvo is larger than 1024 bytes"},
      {"other members beyond the total",
       {{"README", "r", {}, 1500}, {"kelvo", "new", {}}, {"NOTES", "n", {}, 1500}},
       1024,
       2048,
       "Update archive unpacks to more than 2048 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limits live outside the table: GCC 12 at -O3 takes a string member of an options
    // struct in an aggregate array for uninitialised.
    const InstallOptions options{.max_member_bytes = c.max_member_bytes, .max_unpacked_bytes = c.max_unpacked_bytes};
    EXPECT_THAT(install_archive(tar_gz(c.members), target_, options), HasMessage(c.message));
    EXPECT_EQ(read_file(target_), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(target_.parent_path()), fs::directory_iterator()), 1);
  }
}

TEST_F(InstallTest, MembersWithinTheBoundsAreTaken) {
  // A sparse member at its bound, and members whose sizes add up to exactly the total.
  std::string archive = tar_gz({{"README", "r", {}, 1024}, {"kelvo", std::string(512, 'n'), {}, 1024}});
  ASSERT_THAT(install_archive(archive, target_, {.max_member_bytes = 1024, .max_unpacked_bytes = 2048}), IsOk());
  EXPECT_EQ(read_file(target_), std::string(512, 'n') + std::string(512, '\0'));
}

// A cancel that came before the rename: the installed executable stays, nothing is left over.
TEST_F(InstallTest, ACancelBeforeTheRenameKeepsTheInstalledExecutable) {
  std::stop_source cancel;
  cancel.request_stop();
  EXPECT_THAT(install_archive(tar_gz({{"kelvo", "new", {}}}), target_, {}, cancel.get_token()),
              HasMessage("Update cancelled before it was installed"));
  EXPECT_EQ(read_file(target_), "old");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(target_.parent_path())) left.push_back(entry.path().filename());
  EXPECT_THAT(left, ::testing::ElementsAre("kelvo"));
}

// A folder the user cannot write: a clear failure, nothing escalated. Root may write
// anywhere, so as root the install runs in a child that has given up root first.
TEST_F(InstallTest, AFolderTheUserCannotWrite) {
  std::string archive = tar_gz({{"kelvo", "new", {}}});
  fs::permissions(target_.parent_path(), fs::perms(0555));
  std::string expected =
      "Cannot write to the install folder \"" + target_.parent_path().string() + "\": Permission denied (os error 13)";
  if (::geteuid() != 0) {
    EXPECT_THAT(install_archive(archive, target_, {}), HasMessage(expected));
  } else {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      auto result = install_archive(archive, target_, {});
      std::string text = result ? "ok" : result.error().message();
      ssize_t written = ::write(fds[1], text.data(), text.size());
      ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 3);
    }
    ::close(fds[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(text, expected);
  }
  EXPECT_EQ(read_file(target_), "old");
}

}  // namespace
}  // namespace app_lib::updater
