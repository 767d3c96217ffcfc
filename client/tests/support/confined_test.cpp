// ConfinedFolder::reach on a real folder: where a walk ends, what it leaves missing for a
// write, and how it fails (links that loop, dangle or lead out; a case rule's choice).
#include "support/confined.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "support/testing.h"

namespace kelvo_client::support {
namespace {

namespace fs = std::filesystem;
using ::kelvo_client::support::testing::PrintTo;
using test_support::TempDir;
using test_support::write_file;
using testing::HasMessage;

// ASCII case folding, one component at a time: enough to show that reach() asks the rule.
std::optional<CaseMatch> ascii_rule(const std::vector<std::string>& names, std::string_view rest) {
  // Without a slash find() gives npos and substr() takes all that is left, so the last component
  // needs no special case.
  std::string_view component = rest.substr(0, rest.find('/'));
  auto lower = [](std::string_view s) {
    std::string out(s);
    // The unsigned char parameter matters: tolower() is undefined for negative values, which bytes
    // above 127 are where char is signed.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
  };
  for (const std::string& n : names) {
    // The match carries the name as it is on disk and how much of rest it used up: "dir/b.md"
    // against "Dir" gives {"Dir", 3}. The first name that matches wins.
    if (lower(n) == lower(component)) return CaseMatch{n, component.size()};
  }
  return std::nullopt;
}

// One row of the table. An empty want_kind means success, and then want_message is not looked at;
// a set one means failure, and then want_name and want_missing are not looked at.
struct Case {
  const char* name;
  std::string path;
  ConfinedFolder::Absent absent;
  // Success: the entry's name and the missing names; failure: the kind and the message.
  std::string want_name;
  // Names still to be created, outermost first.
  std::vector<std::string> want_missing;
  std::optional<ConfinedErrorKind> want_kind;
  std::string want_message;
};

// out/site: Dir/B.md, far -> <out>/back, loop1 <-> loop2, dangling -> new.md;
// out: back -> <out>/site/Dir, outside.txt.
class Reach : public ::testing::TestWithParam<Case> {
 protected:
  // The order counts: writing Dir/B.md brings site() into being, and the links placed inside it
  // need that folder. The links themselves may be made before their targets exist, which is how
  // loop1 can name loop2.
  Reach() {
    write_file(site() / "Dir/B.md", "b");
    write_file(dir_.path() / "outside.txt", "o");
    fs::create_symlink(site() / "Dir", dir_.path() / "back");
    // Reaching far/B.md passes through <out>/back, which is outside the folder, before it returns
    // to site/Dir. A walk that refused at the first step outside would fail that case.
    fs::create_symlink(dir_.path() / "back", site() / "far");
    fs::create_symlink("loop2", site() / "loop1");
    fs::create_symlink("loop1", site() / "loop2");
    fs::create_symlink("new.md", site() / "dangling");
  }
  fs::path site() const { return dir_.path() / "site"; }

  // Initialized before the constructor body runs, which fills it. The fixture is built anew for
  // each case, so no case sees another's files.
  TempDir dir_{"kelvo-confined"};
};

constexpr auto kFail = ConfinedFolder::Absent::Fail;
constexpr auto kAllow = ConfinedFolder::Absent::Allow;

TEST_P(Reach, EndsWhereTheCanonicalFormLeads) {
  const Case& c = GetParam();
  auto folder = ConfinedFolder::open(site(), ascii_rule);
  ASSERT_TRUE(folder.has_value()) << folder.error().full();
  auto entry = folder->reach(c.path, c.absent);
  // HasMessage has to hold before error() is used, hence the ASSERT. The kind is looked up
  // separately because the message alone does not show which ConfinedErrorKind the error carries.
  if (c.want_kind) {
    ASSERT_THAT(entry, HasMessage(c.want_message));
    EXPECT_EQ(*entry.error().find<ConfinedErrorKind>(), *c.want_kind);
    return;
  }
  ASSERT_TRUE(entry.has_value()) << entry.error().full();
  // The name is "." when the walk ends at the folder itself, and empty when names are missing.
  EXPECT_EQ(entry->name, c.want_name);
  EXPECT_EQ(entry->missing, c.want_missing);
}

// In "dir/new/x.md" the case rule turns "dir" into Dir, the walk stops at "new", and both names
// that are left come back as missing. Allow does not widen the folder: "../new.md" is still
// Outside, and so is the dangling link, although it names new.md beside itself. The error numbers
// 2 and 40 are those of Linux. The names use underscores because gtest accepts no blanks or dashes
// in them.
INSTANTIATE_TEST_SUITE_P(
    , Reach,
    ::testing::Values(Case{"exact", "Dir/B.md", kFail, "B.md", {}, {}, ""},
                      Case{"by_the_case_rule", "dir/b.md", kFail, "B.md", {}, {}, ""},
                      Case{"out_by_an_absolute_link_and_back_by_another", "far/B.md", kFail, "B.md", {}, {}, ""},
                      Case{"up_and_back_in", "../site/Dir/B.md", kFail, "B.md", {}, {}, ""},
                      Case{"the_folder_itself", "Dir/..", kFail, ".", {}, {}, ""},
                      Case{"missing_names_for_a_write", "dir/new/x.md", kAllow, "", {"new", "x.md"}, {}, ""},
                      Case{"missing_for_a_read",
                           "Dir/none.md",
                           kFail,
                           "",
                           {},
                           ConfinedErrorKind::Unresolved,
                           "No such file or directory (os error 2)"},
                      Case{"a_dangling_link_for_a_write",
                           "dangling",
                           kAllow,
                           "",
                           {},
                           ConfinedErrorKind::Outside,
                           "path leads outside the folder"},
                      Case{"links_that_loop",
                           "loop1",
                           kFail,
                           "",
                           {},
                           ConfinedErrorKind::Unresolved,
                           "Too many levels of symbolic links (os error 40)"},
                      Case{"a_file_outside",
                           "../outside.txt",
                           kFail,
                           "",
                           {},
                           ConfinedErrorKind::Outside,
                           "path leads outside the folder"},
                      Case{"nothing_created_outside",
                           "../new.md",
                           kAllow,
                           "",
                           {},
                           ConfinedErrorKind::Outside,
                           "path leads outside the folder"}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of by_the_case_rule: the same path finds B.md there, but with no rule given to
// open() it is missing. This relies on a file system that tells case apart.
TEST(ReachWithoutACaseRule, TakesNamesExactly) {
  TempDir dir("kelvo-confined");
  write_file(dir.path() / "Dir/B.md", "b");
  auto folder = ConfinedFolder::open(dir.path());
  ASSERT_TRUE(folder.has_value()) << folder.error().full();
  EXPECT_THAT(folder->reach("dir/b.md", ConfinedFolder::Absent::Fail),
              HasMessage("No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace kelvo_client::support
