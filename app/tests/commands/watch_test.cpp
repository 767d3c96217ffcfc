// The watch run through the dispatcher: start_watch, stop_watch and the launch-time
// auto-start against the stand-in, with real folders, the real watcher and the real engine.
#include "runs/watch.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/app_harness.h"
#include "core/app_state.h"
#include "standin/standin.h"
#include "support/debug.h"
#include "sync_fixture.h"

namespace app_lib::testing {
namespace {

using kelvo::standin::Fault;
using kelvo_client::support::debug_path;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;

// ---- gates and the missing folder ---------------------------------------------------------

struct GateCase {
  const char* name;
  bool signed_in;
  bool with_folder;
  bool folder_gone;
  const char* start_watch;                      // the answer's text
  const char* trigger_sync;                     // the answer's text
  std::vector<std::string> trigger_sync_lines;  // every line, "{}" for the folder in debug form
  std::vector<std::string> auto_start_lines;    // every line, "{}" for the folder in debug form
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class StartGates : public ::testing::TestWithParam<GateCase> {
 protected:
  // Every line of the commands' target, of any level but debug, in order.
  static std::vector<std::string> lines(const AppHarness& app) {
    std::vector<std::string> out;
    for (const auto& line : const_cast<AppHarness&>(app).logs().lines()) {
      if (line.target == core::kLogTarget && line.level != Level::Debug) out.push_back(line.message);
    }
    return out;
  }
  static std::vector<std::string> with_folder(std::vector<std::string> texts, const fs::path& folder) {
    for (std::string& text : texts) {
      if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, debug_path(folder));
    }
    return texts;
  }
};

TEST_P(StartGates, RefuseWithoutTouchingTheServiceOrTheIndex) {
  const GateCase& c = GetParam();
  AppHarness app({.signed_in = c.signed_in, .with_folder = c.with_folder});
  kelvo_client::test_support::write_file(app.folder() / "a.txt", "alpha");
  if (c.folder_gone) {
    ASSERT_EQ(app.invoke("trigger_sync"), Answer::success("null"));
    fs::remove_all(app.folder());
  }
  app.service().clear_requests();
  app.logs().clear();

  EXPECT_EQ(app.invoke("start_watch"), Answer::failure(c.start_watch));
  EXPECT_THAT(lines(app), ElementsAre("start_watch called"));
  app.logs().clear();
  EXPECT_EQ(app.invoke("trigger_sync"), Answer::failure(c.trigger_sync));
  EXPECT_THAT(lines(app), ::testing::ElementsAreArray(with_folder(c.trigger_sync_lines, app.folder())));
  app.logs().clear();
  runs::auto_start_watch_with_fields(app.state_handle());
  EXPECT_THAT(lines(app), ::testing::ElementsAreArray(with_folder(c.auto_start_lines, app.folder())));

  EXPECT_THAT(app.service().requests(), ::testing::IsEmpty());
  EXPECT_FALSE(app.state().is_watching.get());
  EXPECT_FALSE(app.state().is_syncing.get());
  EXPECT_FALSE(app.state().watch_stop.lock()->has_value());
  if (c.folder_gone) {
    EXPECT_EQ(app.service().files(kEmail).size(), 1u) << "the service lost the folder's file";
    auto index = kelvo_client::indexer::Indexer::open(app.index_file(), app.folder());
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->file_count().value_or(-1), 1) << "the index lost its rows";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartGates,
    ::testing::Values(GateCase{"signed_out",
                               false,
                               true,
                               false,
                               "Not authenticated",
                               "Not authenticated",
                               {"trigger_sync called", "trigger_sync: Not authenticated"},
                               {"Checking if watch should auto-start...", "Not authenticated, skipping auto-start"}},
                      GateCase{"no_folder",
                               true,
                               false,
                               false,
                               "No folder selected",
                               "No folder selected",
                               {"trigger_sync called", "trigger_sync: No folder selected"},
                               {"Checking if watch should auto-start...", "No folder configured, skipping auto-start"}},
                      GateCase{"folder_gone",
                               true,
                               true,
                               true,
                               "Internal error: Folder does not exist",
                               "Sync failed: Folder does not exist",
                               {"trigger_sync called", "trigger_sync: Folder does not exist: {}"},
                               {"Checking if watch should auto-start...",
                                "Folder does not exist, skipping auto-start: {}"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a run's life -------------------------------------------------------------------------

// The build poll is long, so a loop that slept through a stop would show.
class WatchRun : public SyncFixture {
 protected:
  static constexpr auto kBuildPoll = 10min;
  WatchRun() : SyncFixture(core::SyncTiming{.build_poll = kBuildPoll}) {}
};

TEST_F(WatchRun, AQuietRunStartsAndStopsWithinAFewPauses) {
  write("index.md", "# Home\n");
  ASSERT_EQ(app_.invoke("start_watch"), Answer::success("null"));
  EXPECT_TRUE(app_.state().is_watching.get());
  // The first pass sent every file: that is the last sync the dashboard shows.
  EXPECT_NE(app_.state().last_sync.get(), std::nullopt) << "the initial pass recorded no sync";
  EXPECT_FALSE(app_.state().is_syncing.get());
  EXPECT_TRUE(remote_has("/index.md"));
  EXPECT_THAT(app_.invoke("get_sync_status").text,
              ::testing::StartsWith(R"({"is_syncing":false,"is_watching":true,"pending_files":0,"synced_files":1,)"
                                    R"("refused_files":0,"last_sync":)" +
                                    std::to_string(*app_.state().last_sync.get()) + ","));
  ASSERT_TRUE(wait_for_line(Level::Info, "Watch loop started"));
  EXPECT_THAT(app_.messages(Level::Info),
              IsSupersetOf(std::vector<std::string>{
                  "start_watch called", "Starting watch on: " + debug_path(app_.folder()),
                  "Running initial full scan...", "Running initial sync...", "Initial sync completed: 1 files",
                  "Watcher started successfully with vornel polling"}));
  EXPECT_EQ(count(Level::Info, "Sending shutdown signal to watch loop"), 0u);

  app_.logs().clear();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(app_.invoke("stop_watch"), Answer::success("null"));
  EXPECT_FALSE(app_.state().is_watching.get());
  EXPECT_THAT(app_.invoke("get_sync_status").text, ::testing::HasSubstr(R"("is_watching":false)"));
  ASSERT_TRUE(wait_for_line(Level::Info, "Watch loop ended", 1, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kBuildPoll / 10);
  // The loop wakes at once: its lines may come before the command's last one.
  const std::vector<std::string> lines = app_.messages(Level::Info);
  EXPECT_THAT(lines, ::testing::UnorderedElementsAre("Stopping watcher", "Sending shutdown signal to watch loop",
                                                     "Watcher stopped", "Watch loop received shutdown signal",
                                                     "Watch loop ended"));
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + std::min<std::size_t>(2, lines.size())),
              ElementsAre("Stopping watcher", "Sending shutdown signal to watch loop"));
  EXPECT_EQ(lines.empty() ? "" : lines.back(), "Watch loop ended");
}

TEST_F(WatchRun, StopWithoutARunOnlyClearsTheFlag) {
  EXPECT_EQ(app_.invoke("stop_watch"), Answer::success("null"));
  EXPECT_THAT(app_.messages(Level::Info), ElementsAre("Stopping watcher", "Watcher stopped"));
  EXPECT_FALSE(app_.state().is_watching.get());
}

TEST_F(WatchRun, TheFirstPassShowsAsSyncingAndCountsAsTheLastSync) {
  write("index.md", "# Home\n");
  // The upload is held at a gate while the status is read during the first pass.
  app_.service().inject_fault("POST", "/api/sync/batch", Fault::gated("first-pass"));
  std::thread starter([&] { EXPECT_EQ(app_.invoke("start_watch"), Answer::success("null")); });
  EXPECT_TRUE(app_.service().wait_at_gate("first-pass"));
  EXPECT_TRUE(app_.state().is_syncing.get());
  EXPECT_THAT(app_.invoke("get_sync_status").text, ::testing::StartsWith(R"({"is_syncing":true,)"));
  app_.service().open_gate("first-pass");
  starter.join();
  EXPECT_FALSE(app_.state().is_syncing.get());
  EXPECT_TRUE(remote_has("/index.md"));
  EXPECT_NE(app_.state().last_sync.get(), std::nullopt);
}

// What the user changes while the start's first pass is still sending (a big folder takes
// minutes) reaches the service too: the watcher is there from before the scan.
TEST_F(WatchRun, ChangesDuringTheFirstPassReachTheService) {
  write("index.md", "# Home\n");
  write("notes.md", "# Notes\n");
  app_.service().inject_fault("POST", "/api/sync/batch", Fault::gated("first-pass"));
  std::thread starter([&] { EXPECT_EQ(app_.invoke("start_watch"), Answer::success("null")); });
  ASSERT_TRUE(app_.service().wait_at_gate("first-pass"));
  write("index.md", "# Home, edited while sending\n");
  write("added.md", "# Added\n");
  app_.service().open_gate("first-pass");
  starter.join();

  auto remote = [&](const std::string& path) {
    const auto files = app_.service().files(kEmail);
    return files.contains(path) ? std::optional<std::string>(files.at(path).bytes) : std::nullopt;
  };
  EXPECT_TRUE(wait_until([&] { return remote("/index.md") == "# Home, edited while sending\n"; }))
      << "index.md on the service: " << remote("/index.md").value_or("(none)");
  EXPECT_TRUE(wait_until([&] { return remote("/added.md") == "# Added\n"; }));
  EXPECT_EQ(remote("/notes.md"), "# Notes\n");
}

TEST_F(WatchRun, ChangesDuringTheRunReachTheService) {
  write("docs/old.txt", "old");
  ASSERT_EQ(app_.invoke("start_watch"), Answer::success("null"));
  ASSERT_TRUE(remote_has("/docs/old.txt"));

  write("docs/Notes.md", "# Notes\n");
  ASSERT_TRUE(wait_for_line(Level::Info, "Auto-synced 1 files"));
  EXPECT_TRUE(remote_has("/docs/notes.md"));
  EXPECT_TRUE(wait_until([&] { return !app_.state().is_syncing.get(); }));
  EXPECT_NE(app_.state().last_sync.get(), std::nullopt);
  EXPECT_EQ(count(Level::Debug, "File changed: " + debug_path(file("docs/Notes.md"))), 1u);

  std::filesystem::remove(file("docs/old.txt"));
  ASSERT_TRUE(wait_until([&] { return !remote_has("/docs/old.txt"); }));
  EXPECT_TRUE(wait_for_line(Level::Debug, "File deleted: " + debug_path(file("docs/old.txt"))));
  EXPECT_THAT(remote_paths(), ElementsAre("/docs/notes.md"));
}

TEST_F(WatchRun, ASecondStartLeavesOnePairOfLoops) {
  ASSERT_EQ(app_.invoke("start_watch"), Answer::success("null"));
  ASSERT_EQ(app_.invoke("start_watch"), Answer::success("null"));
  EXPECT_EQ(count(Level::Info, "Sending shutdown signal to watch loop"), 1u);
  ASSERT_TRUE(wait_for_line(Level::Info, "Watch loop ended"));
  EXPECT_TRUE(app_.state().is_watching.get());

  write("new.txt", "fresh");
  ASSERT_TRUE(wait_for_line(Level::Info, "Auto-synced 1 files"));
  // Long enough for a second loop's batch (debounce, one pause) to have been handled.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count(Level::Info, "Auto-synced 1 files"), 1u);
  EXPECT_EQ(uploads(), 1u);
  EXPECT_EQ(count(Level::Info, "Watch loop started"), 2u);
  EXPECT_EQ(count(Level::Info, "Watch loop ended"), 1u);
}

TEST_F(WatchRun, AFailedStartOfAnotherFolderLeavesTheRunningRunAlone) {
  ASSERT_EQ(app_.invoke("start_watch"), Answer::success("null"));
  app_.state().current_folder.set(app_.scratch() / "gone");
  EXPECT_EQ(app_.invoke("start_watch"), Answer::failure("Internal error: Folder does not exist"));
  EXPECT_TRUE(app_.state().is_watching.get());
  EXPECT_EQ(count(Level::Info, "Sending shutdown signal to watch loop"), 0u);
}

// A run watches the folder it started on. Choosing another folder stops it: the status never
// shows the new folder watched while the old one is, and the old folder's edits stay home.
// Choosing the folder that is watched again leaves its run alone.
TEST_F(WatchRun, ChoosingAnotherFolderStopsTheRun) {
  write("a.md", "# A\n");
  ASSERT_EQ(app_.invoke("start_watch"), Answer::success("null"));
  ASSERT_TRUE(remote_has("/a.md"));
  const fs::path other = app_.scratch() / "other";
  kelvo_client::test_support::write_file(other / "b.md", "# B\n");

  ASSERT_EQ(app_.invoke("select_folder", R"({"path":)" + quoted(other) + "}"), Answer::success("null"));
  const std::string status = app_.invoke("get_sync_status").text;
  EXPECT_THAT(status, ::testing::HasSubstr(R"("is_watching":false)"));
  EXPECT_THAT(status, ::testing::HasSubstr(R"("folder_path":)" + quoted(other)));
  EXPECT_TRUE(wait_for_line(Level::Info, "Watch loop ended"));

  write("a.md", "# A, edited\n");
  // Long enough for a run's batch (debounce, one pause) to have been sent.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(app_.service().files(kEmail).at("/a.md").bytes, "# A\n");
  EXPECT_FALSE(app_.state().is_watching.get());

  ASSERT_EQ(app_.invoke("start_watch"), Answer::success("null"));
  ASSERT_EQ(app_.invoke("select_folder", R"({"path":)" + quoted(other) + "}"), Answer::success("null"));
  EXPECT_TRUE(app_.state().is_watching.get());
  kelvo_client::test_support::write_file(other / "b.md", "# B, edited\n");
  EXPECT_TRUE(wait_until([&] { return app_.service().files(kEmail).at("/b.md").bytes == "# B, edited\n"; }));
}

TEST_F(WatchRun, StopReturnsAtOnceDuringALongPass) {
  ASSERT_EQ(app_.invoke("start_watch"), Answer::success("null"));
  app_.service().inject_fault("POST", "/api/sync/batch", Fault::gated("batch"));
  write("slow.txt", "slow");
  ASSERT_TRUE(app_.service().wait_at_gate("batch"));
  ASSERT_TRUE(app_.state().is_syncing.get());

  // The pass cannot end while the batch is held, so a stop that answers did not wait for it.
  const Answer stopped = app_.invoke("stop_watch");
  const bool watching = app_.state().is_watching.get();
  app_.service().open_gate("batch");
  EXPECT_EQ(stopped, Answer::success("null"));
  EXPECT_FALSE(watching);
  // The batch already taken is finished, its pass included, before the loop ends.
  ASSERT_TRUE(wait_for_line(Level::Info, "Watch loop ended"));
  EXPECT_TRUE(remote_has("/slow.txt"));
  EXPECT_FALSE(app_.state().is_syncing.get());
  EXPECT_FALSE(app_.state().is_watching.get());
}

TEST_F(WatchRun, AnIndexThatCannotBeOpenedFailsTheStart) {
  std::filesystem::create_directories(app_.index_file());
  const std::string why = "Failed to open database at " + debug_path(app_.index_file());
  EXPECT_EQ(app_.invoke("start_watch"), Answer::failure("Internal error: Failed to create indexer: " + why));
  EXPECT_FALSE(app_.state().is_watching.get());
  EXPECT_TRUE(app_.state().watch_stop.lock()->has_value()) << "the failed run's stop source stays";

  runs::auto_start_watch_with_fields(app_.state_handle());
  EXPECT_THAT(app_.messages(Level::Error), ElementsAre("Failed to create indexer for auto-start: " + why));
  EXPECT_FALSE(app_.state().is_watching.get());

  app_.logs().clear();
  EXPECT_EQ(app_.invoke("stop_watch"), Answer::success("null"));
  EXPECT_THAT(app_.messages(Level::Info),
              ElementsAre("Stopping watcher", "Sending shutdown signal to watch loop", "Watcher stopped"));
  EXPECT_THAT(app_.service().requests(), ::testing::IsEmpty());
}

TEST_F(WatchRun, AFolderGoneDuringThePreparationFailsTheWatcherAndDeletesNothing) {
  write("keep.txt", "keep");
  ASSERT_EQ(app_.invoke("trigger_sync"), Answer::success("null"));
  std::atomic<bool> removed{false};
  app_.on_request([&](std::string_view, std::string_view) {
    if (!removed.exchange(true)) fs::remove_all(app_.folder());
  });

  EXPECT_EQ(app_.invoke("start_watch"),
            Answer::failure("Internal error: Failed to create watcher: Cannot watch " + debug_path(app_.folder()) +
                            ": No such file or directory (os error 2)"));
  app_.on_request(nullptr);
  EXPECT_FALSE(app_.state().is_watching.get());
  EXPECT_TRUE(remote_has("/keep.txt")) << "the pass deleted what the gone folder held";
  EXPECT_EQ(count(Level::Info, "Watch loop started"), 0u);
}

TEST_F(WatchRun, LogoutStopsTheRunBeforeTheServiceIsTold) {
  ASSERT_EQ(app_.invoke("start_watch"), Answer::success("null"));
  ASSERT_TRUE(wait_for_line(Level::Info, "Watch loop started"));
  app_.logs().clear();
  std::atomic<int> watching_at_request{-1};
  app_.on_request([&](std::string_view, std::string_view path) {
    if (path == "/api/auth/logout") watching_at_request = app_.state().is_watching.get() ? 1 : 0;
  });

  ASSERT_EQ(app_.invoke("logout"), Answer::success("null"));
  app_.on_request(nullptr);
  EXPECT_EQ(watching_at_request.load(), 0);
  EXPECT_FALSE(app_.state().is_watching.get());
  ASSERT_TRUE(wait_for_line(Level::Info, "Watch loop ended"));
  // Every info line of every target, the loop's own left out: they interleave freely.
  std::vector<std::string> lines;
  for (const auto& line : app_.logs().lines()) {
    if (line.level == Level::Info && !line.message.starts_with("Watch loop")) lines.push_back(line.message);
  }
  EXPECT_THAT(lines, ElementsAre("Logging out", "Sending shutdown signal to watch loop", "Deleted credentials",
                                 "Logged out", "Logged out successfully"));
}

// ---- what a pass could not send -----------------------------------------------------------

// The service refuses the first passes' uploads; the run sends the file again by itself,
// with no further change in the folder, and stops retrying once it is sent. The retry pauses
// run on the fake clock: real time alone (the tests' waits are far shorter than a pause)
// never brings a retry.
struct RetryCase {
  const char* name;
  bool written_before_start;  // the start's own pass meets the refusal, else a batch's pass
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class WatchRetry : public SyncFixture, public ::testing::WithParamInterface<RetryCase> {
 protected:
  explicit WatchRetry(std::shared_ptr<kelvo_client::support::FakeClock> clock = fake_clock_now())
      : SyncFixture(core::SyncTiming{.retry_pause = 1min, .clock = clock}), clock_(std::move(clock)) {}

  std::size_t retries() const { return count(Level::Info, "Retrying sync of 1 unsent files"); }
  std::size_t batches() const { return app_.service().requests("POST", "/api/sync/batch").size(); }
  // How many batch requests announced the service path.
  std::size_t announced(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& request : app_.service().requests("POST", "/api/sync/batch")) {
      auto body = request.json();
      if (!body) continue;
      for (const auto& op : (*body)["operations"]) n += op["path"].get<std::string>() == path ? 1 : 0;
    }
    return n;
  }
  // The status report says every file but `refused` was sent.
  bool refused_status(int refused) const {
    return app_.invoke("get_sync_status")
               .text.find(fmt::format(R"("pending_files":0,"synced_files":{},"refused_files":{},)",
                                      remote_paths_count(), refused)) != std::string::npos;
  }
  int remote_paths_count() const { return static_cast<int>(app_.service().files(kEmail).size()); }

  // Moves the clock past the longest retry pause until `done` holds. The step is repeated
  // because the run may take its pass's time only after a step.
  bool advance_until(const std::function<bool()>& done) {
    return wait_until(
        [&] {
          if (done()) return true;
          clock_->advance(5min);
          return false;
        },
        30s);
  }

  std::shared_ptr<kelvo_client::support::FakeClock> clock_;
};

TEST_P(WatchRetry, AFileTheServiceRefusedIsSentOnceItAnswers) {
  // The pass that meets the refusal and the first retry both fail.
  app_.service().inject_fault("POST", "/api/sync/batch", Fault::with_status(503, "down"), 2);
  if (GetParam().written_before_start) write("frost.md", "# Frost\n");
  ASSERT_EQ(app_.invoke("start_watch"), Answer::success("null"));
  // An empty folder's first pass sent everything there was; a refused one sent nothing.
  const auto after_start = app_.state().last_sync.get();
  EXPECT_EQ(after_start.has_value(), !GetParam().written_before_start);
  if (!GetParam().written_before_start) write("frost.md", "# Frost\n");

  // A pass that could not send the file is no sync to show the user.
  ASSERT_TRUE(advance_until([&] { return retries() >= 1; }));
  EXPECT_EQ(app_.state().last_sync.get(), after_start);
  ASSERT_TRUE(advance_until([&] { return remote_has("/frost.md"); }));
  EXPECT_TRUE(wait_until([&] { return app_.state().last_sync.get().has_value(); }));
  EXPECT_EQ(app_.service().files(kEmail).at("/frost.md").bytes, "# Frost\n");
  EXPECT_TRUE(wait_for_line(Level::Info, "Auto-synced 1 files"));
  // A retry sent it (a slow writer may have made two batches, whose passes took both refusals).
  const std::size_t sent_by = retries();
  EXPECT_GE(sent_by, 1u);
  EXPECT_EQ(batches(), 3u);

  // Nothing left unsent: however far the clock moves, the quiet folder costs no more passes.
  // A change after the clock moved shows the loop went round: its pass is the only one.
  for (int i = 0; i < 4; ++i) clock_->advance(5min);
  write("thaw.md", "# Thaw\n");
  ASSERT_TRUE(wait_for_line(Level::Info, "Auto-synced 1 files", 2));
  EXPECT_EQ(retries(), sent_by);
  EXPECT_EQ(batches(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Passes, WatchRetry,
                         ::testing::Values(RetryCase{"start_pass", true}, RetryCase{"batch_pass", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Files and a folder deleted while the service is down stay owed: once it answers, the run
// deletes them by itself, and until then it shows no sync.
class WatchDeletionRetry : public WatchRetry {};

TEST_F(WatchDeletionRetry, DeletionsTheServiceMissedAreMadeOnceItAnswers) {
  write("keep.md", "# Keep\n");
  write("gone.md", "# Gone\n");
  write("old/one.md", "1");
  write("old/two.md", "2");
  ASSERT_EQ(app_.invoke("start_watch"), Answer::success("null"));
  ASSERT_EQ(remote_paths_count(), 4);
  const auto after_start = app_.state().last_sync.get();
  ASSERT_TRUE(after_start.has_value());

  app_.service().inject_fault("POST", "/api/sync/delete", Fault::with_status(503, "down"), 1000);
  app_.service().inject_fault("GET", "/api/sync/manifest", Fault::with_status(503, "down"), 1000);
  clock_->advance(1min);  // so a new last sync would differ
  const auto manifests = [&] { return app_.service().requests("GET", "/api/sync/manifest").size(); };
  const std::size_t manifests_before = manifests();
  fs::remove(file("gone.md"));
  fs::remove_all(file("old"));
  // The deletions failed, and so did the orphan cleanup of the pass after them.
  ASSERT_TRUE(wait_until([&] {
    return app_.service().requests("POST", "/api/sync/delete").size() >= 3 && manifests() > manifests_before &&
           !app_.state().is_syncing.get();
  }));
  EXPECT_EQ(remote_paths_count(), 4);
  EXPECT_EQ(app_.state().last_sync.get(), after_start) << "a pass that deleted nothing showed as a sync";

  app_.service().clear_faults();
  ASSERT_TRUE(advance_until([&] { return remote_paths_count() == 1; }));
  EXPECT_TRUE(remote_has("/keep.md"));
  EXPECT_TRUE(wait_until([&] { return app_.state().last_sync.get() != after_start; }));
}

// Files deleted while the application was closed are known only to the comparison of the
// folder with the service's list. When the start's pass cannot fetch the list, that
// comparison is owed: the run retries it by itself until one gets through, and shows no sync
// meanwhile.
TEST_F(WatchDeletionRetry, DeletionsMadeWhileClosedAreMadeOnceTheListAnswers) {
  for (const char* name : {"a.md", "b.md", "c.md", "gone.md", "old.md"}) write(name, name);
  ASSERT_EQ(app_.invoke("start_watch"), Answer::success("null"));
  ASSERT_EQ(remote_paths_count(), 5);
  ASSERT_EQ(app_.invoke("stop_watch"), Answer::success("null"));
  ASSERT_TRUE(wait_for_line(Level::Info, "Watch loop ended"));
  const auto before = app_.state().last_sync.get();
  ASSERT_TRUE(before.has_value());

  fs::remove(file("gone.md"));
  fs::remove(file("old.md"));
  app_.service().inject_fault("GET", "/api/sync/manifest", Fault::with_status(503, "down"), 1000);
  clock_->advance(1min);  // so a new last sync would differ
  ASSERT_EQ(app_.invoke("start_watch"), Answer::success("null"));
  EXPECT_EQ(remote_paths_count(), 5);
  EXPECT_EQ(app_.state().last_sync.get(), before) << "a start that compared nothing showed as a sync";

  app_.service().clear_faults();
  ASSERT_TRUE(advance_until([&] { return remote_paths_count() == 3; }));
  EXPECT_FALSE(remote_has("/gone.md"));
  EXPECT_FALSE(remote_has("/old.md"));
  EXPECT_TRUE(wait_until([&] { return app_.state().last_sync.get() != before; }));
}

// The service refuses big.md for good: the run sends everything else, counts the refused
// file apart, never retries it while it stays as it is, and sends it once it changes.
class WatchRefusal : public WatchRetry {};

TEST_P(WatchRefusal, ARefusedFileIsLeftAloneUntilItChanges) {
  app_.service().refuse_path_uploads("/big.md", 413, "EntityTooLarge: over the limit");
  write("index.md", "# Home\n");
  if (GetParam().written_before_start) write("big.md", "big");
  ASSERT_EQ(app_.invoke("start_watch"), Answer::success("null"));
  if (!GetParam().written_before_start) {
    write("big.md", "big");
    ASSERT_TRUE(wait_until([&] { return announced("/big.md") == 1; }));
  }
  ASSERT_TRUE(wait_until([&] { return !app_.state().is_syncing.get() && refused_status(1); }));

  // Everything else was sent: that is a sync.
  EXPECT_TRUE(remote_has("/index.md"));
  EXPECT_FALSE(remote_has("/big.md"));
  EXPECT_NE(app_.state().last_sync.get(), std::nullopt) << "the refused file kept the last sync from being set";

  // However far the clock moves, the refused file costs no pass; a change elsewhere shows the
  // loop went round, and its pass leaves big.md out too.
  const std::size_t passes_before = batches();
  for (int i = 0; i < 4; ++i) clock_->advance(5min);
  write("thaw.md", "# Thaw\n");
  // The service holds thaw.md before the pass marks it sent: wait for the pass's end.
  ASSERT_TRUE(wait_until([&] { return remote_has("/thaw.md") && refused_status(1); }));
  EXPECT_EQ(count(Level::Info, "Retrying sync of 1 unsent files"), 0u);
  EXPECT_EQ(batches(), passes_before + 1);
  EXPECT_EQ(announced("/big.md"), 1u);

  // A new content is tried at once.
  app_.service().clear_batch_failures();
  write("big.md", "smaller");
  ASSERT_TRUE(wait_until([&] { return remote_has("/big.md"); }));
  EXPECT_EQ(app_.service().files(kEmail).at("/big.md").bytes, "smaller");
  EXPECT_TRUE(wait_until([&] { return refused_status(0); }));
}

INSTANTIATE_TEST_SUITE_P(Passes, WatchRefusal,
                         ::testing::Values(RetryCase{"start_pass", true}, RetryCase{"batch_pass", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A page edited in the editor is saved on the service by a pass: the run's own after a change
// in the folder, or the manual sync the editor starts after a save. When the service does not
// take it, the run tries again by itself as for a file, and the pass that left it behind is
// no sync to show the user.
struct PageRetryCase {
  const char* name;
  bool manual_sync;  // the editor's sync meets the refusal, else the pass of a file's edit
};

void PrintTo(const PageRetryCase& c, std::ostream* os) { *os << c.name; }

class WatchPageRetry : public SyncFixture, public ::testing::WithParamInterface<PageRetryCase> {
 protected:
  explicit WatchPageRetry(std::shared_ptr<kelvo_client::support::FakeClock> clock = fake_clock_now())
      : SyncFixture(core::SyncTiming{.retry_pause = 1min, .clock = clock}), clock_(std::move(clock)) {}

  bool page_on_service() { return app_.service().site_pages(kEmail).contains("garden.html"); }

  std::shared_ptr<kelvo_client::support::FakeClock> clock_;
};

TEST_P(WatchPageRetry, AnEditedPageTheServiceDidNotTakeIsSentOnceItAnswers) {
  write("note.md", "# Note\n");
  ASSERT_EQ(app_.invoke("start_watch"), Answer::success("null"));
  const auto after_start = app_.state().last_sync.get();
  ASSERT_TRUE(after_start.has_value());
  app_.service().inject_fault("POST", "/api/sync/site-page", Fault::with_status(503, "down"), 2);
  ASSERT_EQ(app_.invoke("cache_site_page", R"({"path":"garden.html","html":"<h1>Edited</h1>"})"),
            Answer::success("null"));
  // A minute on, so a new last sync would differ.
  clock_->advance(1min);
  if (GetParam().manual_sync) {
    ASSERT_EQ(app_.invoke("trigger_sync"), Answer::success("null"));
  } else {
    // An edit of the file (no change of the site's make-up, so no build): its pass sends
    // the file and meets the refusal for the page.
    write("note.md", "# Note, edited\n");
    ASSERT_TRUE(wait_until([&] {
      return app_.service().files(kEmail).at("/note.md").bytes == "# Note, edited\n" && !app_.state().is_syncing.get();
    }));
  }
  ASSERT_TRUE(wait_until([&] { return app_.service().requests("POST", "/api/sync/site-page").size() >= 1; }));
  EXPECT_EQ(app_.state().last_sync.get(), after_start);

  // Moves the clock past the longest retry pause until the page is there; the step is
  // repeated because the run may take its pass's time only after a step.
  ASSERT_TRUE(wait_until(
      [&] {
        if (page_on_service()) return true;
        clock_->advance(5min);
        return false;
      },
      30s));
  EXPECT_EQ(app_.service().site_pages(kEmail).at("garden.html").content, "<h1>Edited</h1>");
  EXPECT_TRUE(wait_until([&] { return app_.state().last_sync.get() != after_start; }));
  EXPECT_GE(count(Level::Info, "Retrying sync of 1 unsent files"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Passes, WatchPageRetry,
                         ::testing::Values(PageRetryCase{"file_edit_pass", false}, PageRetryCase{"manual_sync", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the build after structural changes ---------------------------------------------------

class WatchBuild : public SyncFixture {
 protected:
  explicit WatchBuild(std::shared_ptr<kelvo_client::support::FakeClock> clock = fake_clock_now())
      : SyncFixture(core::SyncTiming{.build_poll = 20ms, .clock = clock}), clock_(std::move(clock)) {}

  // Several build polls pass without a build request.
  void expect_no_build() {
    std::this_thread::sleep_for(300ms);
    EXPECT_THAT(app_.service().build_requests(kEmail), ::testing::IsEmpty());
  }
  bool pass_done(std::size_t passes) {
    return wait_for_line(Level::Info, "Auto-synced 1 files", passes) &&
           wait_until([&] { return !app_.state().is_syncing.get(); });
  }

  std::shared_ptr<kelvo_client::support::FakeClock> clock_;
};

TEST_F(WatchBuild, AnEditRequestsNoBuildANewFileOne30sAfterTheChange) {
  const std::int64_t start = clock_->unix_seconds();
  write("page.md", "# One\n");
  ASSERT_EQ(app_.invoke("start_watch"), Answer::success("null"));

  write("page.md", "# One, edited\n");
  ASSERT_TRUE(pass_done(1));
  EXPECT_EQ(app_.state().last_sync.get(), start);
  clock_->advance(31s);
  expect_no_build();

  write("second.md", "# Two\n");
  ASSERT_TRUE(pass_done(2));
  clock_->advance(29s);
  expect_no_build();
  clock_->advance(30s);
  EXPECT_TRUE(wait_until([&] { return app_.service().build_requests(kEmail).size() == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(app_.service().build_requests(kEmail).size(), 1u) << "the build was asked for twice";
}

// A build request the service holds does not hold up the stop: the run ends within about
// one pause, not when the request would have come back (20 s here, up to the request limit).
TEST_F(WatchBuild, AStopEndsABuildRequestInFlight) {
  ASSERT_EQ(app_.invoke("start_watch"), Answer::success("null"));
  app_.service().inject_fault("POST", "/api/sync/build", Fault::delayed(20s));
  write("new.md", "# New\n");
  ASSERT_TRUE(pass_done(1));
  clock_->advance(31s);
  ASSERT_TRUE(wait_until([&] {
    const auto journal = app_.service().requests();
    return std::any_of(journal.begin(), journal.end(),
                       [](const auto& r) { return r.method == "POST" && r.path == "/api/sync/build"; });
  }));

  app_.logs().clear();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(app_.invoke("stop_watch"), Answer::success("null"));
  ASSERT_TRUE(wait_for_line(Level::Info, "Watch loop ended", 1, 15s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_THAT(app_.messages(Level::Error), ElementsAre("Vornel trigger error: error sending request: request stopped"));
}

// ---- the launch-time auto-start ------------------------------------------------------------

class AutoStart : public SyncFixture {
 protected:
  explicit AutoStart(std::shared_ptr<kelvo_client::support::FakeClock> clock = fake_clock_now())
      : SyncFixture(core::SyncTiming{.clock = clock}), clock_(std::move(clock)) {}

  void auto_start() { runs::auto_start_watch_with_fields(app_.state_handle()); }

  std::shared_ptr<kelvo_client::support::FakeClock> clock_;
};

TEST_F(AutoStart, ResumesTheRunWithItsOwnLines) {
  write("index.md", "# Home\n");
  auto_start();
  EXPECT_TRUE(app_.state().is_watching.get());
  EXPECT_EQ(app_.state().last_sync.get(), clock_->unix_seconds());
  EXPECT_FALSE(app_.state().is_syncing.get());
  EXPECT_TRUE(remote_has("/index.md"));
  ASSERT_TRUE(wait_for_line(Level::Info, "Auto-start: Watch loop started"));
  EXPECT_THAT(
      app_.messages(Level::Info),
      ::testing::UnorderedElementsAre("Checking if watch should auto-start...", "Auto-starting watch...",
                                      "Auto-start: Running full scan to detect changes...",
                                      "Auto-start: Running initial sync...", "Auto-start sync completed: 1 files",
                                      "Auto-start: Watch started successfully", "Auto-start: Watch loop started"));

  write("new.txt", "fresh");
  ASSERT_TRUE(wait_for_line(Level::Info, "Auto-start: Synced 1 files"));
  EXPECT_TRUE(remote_has("/new.txt"));
  EXPECT_TRUE(wait_for_line(Level::Debug, "Auto-start: File changed: " + debug_path(file("new.txt"))));

  ASSERT_EQ(app_.invoke("stop_watch"), Answer::success("null"));
  EXPECT_FALSE(app_.state().is_watching.get());
  EXPECT_TRUE(wait_for_line(Level::Info, "Auto-start watch loop received shutdown signal"));
  EXPECT_TRUE(wait_until([&] { return app_.state_handle().use_count() <= 2; }));
  EXPECT_EQ(count(Level::Info, "Watch loop ended"), 0u);
}

TEST_F(AutoStart, SkipsWhileARunIsActive) {
  ASSERT_EQ(app_.invoke("start_watch"), Answer::success("null"));
  ASSERT_TRUE(wait_for_line(Level::Info, "Watch loop started"));
  const auto synced_at = app_.state().last_sync.get();
  app_.logs().clear();
  auto_start();
  EXPECT_THAT(app_.messages(Level::Info),
              ElementsAre("Checking if watch should auto-start...", "Already watching, skipping auto-start"));
  EXPECT_TRUE(app_.state().is_watching.get());
  EXPECT_EQ(app_.state().last_sync.get(), synced_at) << "the skipped start ran a pass";
}

TEST_F(AutoStart, StartWatchReplacesTheAutoStartsRun) {
  auto_start();
  ASSERT_EQ(app_.invoke("start_watch"), Answer::success("null"));
  EXPECT_EQ(count(Level::Info, "Sending shutdown signal to watch loop"), 1u);
  EXPECT_TRUE(wait_for_line(Level::Info, "Auto-start watch loop received shutdown signal"));
  EXPECT_TRUE(wait_for_line(Level::Info, "Watch loop started"));
  EXPECT_TRUE(app_.state().is_watching.get());
}

// ---- a start racing a stop or another start ------------------------------------------------

enum class Op { StartWatch, AutoStart, StopWatch };

struct RaceCase {
  const char* name;
  Op first;                  // runs on the test thread
  std::optional<Op> during;  // runs when the first one's initial pass sends its first request
  std::optional<Op> after;   // runs once the first one has returned
  bool watching;             // a run remains
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

class StartRace : public SyncFixture, public ::testing::WithParamInterface<RaceCase> {
 protected:
  ~StartRace() override {
    for (std::thread& t : threads_) t.join();
  }

  // Blocking for a stop; a start runs beside the caller (its pass needs the stand-in).
  void run(Op op, bool wait) {
    switch (op) {
      case Op::StopWatch: EXPECT_EQ(app_.invoke("stop_watch"), Answer::success("null")); return;
      case Op::StartWatch:
        if (wait) {
          EXPECT_EQ(app_.invoke("start_watch"), Answer::success("null"));
          return;
        }
        answers_.push_back(app_.invoke_async("start_watch"));
        return;
      case Op::AutoStart:
        if (wait) {
          runs::auto_start_watch_with_fields(app_.state_handle());
          return;
        }
        threads_.emplace_back([state = app_.state_handle()] { runs::auto_start_watch_with_fields(state); });
        return;
    }
  }

  // Loops that logged their start and not yet their stop, of either kind of run.
  std::size_t active_loops() const {
    return count(Level::Info, "Watch loop started") + count(Level::Info, "Auto-start: Watch loop started") -
           count(Level::Info, "Watch loop received shutdown signal") -
           count(Level::Info, "Auto-start watch loop received shutdown signal");
  }

  std::vector<std::shared_future<Answer>> answers_;
  std::vector<std::thread> threads_;
};

TEST_P(StartRace, IsWatchingTellsWhetherARunRemains) {
  const RaceCase& c = GetParam();
  write("a.txt", "alpha");
  std::atomic<bool> fired{false};
  std::atomic<bool> acted{false};
  if (c.during) {
    app_.on_request([&](std::string_view, std::string_view) {
      if (fired.exchange(true)) return;
      run(*c.during, false);
      acted = true;
    });
  }
  run(c.first, true);
  if (c.after) run(*c.after, false);
  if (c.during) {
    EXPECT_TRUE(wait_until([&] { return acted.load(); })) << "the first start sent no request";
  }
  app_.on_request(nullptr);
  for (const auto& answer : answers_) {
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get(), Answer::success("null"));
  }
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  EXPECT_EQ(app_.state().is_watching.get(), c.watching) << "as soon as every call has returned";

  const std::size_t remaining = c.watching ? 1 : 0;
  EXPECT_TRUE(wait_until([&] { return active_loops() == remaining; })) << active_loops() << " loops active";
  // Nothing changes once the losers' loops have ended.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(active_loops(), remaining);
  EXPECT_EQ(app_.state().is_watching.get(), c.watching);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartRace,
    ::testing::Values(RaceCase{"stop_after_start", Op::StartWatch, std::nullopt, Op::StopWatch, false},
                      RaceCase{"stop_during_start", Op::StartWatch, Op::StopWatch, std::nullopt, false},
                      RaceCase{"start_during_start", Op::StartWatch, Op::StartWatch, std::nullopt, true},
                      RaceCase{"auto_start_during_start", Op::StartWatch, Op::AutoStart, std::nullopt, true},
                      RaceCase{"stop_during_auto_start", Op::AutoStart, Op::StopWatch, std::nullopt, false},
                      RaceCase{"start_during_auto_start", Op::AutoStart, Op::StartWatch, std::nullopt, true},
                      RaceCase{"stop_then_auto_start", Op::StopWatch, std::nullopt, Op::AutoStart, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace app_lib::testing
