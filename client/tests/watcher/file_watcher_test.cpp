/*
 * Runs a FileWatcher on a temporary folder and checks the batches, log lines, threads and inotify
 * watches that result. A typical test prepares files, calls start, changes the tree and then calls
 * collect_until, which gathers batches into seen_ until the wanted events are in. What exists
 * before start is the starting state, so the order of these steps decides what gets reported. To
 * show that something was not reported, sync_with_sentinel first marks a point up to which events
 * have been read. Hooks in the options replace inotify_add_watch or hold the reading thread to
 * produce slow walks, the watch limit and a full queue.
 */
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/debug.h"
#include "support/log.h"
#include "support/testing.h"
#include "test_util.h"
#include "watcher/watcher.h"

namespace kelvo_client::watcher {
namespace {

using ::kelvo_client::support::testing::PrintTo;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::log::CaptureLogs;
using support::log::Level;
using support::testing::HasMessage;
using support::testing::IsOk;
using ::testing::Contains;
using ::testing::Not;
using testutil::inotify_usage;
using testutil::TempDir;
using testutil::write_file;
using Kind = WatchEvent::Kind;

constexpr auto kWaitLimit = 30s;  // generous: CI runs many test processes at once

// The short quiet period keeps the tests fast; the other options keep their defaults.
// BurstOfWritesGivesOneBatch uses plain FileWatcherOptions instead, because it checks the default
// period itself.
FileWatcherOptions quick() {
  FileWatcherOptions o;
  o.debounce = 100ms;
  return o;
}

// The project folder sits inside a hidden folder on purpose: only names below it may hide
// an entry, so every test here also checks that a ~/.sites/blog folder works.
class FileWatcherTest : public ::testing::Test {
 protected:
  // Both folders share one temporary parent, so fs::rename can move things between them; a rename
  // across file systems would fail.
  FileWatcherTest() : root_(tmp_.path() / ".sites" / "blog"), outside_(tmp_.path() / "outside") {
    fs::create_directories(root_);
    fs::create_directories(outside_);
  }

  FileWatcher start(FileWatcherOptions options = quick()) {
    auto w = FileWatcher::create(root_, std::move(options));
    EXPECT_THAT(w, IsOk());
    return std::move(*w);
  }

  // Takes batches until every event of `want` has been seen (or the limit passes).
  bool collect_until(const FileWatcher& w, const std::vector<WatchEvent>& want) {
    const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
    // A pair of int and string has an ordering, which std::set needs, so WatchEvent itself doesn't
    // have to define one.
    auto key = [](const WatchEvent& e) { return std::pair(static_cast<int>(e.kind), e.path.native()); };
    std::set<std::pair<int, std::string>> missing;
    for (const WatchEvent& e : want) missing.insert(key(e));
    // Events from earlier batches count as well, because one batch may already hold what a later
    // call waits for. A test that expects the same event a second time must therefore clear seen_
    // first, or this call returns at once.
    for (const WatchEvent& e : seen_) missing.erase(key(e));
    while (!missing.empty()) {
      // Recomputed on each round, so kWaitLimit bounds the whole call and not each batch. The cast
      // cuts off fractions: with less than 1 ms left the call gives up.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      auto batch = w.recv_for(left);
      if (!batch) continue;
      // A batch without events is an error in its own right: when everything is filtered out,
      // nothing should be sent.
      EXPECT_THAT(*batch, Not(::testing::IsEmpty()));
      ++batches_;
      for (const WatchEvent& e : *batch) missing.erase(key(e));
      // The whole batch is kept, unwanted events included, because later checks on seen_ look for
      // events that should not be there.
      seen_.insert(seen_.end(), batch->begin(), batch->end());
    }
    return true;
  }

  // Writes a sentinel file and collects up to its event: whatever the watcher reported
  // before it is in seen_ afterwards, without guessing a sleep.
  void sync_with_sentinel(const FileWatcher& w) {
    // The counter gives each sentinel a new name. With a reused name, collect_until would find the
    // old event in seen_ and return before reading anything new.
    const fs::path s = root_ / fmt::format("sentinel-{}.md", sentinels_++);
    write_file(s);
    ASSERT_TRUE(collect_until(w, {WatchEvent::file_changed(s)}));
  }

  // Works on the path text alone, so it also serves for folders that are gone. With dir /r/d, the
  // path /r/d/f.md becomes "f.md" and counts, /r/d itself becomes "." and counts, and /r/e becomes
  // "../e" and does not.
  bool seen_under(const fs::path& dir) const {
    return std::ranges::any_of(seen_, [&](const WatchEvent& e) {
      const auto rel = e.path.lexically_relative(dir);
      return !rel.empty() && *rel.begin() != "..";
    });
  }

  fs::path r(std::string_view rel) const { return root_ / rel; }

  // Must stay declared before root_ and outside_: members are initialised in declaration order,
  // and both are built from tmp_.path().
  TempDir tmp_;
  fs::path root_;
  fs::path outside_;
  std::vector<WatchEvent> seen_;
  int batches_ = 0;
  int sentinels_ = 0;
};

TEST_F(FileWatcherTest, StartsAndSendsABatch) {
  // Made before start, unlike in most tests here, because the line it looks for is logged during
  // creation.
  CaptureLogs logs;
  FileWatcher w = start();
  EXPECT_THAT(logs.messages(Level::Info, kLogTarget),
              ::testing::ElementsAre("File watcher started on \"" + root_.string() + "\""));
  write_file(r("a.md"));
  ASSERT_TRUE(collect_until(w, {WatchEvent::file_changed(r("a.md"))}));
  EXPECT_THAT(logs.messages(Level::Debug, kLogTarget), Contains("Sending 1 watch events"));
}

// One scenario: what exists before the watch starts, what happens, what must be reported.
struct Scenario {
  std::string name;
  std::function<void(const fs::path& root, const fs::path& outside)> before;
  std::function<void(const fs::path& root, const fs::path& outside)> act;
  // A lower limit, not the full list: the test waits until these have arrived, in whatever order,
  // and lets further events pass.
  std::vector<std::pair<Kind, std::string>> want;  // paths relative to the root
};

// GoogleTest finds this by argument-dependent lookup and prints the scenario's name in failures,
// where it would otherwise dump the object's bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class WatchScenario : public FileWatcherTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(WatchScenario, ReportsTheChange) {
  const Scenario& s = GetParam();
  // An empty before is skipped, while act is called unchecked and has to be set.
  if (s.before) s.before(root_, outside_);
  FileWatcher w = start();
  s.act(root_, outside_);
  std::vector<WatchEvent> want;
  for (const auto& [kind, rel] : s.want) want.push_back(WatchEvent{kind, r(rel)});
  EXPECT_TRUE(collect_until(w, want)) << ::testing::PrintToString(seen_);
}

void nothing(const fs::path&, const fs::path&) {}

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores. The expected kinds are worth noting: _page.txt gives StructuralChange both when
// written and when deleted, a link to a folder gives StructuralChange, and a link whose target is
// missing gives FileDeleted although the link was just made.
INSTANTIATE_TEST_SUITE_P(
    RealFolder, WatchScenario,
    ::testing::Values(
        Scenario{"file_modified",
                 [](auto& root, auto&) { write_file(root / "a.md"); },
                 [](auto& root, auto&) { write_file(root / "a.md", "new"); },
                 {{Kind::FileChanged, "a.md"}}},
        Scenario{"nested_folders_made_at_once",
                 nothing,
                 [](auto& root, auto&) {
                   // y and z.md can exist before the watcher has placed its watch on x, and
                   // inotify sends nothing for what happened earlier. They are then found only if
                   // the new folder is also listed after it is watched.
                   fs::create_directories(root / "x" / "y");
                   write_file(root / "x" / "y" / "z.md");
                 },
                 {{Kind::StructuralChange, "x"}, {Kind::StructuralChange, "x/y"}, {Kind::FileChanged, "x/y/z.md"}}},
        Scenario{"file_moved_within",
                 [](auto& root, auto&) { write_file(root / "a.md"); },
                 [](auto& root, auto&) { fs::rename(root / "a.md", root / "b.md"); },
                 {{Kind::FileDeleted, "a.md"}, {Kind::FileChanged, "b.md"}}},
        Scenario{"page_txt_written",
                 nothing,
                 [](auto& root, auto&) { write_file(root / "docs" / "_page.txt"); },
                 {{Kind::StructuralChange, "docs"}, {Kind::StructuralChange, "docs/_page.txt"}}},
        Scenario{"page_txt_deleted",
                 [](auto& root, auto&) { write_file(root / "_page.txt"); },
                 [](auto& root, auto&) { fs::remove(root / "_page.txt"); },
                 {{Kind::StructuralChange, "_page.txt"}}},
        Scenario{"file_deleted",
                 [](auto& root, auto&) { write_file(root / "a.md"); },
                 [](auto& root, auto&) { fs::remove(root / "a.md"); },
                 {{Kind::FileDeleted, "a.md"}}},
        Scenario{"folder_deleted",
                 [](auto& root, auto&) { write_file(root / "d" / "e" / "f.md"); },
                 [](auto& root, auto&) { fs::remove_all(root / "d"); },
                 {{Kind::FileDeleted, "d"}, {Kind::FileDeleted, "d/e"}, {Kind::FileDeleted, "d/e/f.md"}}},
        Scenario{"folder_moved_in",
                 [](auto&, auto& outside) { write_file(outside / "m" / "n" / "o.md"); },
                 [](auto& root, auto& outside) { fs::rename(outside / "m", root / "m"); },
                 {{Kind::StructuralChange, "m"}, {Kind::StructuralChange, "m/n"}, {Kind::FileChanged, "m/n/o.md"}}},
        Scenario{"folder_moved_out",
                 [](auto& root, auto&) { write_file(root / "d" / "f.md"); },
                 [](auto& root, auto& outside) { fs::rename(root / "d", outside / "d"); },
                 {{Kind::FileDeleted, "d"}}},
        Scenario{"folder_renamed_within",
                 [](auto& root, auto&) { write_file(root / "d" / "f.md"); },
                 [](auto& root, auto&) { fs::rename(root / "d", root / "e"); },
                 {{Kind::FileDeleted, "d"}, {Kind::StructuralChange, "e"}, {Kind::FileChanged, "e/f.md"}}},
        Scenario{"hidden_folder_made_visible",
                 [](auto& root, auto&) { write_file(root / ".tmp" / "a.md"); },
                 [](auto& root, auto&) { fs::rename(root / ".tmp", root / "visible"); },
                 {{Kind::StructuralChange, "visible"}, {Kind::FileChanged, "visible/a.md"}}},
        Scenario{"link_to_folder",
                 [](auto& root, auto&) { fs::create_directories(root / "sub"); },
                 [](auto& root, auto&) { fs::create_symlink(root / "sub", root / "link"); },
                 {{Kind::StructuralChange, "link"}}},
        Scenario{"dangling_link",
                 nothing,
                 [](auto& root, auto&) { fs::create_symlink(root / "missing", root / "dangling"); },
                 {{Kind::FileDeleted, "dangling"}}}),
    [](const auto& info) { return info.param.name; });

// After a folder appears (made, moved in, renamed), changes inside it are seen under its
// new path at once.
TEST_F(FileWatcherTest, WatchesFoldersThatAppear) {
  write_file(outside_ / "m" / "n" / "o.md");
  write_file(r("d/f.md"));
  FileWatcher w = start();
  fs::create_directories(r("x/y"));
  fs::rename(outside_ / "m", r("m"));
  fs::rename(r("d"), r("e"));
  ASSERT_TRUE(collect_until(w, {WatchEvent::structural_change(r("x/y")), WatchEvent::file_changed(r("m/n/o.md")),
                                WatchEvent::file_changed(r("e/f.md"))}));
  // seen_ may hold the deletion of d that the rename caused; it has to go, or the seen_under check
  // below would fail on it.
  seen_.clear();
  write_file(r("x/y/deep.md"));
  write_file(r("m/n/p.md"));
  write_file(r("e/g.md"));
  EXPECT_TRUE(collect_until(w, {WatchEvent::file_changed(r("x/y/deep.md")), WatchEvent::file_changed(r("m/n/p.md")),
                                WatchEvent::file_changed(r("e/g.md"))}));
  // An inotify watch belongs to the inode and survives a rename. Writes in e would still come out
  // as d/g.md if the watcher kept the old path for that watch.
  EXPECT_FALSE(seen_under(r("d"))) << ::testing::PrintToString(seen_);
  EXPECT_EQ(inotify_usage().watches, 6);  // root, x, x/y, m, m/n, e
}

TEST_F(FileWatcherTest, DropsWatchesOfFoldersThatLeave) {
  write_file(r("gone/a/b.md"));
  write_file(r("moved/a/b.md"));
  FileWatcher w = start();
  // The root, gone, gone/a, moved and moved/a.
  EXPECT_EQ(inotify_usage().watches, 5);
  fs::remove_all(r("gone"));
  // The two ways of leaving differ in the kernel: deleting a folder ends its watch by itself, but
  // a folder moved out keeps its watches until the watcher removes them, here for moved and for
  // moved/a.
  fs::rename(r("moved"), outside_ / "moved");
  ASSERT_TRUE(collect_until(w, {WatchEvent::file_deleted(r("gone")), WatchEvent::file_deleted(r("moved"))}));
  EXPECT_EQ(inotify_usage().watches, 1);
  seen_.clear();
  write_file(outside_ / "moved" / "a" / "after.md");
  // The sentinel is written after after.md, so once it arrives, a report about the moved folder
  // would have had its chance to show up.
  sync_with_sentinel(w);
  EXPECT_FALSE(seen_under(outside_)) << ::testing::PrintToString(seen_);
  EXPECT_FALSE(seen_under(r("moved"))) << ::testing::PrintToString(seen_);
}

// A folder that loses its permissions still exists: it must never look deleted.
TEST_F(FileWatcherTest, UnreadableFolderIsNotADeletion) {
  write_file(r("locked/a.md"));
  FileWatcher w = start();
  fs::permissions(r("locked"), fs::perms::none);
  // The result is stored rather than asserted, so the permissions come back whether or not the
  // event arrived; without them the folder's contents could not be removed at the end of the test.
  const bool reported = collect_until(w, {WatchEvent::structural_change(r("locked"))});
  fs::permissions(r("locked"), fs::perms::owner_all);
  EXPECT_TRUE(reported) << ::testing::PrintToString(seen_);
  EXPECT_THAT(seen_, Not(Contains(::testing::Field(&WatchEvent::kind, Kind::FileDeleted))));
}

TEST_F(FileWatcherTest, RootReachedThroughALink) {
  const fs::path link = tmp_.path() / "site-link";
  fs::create_directory_symlink(root_, link);
  auto w = FileWatcher::create(link, quick());
  ASSERT_THAT(w, IsOk());
  // Written through the real path, yet the events must carry the path given to create, here the
  // one through site-link.
  write_file(root_ / "sub" / "a.md");
  EXPECT_TRUE(
      collect_until(*w, {WatchEvent::structural_change(link / "sub"), WatchEvent::file_changed(link / "sub/a.md")}))
      << ::testing::PrintToString(seen_);
}

TEST_F(FileWatcherTest, RemovedRootIsLogged) {
  FileWatcher w = start();
  CaptureLogs logs;
  fs::remove_all(root_);
  const std::string line = "Watch error: \"the watched folder was removed or moved away\"";
  const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
  // The log is polled, with recv_for as the pause of up to 50 ms between looks. Batches that
  // arrive meanwhile are dropped and do not reach seen_.
  while (!logs.contains(Level::Warn, line) && std::chrono::steady_clock::now() < limit) {
    (void)w.recv_for(50ms);
  }
  EXPECT_TRUE(logs.contains(Level::Warn, line));
}

// Waits until the watcher has logged that the project folder went away.
void wait_for_lost_root(const FileWatcher& w, const CaptureLogs& logs) {
  const std::string line = "Watch error: \"the watched folder was removed or moved away\"";
  const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
  while (!logs.contains(Level::Warn, line) && std::chrono::steady_clock::now() < limit) {
    (void)w.recv_for(50ms);
  }
  ASSERT_TRUE(logs.contains(Level::Warn, line));
}

// For tests in which the root goes away and returns: they wait for the watcher to pick the folder
// up again, and the short root_recheck keeps that wait small.
FileWatcherOptions quick_recheck() {
  FileWatcherOptions o = quick();
  o.root_recheck = 50ms;
  return o;
}

TEST_F(FileWatcherTest, AFolderMovedAwayIsNotReportedUnderItsOldNamesAndIsWatchedOnceBack) {
  write_file(r("a.md"));
  FileWatcher w = start(quick_recheck());
  CaptureLogs logs;
  const fs::path moved = root_.string() + "-moved";
  fs::rename(root_, moved);
  // The loss has to be noticed before the old path is made again, so that the edits below fall
  // into the time without a root.
  wait_for_lost_root(w, logs);
  // Edits in the moved folder: under the old names they would read as deletions.
  write_file(moved / "a.md");
  write_file(moved / "new.md");

  // This also makes root_ itself again. docs and b.md may be there before the new watch is, so
  // they have to be reported even when no inotify event announces them.
  fs::create_directories(r("docs"));
  write_file(r("docs/b.md"));
  ASSERT_TRUE(collect_until(w, {WatchEvent::structural_change(r("docs")), WatchEvent::file_changed(r("docs/b.md"))}))
      << ::testing::PrintToString(seen_);
  EXPECT_THAT(logs.messages(Level::Info, kLogTarget), Contains("Watching " + support::debug_path(root_) + " again"));
  // Written once the events above show the root is being followed again, so this one tests live
  // watching and not the first look at the returned folder.
  write_file(r("c.md"));
  ASSERT_TRUE(collect_until(w, {WatchEvent::file_changed(r("c.md"))})) << ::testing::PrintToString(seen_);

  // Neither name exists in the new root, so an edit in the moved folder that was looked up under
  // its old name would appear here as a deletion.
  EXPECT_THAT(seen_, Not(Contains(WatchEvent::file_deleted(r("a.md")))));
  EXPECT_THAT(seen_, Not(Contains(WatchEvent::file_deleted(r("new.md")))));
}

TEST_F(FileWatcherTest, AFolderRemovedAndMadeAgainIsWatchedAgain) {
  write_file(r("old/a.md"));
  FileWatcher w = start(quick_recheck());
  CaptureLogs logs;
  fs::remove_all(root_);
  wait_for_lost_root(w, logs);

  // Makes the root again along with sub. The new root is a different inode from the removed one,
  // so the old watch can't serve it.
  write_file(r("sub/b.md"));
  ASSERT_TRUE(collect_until(w, {WatchEvent::structural_change(r("sub")), WatchEvent::file_changed(r("sub/b.md"))}))
      << ::testing::PrintToString(seen_);
  // sub appeared together with the root, so this checks that folders found on the return got
  // watches of their own.
  write_file(r("sub/c.md"));
  ASSERT_TRUE(collect_until(w, {WatchEvent::file_changed(r("sub/c.md"))})) << ::testing::PrintToString(seen_);
}

TEST_F(FileWatcherTest, DropsHiddenEntries) {
  write_file(r(".git/HEAD"));
  FileWatcher w = start();
  EXPECT_EQ(inotify_usage().watches, 1);  // hidden folders need no watch
  CaptureLogs logs;
  write_file(r(".DS_Store"));
  write_file(r(".git/index"));
  // docs is new and visible and must be reported, while the hidden file in it must not.
  write_file(r("docs/.draft.md.swp"));
  write_file(r("a.md"));
  write_file(r("b.md"));
  ASSERT_TRUE(collect_until(w, {WatchEvent::structural_change(r("docs")), WatchEvent::file_changed(r("a.md")),
                                WatchEvent::file_changed(r("b.md"))}));
  // An exact count, since collect_until accepts extra events: a hidden entry that slipped through
  // would make it four.
  EXPECT_EQ(seen_.size(), 3u) << ::testing::PrintToString(seen_);
  EXPECT_THAT(logs.messages(Level::Debug, kLogTarget), Contains("Sending 3 watch events"));
}

TEST_F(FileWatcherTest, OnlyHiddenChangesSendNothing) {
  FileWatcher w = start();
  CaptureLogs logs;
  write_file(r(".DS_Store"));
  write_file(r(".hidden/x.md"));
  // Nothing may arrive: waiting for absence needs a bound, here a few debounce periods.
  EXPECT_EQ(w.recv_for(600ms), std::nullopt);
  EXPECT_THAT(logs.messages(Level::Debug, kLogTarget), Not(Contains(::testing::StartsWith("Sending"))));
}

TEST_F(FileWatcherTest, BurstOfWritesGivesOneBatch) {
  FileWatcher w = start(FileWatcherOptions{});       // the real 500 ms period
  std::chrono::steady_clock::time_point last_write;  // taken before the writes it stands for
  std::chrono::steady_clock::duration longest_gap{};
  for (int i = 0; i < 5; ++i) {
    const auto now = std::chrono::steady_clock::now();
    // Measures from the start of one round to the start of the next, so it covers both writes and
    // the sleep; an undisturbed run gives a little over 60 ms.
    if (i > 0) longest_gap = std::max(longest_gap, now - last_write);
    last_write = now;
    write_file(r("a.md"), fmt::format("v{}", i));
    write_file(r("b.md"), fmt::format("v{}", i));
    std::this_thread::sleep_for(60ms);  // part of the burst being made, not a wait
  }
  // A saturated machine can stall the writer for longer than the quiet period; then the
  // writes were two bursts, and two batches are right. Only a real burst must give one.
  if (longest_gap >= WATCH_DEBOUNCE - 100ms) GTEST_SKIP() << "the writes did not form one burst";
  auto batch = w.recv_for(kWaitLimit);
  const auto arrived = std::chrono::steady_clock::now();
  ASSERT_TRUE(batch.has_value());
  EXPECT_THAT(*batch, ::testing::UnorderedElementsAre(WatchEvent::file_changed(r("a.md")),
                                                      WatchEvent::file_changed(r("b.md"))));
  // last_write is taken before the final two writes, so the true quiet time started no earlier,
  // and the difference can't fall below the period through timing noise.
  EXPECT_GE(arrived - last_write, WATCH_DEBOUNCE);
  // Longer than the 500 ms period, so a second batch left over from the burst would have come out
  // by now.
  EXPECT_EQ(w.recv_for(800ms), std::nullopt);
}

TEST_F(FileWatcherTest, TryRecvNeverWaitsAndRecvBlocks) {
  // A change still in its (long) quiet period: try_recv must not wait for it. The bound is
  // far below that period and far above any stall of a loaded machine.
  {
    FileWatcherOptions slow = quick();
    // Far longer than the 30 s bound below, so a try_recv that waited for the change to become due
    // could not pass.
    slow.debounce = 10min;
    FileWatcher pending = start(slow);
    write_file(r("pending.md"));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(pending.try_recv(), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  }
  FileWatcher w = start();  // started after pending.md, so it never sees it
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(w.try_recv(), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);

  write_file(r("a.md"));
  const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
  std::optional<WatchBatch> batch;
  while (!batch && std::chrono::steady_clock::now() < limit) {
    batch = w.try_recv();
    if (!batch) std::this_thread::sleep_for(10ms);  // polling like the watch loop does
  }
  ASSERT_TRUE(batch.has_value());
  EXPECT_THAT(*batch, ::testing::ElementsAre(WatchEvent::file_changed(r("a.md"))));

  write_file(r("b.md"));
  // Called straight after the write, normally while b.md is still in its 100 ms quiet period, so
  // recv has to wait to return it.
  EXPECT_THAT(w.recv(), ::testing::Optional(::testing::ElementsAre(WatchEvent::file_changed(r("b.md")))));
}

TEST_F(FileWatcherTest, LinksAreNotFollowedIntoCycles) {
  fs::create_directories(r("a/b"));
  // All three links lead back to the root: a relative target is resolved from the folder that
  // holds the link, so ".." in a and "." in the root both name it. A walk that followed one of
  // them would go round in circles.
  fs::create_directory_symlink(root_, r("a/b/up"));
  fs::create_directory_symlink("..", r("a/parent"));
  fs::create_directory_symlink(".", r("self"));
  FileWatcher w = start();
  EXPECT_EQ(inotify_usage().watches, 3);  // root, a, a/b
  write_file(r("a/b/x.md"));
  sync_with_sentinel(w);
  // One file, one report: through a followed link it would also turn up under names such as
  // self/a/b/x.md, which the size check below catches.
  EXPECT_EQ(std::ranges::count(seen_, WatchEvent::file_changed(r("a/b/x.md"))), 1);
  EXPECT_EQ(seen_.size(), 2u) << ::testing::PrintToString(seen_);
}

TEST_F(FileWatcherTest, DestroyingStopsThreadAndReleasesWatches) {
  // Taken before the watcher exists, so the checks compare against what the test process already
  // had.
  const int threads_before = testutil::thread_count();
  const auto usage_before = inotify_usage();
  for (int i = 0; i < 20; ++i) fs::create_directories(r(fmt::format("d{}", i)));
  {
    FileWatcherOptions slow = quick();
    slow.debounce = 10min;
    FileWatcher w = start(slow);
    write_file(r("d3/a.md"));  // keep the thread busy with a pending change
    // The root and its 20 subfolders; the file in d3 needs no watch.
    EXPECT_EQ(inotify_usage().watches, usage_before.watches + 21);
    EXPECT_EQ(testutil::thread_count(), threads_before + 1);
    // Times a move followed by destroying the new owner. The thread must stop with gone, not with
    // w, which lives on as an empty object until the block ends.
    const auto t0 = std::chrono::steady_clock::now();
    { FileWatcher gone = std::move(w); }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);  // no waiting for the debounce period
    EXPECT_EQ(w.try_recv(), std::nullopt);                  // moved-from: empty
  }
  EXPECT_EQ(testutil::thread_count(), threads_before);
  // Closing an inotify instance releases all its watches, so the instance count is enough here.
  EXPECT_EQ(inotify_usage().instances, usage_before.instances);
}

// A folder with many folders inside is walked on the watcher thread; destroying the
// watcher in the middle must not wait for the rest of the walk.
TEST_F(FileWatcherTest, DestroyingStopsALongWalk) {
  for (int i = 0; i < 400; ++i) fs::create_directories(outside_ / "big" / fmt::format("d{}", i));
  // Shared because the hook is copied along with the options: the copies and this test must count
  // on the same number, and the hook runs on the watcher's thread while the test reads it.
  auto calls = std::make_shared<std::atomic<int>>(0);
  FileWatcherOptions o = quick();
  o.add_watch = [calls](int fd, const char* path, std::uint32_t mask) {
    // Slows only the folder moved in later. The root's path doesn't contain "/big", so start
    // returns without the delay.
    if (std::string_view(path).find("/big") != std::string_view::npos) {
      calls->fetch_add(1);
      std::this_thread::sleep_for(100ms);  // a slow disk: the walk takes about 40 s
    }
    return ::inotify_add_watch(fd, path, mask);
  };
  // Held in an optional so that reset can destroy the watcher at the very moment being timed.
  std::optional<FileWatcher> w(start(o));
  // One rename brings in 401 folders at once, so the watcher has to walk them itself: 401 calls of
  // 100 ms each.
  fs::rename(outside_ / "big", r("big"));
  const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
  while (calls->load() < 10 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  // Shows that the walk is under way, with most of it still ahead; otherwise a quick destruction
  // would prove nothing.
  ASSERT_GE(calls->load(), 10);

  const int calls_before = calls->load();
  const auto t0 = std::chrono::steady_clock::now();
  w.reset();
  const int calls_after = calls->load();
  // The whole walk would take 40 s; the bound leaves room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_LE(calls_after - calls_before, 2);  // at most the folder in hand and a racing one
}

struct CreateFailure {
  std::string name;
  std::function<fs::path(const fs::path& root)> setup;  // returns the folder to watch
  // A function of the folder, because the temporary path in the message is known only when the
  // test runs.
  std::function<std::string(const fs::path& dir)> message;
};

void PrintTo(const CreateFailure& c, std::ostream* os) { *os << c.name; }

class FileWatcherCreateFails : public FileWatcherTest, public ::testing::WithParamInterface<CreateFailure> {};

TEST_P(FileWatcherCreateFails, WithAClearMessage) {
  const auto& c = GetParam();
  const fs::path dir = c.setup(root_);
  CaptureLogs logs;
  // Measured after setup and just before create, so a difference afterwards comes from the failed
  // creation alone.
  const auto usage_before = inotify_usage();
  const int threads_before = testutil::thread_count();
  EXPECT_THAT(FileWatcher::create(dir, quick()), HasMessage(c.message(dir)));
  // A create that fails partway must give back its inotify instance and leave no thread behind,
  // and the "started" line must not have been logged.
  EXPECT_EQ(inotify_usage().instances, usage_before.instances);
  EXPECT_EQ(testutil::thread_count(), threads_before);
  EXPECT_THAT(logs.messages(Level::Info, kLogTarget), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Roots, FileWatcherCreateFails,
                         ::testing::Values(CreateFailure{"missing_folder", [](auto& root) { return root / "missing"; },
                                                         [](auto& dir) {
                                                           return "Cannot watch \"" + dir.string() +
                                                                  "\": No such file or directory (os error 2)";
                                                         }},
                                           CreateFailure{"a_file",
                                                         [](auto& root) {
                                                           write_file(root / "file.md");
                                                           return root / "file.md";
                                                         },
                                                         [](auto& dir) {
                                                           return "Cannot watch \"" + dir.string() +
                                                                  "\": Not a directory (os error 20)";
                                                         }}),
                         [](const auto& info) { return info.param.name; });

// The kernel's limit is per user and shared with the whole machine, so a stand-in for
// inotify_add_watch reports it after a few watches.
FileWatcherOptions limited_to(int watches) {
  FileWatcherOptions o = quick();
  // Counts calls across copies of the options. fetch_sub returns the value before subtracting, so
  // with watches = 1 the first call sees 1 and reaches the kernel, the second sees 0 and fails.
  // The count then goes below zero and later calls keep failing.
  auto left = std::make_shared<std::atomic<int>>(watches);
  o.add_watch = [left](int fd, const char* path, std::uint32_t mask) {
    if (left->fetch_sub(1) <= 0) {
      // inotify_add_watch reports failure as -1 with the reason in errno, and ENOSPC is its code
      // for a reached watch limit.
      errno = ENOSPC;
      return -1;
    }
    return ::inotify_add_watch(fd, path, mask);
  };
  return o;
}

// Builds the expected text from this machine's own setting, since the message quotes the current
// limit and a suggested one.
std::string limit_message(const fs::path& dir) {
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  long long current = 0;
  in >> current;
  // Twice the current limit, but at least 524288: a limit of 65536 gives 524288, as 131072 is too
  // low, while 524288 gives 1048576.
  const long long suggested = std::max<long long>(524288, current * 2);
  return fmt::format(
      "Cannot watch \"{}\": the limit of inotify watches per user is reached: fs.inotify.max_user_watches (now {}). "
      "Raise it with \"sudo sysctl fs.inotify.max_user_watches={}\" and keep it with a line "
      "\"fs.inotify.max_user_watches={}\" in a file under /etc/sysctl.d/",
      dir.string(), current, suggested, suggested);
}

TEST_F(FileWatcherTest, WatchLimitFailsCreation) {
  fs::create_directories(r("only"));
  const auto usage_before = inotify_usage();
  const int threads_before = testutil::thread_count();
  // The single allowed watch goes to the root, so the call for "only" fails, and the message names
  // that folder rather than the one passed to create.
  EXPECT_THAT(FileWatcher::create(root_, limited_to(1)), HasMessage(limit_message(r("only"))));
  EXPECT_EQ(inotify_usage().instances, usage_before.instances);
  EXPECT_EQ(testutil::thread_count(), threads_before);
}

TEST_F(FileWatcherTest, WatchLimitWhileRunningIsLoggedAndEntriesStillReported) {
  // The one watch is used up by the empty root, so start succeeds and the limit is first met when
  // "new" appears.
  FileWatcher w = start(limited_to(1));
  CaptureLogs logs;
  fs::create_directories(r("new/inner"));
  write_file(r("new/inner/a.md"));
  ASSERT_TRUE(collect_until(w, {WatchEvent::structural_change(r("new"))}));
  // Without a watch on "new" the file may only be found by the walk; either way the limit
  // is reported once.
  EXPECT_THAT(logs.messages(Level::Warn, kLogTarget),
              Contains("Watch error: " + support::debug_str(limit_message(r("new")))));
}

TEST_F(FileWatcherTest, QueueOverflowRescansEverything) {
  std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
  int max_queued = 0;
  in >> max_queued;
  // Zero means the setting could not be read; above 100000 the test would have to make too many
  // files.
  if (max_queued <= 0 || max_queued > 100000) GTEST_SKIP() << "queue too large to fill: " << max_queued;

  // Hold the watcher thread before its first read so the kernel's queue fills up.
  std::mutex m;
  // m, cv and open are declared before the watcher because its hook refers to them: locals are
  // destroyed in reverse order, so the watcher goes first.
  std::condition_variable cv;
  bool open = false;
  FileWatcherOptions o = quick();
  o.before_read = [&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return open; });
  };
  CaptureLogs logs;
  FileWatcher w = start(o);
  // Two events per file overfill the queue: with a limit of 16384 this gives 8392 files and 16784
  // events.
  const int files = max_queued / 2 + 200;  // a create and a close-after-write each
  for (int i = 0; i < files; ++i) {
    const fs::path p = r(fmt::format("f{}.md", i));
    // Opening for writing and closing is enough for the close-after-write event, even with no data
    // written.
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // Made last, when the queue is already full, so its own event is lost and only the rescan can
  // find it.
  fs::create_directories(r("late"));
  {
    std::lock_guard lock(m);
    // Changed under the mutex, so the hook can't check open and then miss the wake-up before it
    // starts to wait.
    open = true;
  }
  cv.notify_all();

  std::vector<WatchEvent> want{WatchEvent::structural_change(r("late"))};
  // Every file is expected, including those whose events were dropped, so reading what remained in
  // the queue would not be enough.
  for (int i = 0; i < files; ++i) want.push_back(WatchEvent::file_changed(r(fmt::format("f{}.md", i))));
  ASSERT_TRUE(collect_until(w, want));
  EXPECT_THAT(logs.messages(Level::Warn, kLogTarget),
              Contains("Watch error: \"the kernel's event queue overflowed; rescanning the whole folder\""));
  // The folder made while events were lost is watched now.
  seen_.clear();
  write_file(r("late/a.md"));
  EXPECT_TRUE(collect_until(w, {WatchEvent::file_changed(r("late/a.md"))}));
}

}  // namespace
}  // namespace kelvo_client::watcher
