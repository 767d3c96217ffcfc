/*
 * Checks which addresses may be handed on for opening and what a refusal says. may_open gives the
 * bare decision; open_address acts on it, here with a file as its second argument, to which
 * accepted addresses are written. A refused address yields an error and leaves no trace in that
 * file.
 */
#include "shell/opener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/test_support.h"
#include "support/testing.h"

namespace app_lib::shell {
namespace {

using kelvo_client::support::testing::HasMessage;
using kelvo_client::support::testing::IsOk;
using kelvo_client::test_support::read_file;
using kelvo_client::test_support::TempDir;

struct AddressCase {
  std::string address;
  bool allowed;
};

TEST(OpenerTest, OpensOnlyWebMailAndPhoneAddresses) {
  for (const auto& c :
       {AddressCase{"https://kelvo.example/account", true}, AddressCase{"http://127.0.0.1:8787/", true},
        AddressCase{"mailto:help@kelvo.example", true}, AddressCase{"tel:0123", true}, AddressCase{"https://x", false},
        AddressCase{"https://", false}, AddressCase{"https:///etc/passwd", false},
        AddressCase{"file:///etc/passwd", false}, AddressCase{"javascript:alert(1)", false},
        AddressCase{"HTTPS://kelvo.example", false}, AddressCase{"--help https://a.b", false},
        AddressCase{"https://a.b\nhttps://c.d", false}, AddressCase{"", false}}) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(may_open(c.address), c.allowed);
  }
}

TEST(OpenerTest, TheTestHookRecordsAddressesOnePerLine) {
  TempDir dir;
  std::string file = (dir.path() / "opened.txt").string();
  ASSERT_THAT(open_address("https://kelvo.example/a", file), IsOk());
  ASSERT_THAT(open_address("mailto:me@kelvo.example", file), IsOk());
  // Refused between two reads of the same file's state: the comparison below finds just the two
  // accepted lines, the second appended after the first.
  EXPECT_THAT(open_address("file:///etc/passwd", file), HasMessage("Not allowed to open file:///etc/passwd"));
  EXPECT_EQ(read_file(file), "https://kelvo.example/a\nmailto:me@kelvo.example\n");
}

// The account page takes the access token in its query: a refusal names the address without
// its query or fragment, so the token reaches neither the page's error nor a log line.
TEST(OpenerTest, ARefusalNamesTheAddressWithoutItsQuery) {
  TempDir dir;
  std::string file = (dir.path() / "opened.txt").string();
  struct Case {
    std::string address;
    std::string message;
  };
  for (const auto& c :
       {Case{"http://[::1]:8787/account?token=at_0123456789abcdef", "Not allowed to open http://[::1]:8787/account"},
        Case{"https://-x.example/#at_0123456789abcdef", "Not allowed to open https://-x.example/"},
        Case{"https://a.b\nhttps://c.d?token=at_0123", "Not allowed to open https://a.b"},
        Case{"file:///etc/passwd", "Not allowed to open file:///etc/passwd"}}) {
    SCOPED_TRACE(c.address);
    EXPECT_THAT(open_address(c.address, file), HasMessage(c.message));
  }
  // The directory is fresh, so a missing file shows that the decision falls before the file is
  // even created.
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace app_lib::shell
