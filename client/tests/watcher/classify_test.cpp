/*
 * Turns single paths into watch events and checks which are a file change, a structural change, a
 * deletion or nothing at all. Most cases run against a real temporary folder with links and hidden
 * entries, so the answers depend on what the file system reports. Read errors that are hard to
 * cause there are passed in through a replaceable read function. Events are compared whole, so the
 * path must come back just as it was given.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include "support/log.h"
#include "test_util.h"
#include "watcher/classify.h"
#include "watcher/watcher.h"
#include "support/testing.h"

namespace kelvo_client::watcher {
namespace {

using ::kelvo_client::support::testing::PrintTo;

namespace fs = std::filesystem;
using support::log::CaptureLogs;
using support::log::Level;
using testutil::TempDir;
using testutil::write_file;
using Kind = WatchEvent::Kind;

// The project folder lies inside a hidden folder on purpose: only names below it count.
class ClassifyTest : public ::testing::Test {
 protected:
  // Nothing creates the target of "dangling", so following that link fails, while "docs-link"
  // leads to a real folder.
  ClassifyTest() : root_(tmp_.path() / ".sites" / "blog") {
    fs::create_directories(root_);
    write_file(root_ / "index.md");
    write_file(root_ / "docs" / "_page.txt");
    write_file(root_ / "docs" / "_PAGE.txt");
    write_file(root_ / ".git" / "index");
    fs::create_symlink(root_ / "docs", root_ / "docs-link");
    fs::create_symlink(root_ / "missing", root_ / "dangling");
  }
  // Must stay above root_: members are initialised in the order of declaration, and root_ is built
  // from this path.
  TempDir tmp_;
  fs::path root_;
};

// An empty want means that the path yields no event. The name becomes part of the test name, so it
// may hold only letters, digits and underscores.
struct ClassifyCase {
  std::string name;
  std::string relative;
  std::optional<Kind> want;
};

// GoogleTest finds this through the argument's namespace and prints the case name in failures
// instead of raw bytes.
void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.name; }

// ClassifyTest already derives from Test, so only the parameter interface is added. TestWithParam
// would bring in a second Test base.
class ClassifyTable : public ClassifyTest, public ::testing::WithParamInterface<ClassifyCase> {};

TEST_P(ClassifyTable, ClassifiesByNameAndKind) {
  const ClassifyCase& c = GetParam();
  const fs::path p = root_ / c.relative;
  const auto got = classify_event(p, root_);
  // Handled first because *c.want below needs a value.
  if (!c.want) {
    EXPECT_EQ(got, std::nullopt);
    return;
  }
  EXPECT_EQ(got, (WatchEvent{*c.want, p}));
}

INSTANTIATE_TEST_SUITE_P(RealFolder, ClassifyTable,
                         ::testing::Values(ClassifyCase{"existing_file", "index.md", Kind::FileChanged},
                                           ClassifyCase{"folder", "docs", Kind::StructuralChange},
                                           ClassifyCase{"page_txt", "docs/_page.txt", Kind::StructuralChange},
                                           ClassifyCase{"deleted_page_txt", "gone/_page.txt", Kind::StructuralChange},
                                           ClassifyCase{"page_txt_other_case", "docs/_PAGE.txt", Kind::FileChanged},
                                           ClassifyCase{"missing", "nothing.md", Kind::FileDeleted},
                                           ClassifyCase{"below_a_file", "index.md/x", Kind::FileDeleted},
                                           ClassifyCase{"link_to_folder", "docs-link", Kind::StructuralChange},
                                           ClassifyCase{"dangling_link", "dangling", Kind::FileDeleted},
                                           ClassifyCase{"hidden_file", ".DS_Store", std::nullopt},
                                           ClassifyCase{"inside_hidden_folder", ".git/index", std::nullopt},
                                           ClassifyCase{"hidden_below_visible", "docs/.swp", std::nullopt}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ClassifyTest, WithoutRootEveryComponentCounts) {
  // With no root, or with one that does not contain the path, the hidden ".sites" above the
  // project counts too and the event is dropped. Joining an empty path only adds a trailing slash
  // to the root, which must still match.
  EXPECT_EQ(classify_event(root_ / "index.md"), std::nullopt);
  EXPECT_EQ(classify_event(root_ / "index.md", root_ / "other"), std::nullopt);
  EXPECT_EQ(classify_event(root_ / "index.md", root_ / ""), WatchEvent::file_changed(root_ / "index.md"));
}

TEST_F(ClassifyTest, LogsStructuralChangesAtDebug) {
  CaptureLogs logs;
  (void)classify_event(root_ / "docs", root_);
  (void)classify_event(root_ / "docs" / "_page.txt", root_);
  (void)classify_event(root_ / "index.md", root_);
  // ElementsAre also proves that the third call, for a plain file, logged nothing.
  EXPECT_THAT(logs.messages(Level::Debug, kLogTarget),
              ::testing::ElementsAre("Structural change detected: \"" + (root_ / "docs").string() + "\"",
                                     "Structural change detected: \"" + (root_ / "docs/_page.txt").string() + "\""));
}

// Errors other than absence cannot be produced for real as root, so the read is replaced.
struct StatCase {
  std::string name;
  int err;
  // Settles file or folder when the read fails without proving absence: EACCES gives
  // StructuralChange if true and FileChanged if false. With ENOENT it changes nothing.
  bool seen_as_dir;
  Kind want;
};

void PrintTo(const StatCase& c, std::ostream* os) { *os << c.name; }

class ClassifyStatError : public ::testing::TestWithParam<StatCase> {};

TEST_P(ClassifyStatError, OnlyAbsenceIsADeletion) {
  const StatCase& c = GetParam();
  const fs::path p = "/site/docs/entry";
  // Each read fails with the error of the case, so the path need not exist on disk.
  const detail::StatFn failing = [&](const fs::path&) -> detail::StatResult { return std::unexpected(c.err); };
  EXPECT_EQ(detail::classify_with(p, "/site", failing, c.seen_as_dir), (WatchEvent{c.want, p}));
}

// Only ENOENT and ENOTDIR mean that the entry is gone. Treating the others as deletions would
// report a file as removed when it merely could not be read.
INSTANTIATE_TEST_SUITE_P(FakeMetadata, ClassifyStatError,
                         ::testing::Values(StatCase{"no_such_file", ENOENT, false, Kind::FileDeleted},
                                           StatCase{"no_such_folder_seen_as_folder", ENOENT, true, Kind::FileDeleted},
                                           StatCase{"parent_not_a_folder", ENOTDIR, false, Kind::FileDeleted},
                                           StatCase{"unreadable_file", EACCES, false, Kind::FileChanged},
                                           StatCase{"unreadable_folder", EACCES, true, Kind::StructuralChange},
                                           StatCase{"link_loop", ELOOP, false, Kind::FileChanged},
                                           StatCase{"io_error", EIO, false, Kind::FileChanged}),
                         [](const auto& info) { return info.param.name; });

TEST(ClassifyRealPermission, UnreadableFolderIsNotADeletion) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads everything";
  TempDir tmp;
  write_file(tmp.path() / "locked" / "a.md");
  // Without search permission on the folder, looking up a.md fails with EACCES although the file
  // exists. Root bypasses this check, hence the skip above.
  fs::permissions(tmp.path() / "locked", fs::perms::none);
  const auto got = classify_event(tmp.path() / "locked" / "a.md", tmp.path());
  // Restored before the comparison, so that the temporary folder can be emptied whatever the
  // result.
  fs::permissions(tmp.path() / "locked", fs::perms::owner_all);
  EXPECT_EQ(got, WatchEvent::file_changed(tmp.path() / "locked" / "a.md"));
}

}  // namespace
}  // namespace kelvo_client::watcher
