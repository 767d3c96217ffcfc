// trigger_sync through the dispatcher against the stand-in, on real folders. Its gates and
// the missing folder are in watch_test.cpp, beside start_watch's.
#include "runs/manual_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/debug.h"
#include "sync_fixture.h"

namespace app_lib::testing {
namespace {

using kelvo_client::support::debug_path;
using ::testing::ElementsAre;

// Runs the sync on a fake clock that the test keeps hold of, so recorded times can be compared
// exactly instead of within a margin.
class ManualSync : public SyncFixture {
 protected:
  explicit ManualSync(std::shared_ptr<kelvo_client::support::FakeClock> clock = fake_clock_now())
      : SyncFixture(core::SyncTiming{.clock = clock}), clock_(std::move(clock)) {}

  std::shared_ptr<kelvo_client::support::FakeClock> clock_;
};

TEST_F(ManualSync, ScansAndSyncsTheFolderAndRecordsTheTime) {
  write("a.txt", "alpha");
  write("Docs/B.md", "# Bee\n");
  // -1 means that no request has been seen, which keeps "no request at all" apart from "request
  // without the flag".
  std::atomic<int> seen_syncing{-1};
  app_.on_request([&](std::string_view, std::string_view) {
    int unset = -1;
    // The exchange succeeds while the value is still -1, so the first request decides and later
    // ones cannot overwrite it.
    seen_syncing.compare_exchange_strong(unset, app_.state().is_syncing.get() ? 1 : 0);
  });

  ASSERT_EQ(app_.invoke("trigger_sync"), Answer::success("null"));
  // The handler refers to locals of this test, and the second sync below must not run it again.
  app_.on_request(nullptr);
  EXPECT_EQ(seen_syncing.load(), 1) << "is_syncing was not raised during the pass";
  EXPECT_FALSE(app_.state().is_syncing.get());
  EXPECT_EQ(app_.state().last_sync.get(), clock_->unix_seconds());
  // Remote paths get a leading slash and lower case: Docs/B.md is stored as /docs/b.md.
  EXPECT_THAT(remote_paths(), ElementsAre("/a.txt", "/docs/b.md"));
  EXPECT_THAT(app_.messages(Level::Info),
              ElementsAre("trigger_sync called", "Triggering sync for: " + debug_path(app_.folder()),
                          "Scanning folder...", "Syncing files...", "Sync completed: 2 files synced"));

  app_.logs().clear();
  // Without the 90 seconds the second time would equal the first, and the check could not show
  // that it was recorded again.
  clock_->advance(std::chrono::seconds(90));
  ASSERT_EQ(app_.invoke("trigger_sync"), Answer::success("null"));
  EXPECT_EQ(app_.state().last_sync.get(), clock_->unix_seconds()) << "a pass of nothing is a sync too";
  EXPECT_EQ(count(Level::Info, "Sync completed: 0 files synced"), 1u);
  EXPECT_FALSE(app_.state().is_watching.get());
}

// The automatic passes leave a file the service refused until it changes; Sync Now is the
// user asking to try again, so once the service takes uploads again it sends the file.
TEST_F(ManualSync, SendsAgainAFileTheServiceRefused) {
  write("index.md", "# Home\n");
  write("frost.md", "# Frost\n");
  // A refusal of one file does not fail the pass. The file is counted as refused and no longer as
  // pending.
  app_.service().refuse_path_uploads("/frost.md", 422, "Unprocessable Entity");
  ASSERT_EQ(app_.invoke("trigger_sync"), Answer::success("null"));
  ASSERT_FALSE(remote_has("/frost.md"));
  EXPECT_THAT(app_.invoke("get_sync_status").text,
              ::testing::HasSubstr(R"("pending_files":0,"synced_files":1,"refused_files":1,)"));

  app_.service().clear_batch_failures();
  app_.logs().clear();
  ASSERT_EQ(app_.invoke("trigger_sync"), Answer::success("null"));
  // One file, not two: index.md is already in step and is not sent again.
  EXPECT_EQ(count(Level::Info, "Sync completed: 1 files synced"), 1u);
  ASSERT_TRUE(remote_has("/frost.md"));
  EXPECT_EQ(app_.service().files(kEmail).at("/frost.md").bytes, "# Frost\n");
  EXPECT_THAT(app_.invoke("get_sync_status").text,
              ::testing::HasSubstr(R"("pending_files":0,"synced_files":2,"refused_files":0,)"));
}

TEST_F(ManualSync, AnIndexThatCannotBeOpenedFailsTheSync) {
  write("a.txt", "alpha");
  // A folder in place of the database file makes opening it fail.
  std::filesystem::create_directories(app_.index_file());
  const std::string why = "Failed to create indexer: Failed to open database at " + debug_path(app_.index_file());

  EXPECT_EQ(app_.invoke("trigger_sync"), Answer::failure("Sync failed: " + why));
  EXPECT_THAT(app_.messages(Level::Error), ElementsAre(why));
  EXPECT_FALSE(app_.state().is_syncing.get());
  EXPECT_EQ(app_.state().last_sync.get(), std::nullopt);
  // The index is opened before the service is contacted, so a broken one costs no request.
  EXPECT_THAT(app_.service().requests(), ::testing::IsEmpty());
}

TEST_F(ManualSync, RunsBesideAWatchRunWithoutDisturbingIt) {
  ASSERT_EQ(app_.invoke("start_watch"), Answer::success("null"));
  write("one.txt", "one");
  ASSERT_EQ(app_.invoke("trigger_sync"), Answer::success("null"));
  EXPECT_TRUE(remote_has("/one.txt"));
  EXPECT_TRUE(app_.state().is_watching.get());

  write("two.txt", "two");
  // The second file is sent by the watch run on its own, so the test has to wait for it.
  EXPECT_TRUE(wait_until([&] { return remote_has("/two.txt"); }));
  // Still being marked as watching could hide a restart; this rules out a stop in between.
  EXPECT_EQ(count(Level::Info, "Sending shutdown signal to watch loop"), 0u);
}

}  // namespace
}  // namespace app_lib::testing
