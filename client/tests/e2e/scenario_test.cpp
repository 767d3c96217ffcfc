// A user's folder lived through: scanned and synced, then changed while a watch run keeps it
// in step with the service, and the site build asked for on the debounce rules.
#include <algorithm>

#include "e2e_fixture.h"
#include "common/watch_run.h"

namespace kelvo_client::e2e::testing {
namespace {

using support::testing::IsOk;
using test_support::WatchRun;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Optional;
using ::testing::StartsWith;

class ScenarioTest : public SiteTest {
 protected:
  void SetUp() override {
    SiteTest::SetUp();
    write("index.md", "# Home\n\nWelcome.\n");
    write("_page.txt", "title: Home\n");
    write("About.md", "# About\n");
    write("docs/Guide.md", "# Guide\n");
    write("docs/img/Logo.PNG", std::string(3000, '\x89'));
    write("docs/empty.txt", "");
    write(".env", "SECRET=1\n");
    write(".git/config", "[core]\n");
    write("docs/.draft.md", "not yet\n");
    engine_ = make_engine();
    ASSERT_NE(engine_, nullptr);
  }

  // The first scan and pass of a watch run.
  void initial_sync() {
    auto scanned = engine_->full_scan();
    ASSERT_THAT(scanned, IsOk());
    auto synced = engine_->sync_all();
    ASSERT_THAT(synced, IsOk());
  }

  std::size_t builds() const { return service_.build_requests(kEmail).size(); }

  std::shared_ptr<syncer::Syncer> engine_;
};

TEST_F(ScenarioTest, AFreshFolderIsScannedAndSyncedWithoutItsHiddenFiles) {
  auto scanned = engine_->full_scan();
  ASSERT_THAT(scanned, IsOk());
  EXPECT_EQ(scanned->size(), 6u);
  auto synced = engine_->sync_all();
  ASSERT_THAT(synced, IsOk());
  EXPECT_EQ(*synced, 6u);

  EXPECT_EQ(remote_hashes(), (std::map<std::string, std::string>{
                                 {"/_page.txt", sha256("title: Home\n")},
                                 {"/about.md", sha256("# About\n")},
                                 {"/docs/empty.txt", sha256("")},
                                 {"/docs/guide.md", sha256("# Guide\n")},
                                 {"/docs/img/logo.png", sha256(std::string(3000, '\x89'))},
                                 {"/index.md", sha256("# Home\n\nWelcome.\n")},
                             }));
  EXPECT_THAT(unsynced_keys(*engine_), IsEmpty());
  EXPECT_TRUE(converged(*engine_));

  // A second pass finds nothing to do and sends no file.
  service_.clear_requests();
  EXPECT_THAT(engine_->sync_all(), Optional(0u));
  EXPECT_EQ(count("POST", "/api/sync/batch"), 0u);
  EXPECT_EQ(count("POST", "/api/sync/delete"), 0u);
}

// One change of the folder as the user makes it; `outside` is a folder beside the project.
struct Step {
  const char* name;
  std::function<void(const fs::path& root, const fs::path& outside)> act;
};

TEST_F(ScenarioTest, EveryChangeReachesTheServiceThroughTheWatcherAndAPass) {
  initial_sync();
  const fs::path outside = scratch_.path() / "outside";
  fs::create_directories(outside);

  const std::vector<Step> steps = {
      {"files created",
       [](const fs::path& root, const fs::path&) {
         write_file(root / "posts/First Post.md", "# First\n");
         write_file(root / "notes.txt", "one\n");
       }},
      {"file edited", [](const fs::path& root, const fs::path&) { write_file(root / "notes.txt", "one, two\n"); }},
      {"file edited twice within one second",
       [](const fs::path& root, const fs::path&) {
         write_file(root / "notes.txt", "first edit\n");
         write_file(root / "notes.txt", "second edit, the one that counts\n");
         // Stamped ahead of the clock, so however slowly this step is handled, the index
         // reads the file before two seconds past its time have gone by.
         fs::last_write_time(root / "notes.txt", fs::file_time_type::clock::now() + 30s);
       }},
      {"file edited again keeping its size and modification time",
       [](const fs::path& root, const fs::path&) {
         // The same second as the previous edit: time and size tell the index nothing.
         const auto mtime = fs::last_write_time(root / "notes.txt");
         write_file(root / "notes.txt", "SECOND EDIT, THE ONE THAT COUNTS\n");
         fs::last_write_time(root / "notes.txt", mtime);
       }},
      {"file renamed",
       [](const fs::path& root, const fs::path&) { fs::rename(root / "notes.txt", root / "Renamed Notes.txt"); }},
      {"file deleted", [](const fs::path& root, const fs::path&) { fs::remove(root / "posts/First Post.md"); }},
      {"folder moved in",
       [](const fs::path& root, const fs::path& out) {
         write_file(out / "gallery/a.png", "aaaa");
         write_file(out / "gallery/Sub/b.png", "bbbb");
         fs::rename(out / "gallery", root / "gallery");
       }},
      {"folder moved out",
       [](const fs::path& root, const fs::path& out) { fs::rename(root / "gallery", out / "gone"); }},
      {"folder renamed inside",
       [](const fs::path& root, const fs::path&) { fs::rename(root / "docs", root / "Guides"); }},
      {"_page.txt edited",
       [](const fs::path& root, const fs::path&) { write_file(root / "_page.txt", "title: Start\n"); }},
      {"hidden files beside a visible one",
       [](const fs::path& root, const fs::path&) {
         write_file(root / ".cache/thumb.bin", "x");
         write_file(root / ".notes.md", "private\n");
         write_file(root / "visible.md", "public\n");
       }},
  };

  WatchRun run(engine_, root_, {.poll_period = 20ms});
  ASSERT_TRUE(run.started()) << run.start_error()->full();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const auto before = expected_remote(root_);
    const std::uint64_t passes = run.passes();
    step.act(root_, outside);
    ASSERT_NE(expected_remote(root_), before) << "the step must change what the service should hold";
    ASSERT_TRUE(wait_until([&] { return run.passes() > passes && !run.busy() && converged(*engine_); }))
        << "service: " << ::testing::PrintToString(remote_hashes())
        << "\nfolder: " << ::testing::PrintToString(expected_remote(root_))
        << "\nunsynced: " << ::testing::PrintToString(unsynced_keys(*engine_));
  }

  EXPECT_EQ(run.failed_passes(), 0u);
  EXPECT_EQ(remote_hashes().at("/renamed notes.txt"), sha256("SECOND EDIT, THE ONE THAT COUNTS\n"));
  EXPECT_EQ(remote_hashes().at("/_page.txt"), sha256("title: Start\n"));
  for (const auto& [path, hash] : remote_hashes()) {
    EXPECT_THAT(path, Not(HasSubstr("/.")));
    EXPECT_EQ(path, path_utils::lowercase(path));
  }
  // Nothing was built: the fake clock never moved past the quiet period.
  EXPECT_EQ(builds(), 0u);
}

TEST_F(ScenarioTest, TheBuildIsAskedForThirtySecondsAfterTheLastStructuralChange) {
  initial_sync();
  WatchRun run(engine_, root_, {.poll_period = 10ms});
  ASSERT_TRUE(run.started()) << run.start_error()->full();
  auto change = [&](const std::function<void()>& act, bool structural) {
    const std::uint64_t passes = run.passes();
    act();
    ASSERT_TRUE(wait_until([&] { return run.passes() > passes && !run.busy() && converged(*engine_); }));
    EXPECT_EQ(engine_->trigger_state().pending, structural);
  };

  change([&] { write("new.md", "# New\n"); }, true);
  clock_->advance(29s);
  EXPECT_THAT(engine_->maybe_trigger_vornel(), Optional(std::optional<std::string>()));
  EXPECT_EQ(builds(), 0u);

  // An edit of a known file is no structural change: the quiet period runs on.
  const auto armed_at = engine_->trigger_state().last_structural_change;
  change([&] { write("new.md", "# New, edited\n"); }, true);
  EXPECT_EQ(engine_->trigger_state().last_structural_change, armed_at);
  clock_->advance(1s);
  ASSERT_TRUE(wait_until([&] { return builds() == 1; }));
  EXPECT_FALSE(engine_->trigger_state().pending);

  // Each structural change restarts the quiet period; one build for the lot.
  change([&] { write("_page.txt", "title: Again\n"); }, true);
  clock_->advance(20s);
  change([&] { fs::remove(root_ / "About.md"); }, true);
  clock_->advance(29s);
  EXPECT_THAT(engine_->maybe_trigger_vornel(), Optional(std::optional<std::string>()));
  EXPECT_EQ(builds(), 1u);
  clock_->advance(1s);
  ASSERT_TRUE(wait_until([&] { return builds() == 2; }));

  const auto bodies = service_.build_requests(kEmail);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1].at("user_id"), service_.user_id(kEmail).value());
  EXPECT_TRUE(wait_until([&] { return run.build_jobs() == 2; }));
}

TEST_F(ScenarioTest, ABuildDueWhileFilesUploadWaitsForTheEndOfThePass) {
  initial_sync();
  WatchRun run(engine_, root_, {.poll_period = 10ms});
  ASSERT_TRUE(run.started()) << run.start_error()->full();
  {
    const std::uint64_t passes = run.passes();
    write("new.md", "# New\n");
    ASSERT_TRUE(wait_until([&] { return run.passes() > passes && !run.busy() && engine_->trigger_state().pending; }));
  }

  // The next upload hangs in the service until the build is due and deferred.
  service_.inject_fault("PUT", "/upload/*", Fault::gated("upload"));
  write("index.md", "# Home, edited\n");
  ASSERT_TRUE(service_.wait_at_gate("upload"));
  ASSERT_TRUE(engine_->upload_state().has_active_uploads());
  clock_->advance(30s);
  const bool deferred = wait_until([&] { return engine_->trigger_state().deferred; });
  const std::size_t builds_while_uploading = builds();
  service_.open_gate("upload");
  ASSERT_TRUE(deferred);
  EXPECT_EQ(builds_while_uploading, 0u);

  ASSERT_TRUE(wait_until([&] { return builds() == 1 && !run.busy(); }));
  EXPECT_TRUE(converged(*engine_));
  // The build went out after the upload's bytes, never before.
  const auto journal = service_.requests();
  auto upload =
      std::find_if(journal.rbegin(), journal.rend(), [](const auto& r) { return r.path.starts_with("/upload/"); });
  auto build =
      std::find_if(journal.rbegin(), journal.rend(), [](const auto& r) { return r.path == "/api/sync/build"; });
  ASSERT_NE(upload, journal.rend());
  ASSERT_NE(build, journal.rend());
  EXPECT_LT(build - journal.rbegin(), upload - journal.rbegin());
  EXPECT_FALSE(engine_->trigger_state().deferred);
  EXPECT_FALSE(engine_->trigger_state().pending);
}

// The project folder deleted and made again while the watch run goes on: what the user puts
// in the new folder reaches the service, and the service ends holding the new folder.
TEST_F(ScenarioTest, AProjectFolderDeletedAndMadeAgainIsKeptInStep) {
  initial_sync();
  WatchRun run(engine_, root_, {.poll_period = 20ms});
  ASSERT_TRUE(run.started()) << run.start_error()->full();

  fs::remove_all(root_);
  ASSERT_TRUE(wait_until([&] {
    return logs_.contains(support::log::Level::Warn, "Watch error: \"the watched folder was removed or moved away\"");
  }));
  write("index.md", "# A new start\n");
  write("blog/First.md", "# First\n");

  ASSERT_TRUE(wait_until([&] { return !run.busy() && converged(*engine_); }))
      << "service: " << ::testing::PrintToString(remote_hashes())
      << "\nfolder: " << ::testing::PrintToString(expected_remote(root_));
  EXPECT_EQ(remote_hashes(), (std::map<std::string, std::string>{{"/blog/first.md", sha256("# First\n")},
                                                                 {"/index.md", sha256("# A new start\n")}}));
  EXPECT_EQ(run.failed_passes(), 0u);
}

}  // namespace
}  // namespace kelvo_client::e2e::testing
