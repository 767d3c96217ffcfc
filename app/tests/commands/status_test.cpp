// Status report, synced-file list and the debug-log switch through the dispatcher.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/app_harness.h"
#include "common/test_support.h"
#include "config/config.h"
#include "indexer/indexer.h"
#include "support/clock.h"
#include "support/testing.h"

namespace app_lib::commands {
namespace {

namespace fs = std::filesystem;
using kelvo::standin::sha256_hex;
using kelvo_client::config::Config;
using kelvo_client::indexer::Indexer;
using kelvo_client::support::FakeClock;
using kelvo_client::support::testing::IsOk;
using kelvo_client::test_support::read_file;
using kelvo_client::test_support::write_file;
using testing::Answer;
using testing::AppHarness;
using ::testing::ElementsAre;
using testing::HarnessOptions;
using ::testing::IsEmpty;
using testing::Level;

// The status report of a chosen folder.
std::string folder_status(const fs::path& folder, int pending, int synced, bool watching = false,
                          std::string_view last_sync = "null", int refused = 0) {
  // Doubled braces are literal ones for the formatter. `last_sync` is pasted in as raw JSON text,
  // which lets one parameter hold both null and a number, while the folder is quoted and escaped.
  // The result is compared as text, so the key order matters.
  return fmt::format(R"({{"is_syncing":false,"is_watching":{},"pending_files":{},"synced_files":{},)"
                     R"("refused_files":{},"last_sync":{},"folder_path":{}}})",
                     watching, pending, synced, refused, last_sync, testing::quoted(folder));
}

// Written out apart from the helper above because without a folder `folder_path` is a bare null,
// and the helper would quote whatever it is given.
constexpr const char* kFreshStatus =
    R"({"is_syncing":false,"is_watching":false,"pending_files":0,"synced_files":0,"refused_files":0,)"
    R"("last_sync":null,"folder_path":null})";

// With neither sign-in nor folder these reads still succeed. The manifest answers an empty list
// without even its "Loaded" line, so having no folder differs in the log from having a folder with
// no synced files.
TEST(FreshStart, ReportsNothingToSyncAndNoFiles) {
  AppHarness app;
  EXPECT_EQ(app.invoke("get_sync_status"), Answer::success(kFreshStatus));
  EXPECT_EQ(app.invoke("get_manifest"), Answer::success("[]"));
  EXPECT_EQ(app.invoke("get_show_debug_logs"), Answer::success("false"));
  EXPECT_THAT(app.service().requests(), IsEmpty());
  EXPECT_THAT(app.messages(Level::Info), IsEmpty());
}

// Nothing has been indexed here, and both commands treat that as zero files, not as an error. The
// status call logs nothing, so the one Info line belongs to the manifest.
TEST(FreshStart, FolderWithoutAnIndexCountsNothing) {
  AppHarness app({.with_folder = true});
  EXPECT_EQ(app.invoke("get_sync_status"), Answer::success(folder_status(app.folder(), 0, 0)));
  EXPECT_EQ(app.invoke("get_manifest"), Answer::success("[]"));
  EXPECT_THAT(app.messages(Level::Info), ElementsAre("Loaded 0 synced files from local index"));
}

// Four files indexed, three of them synced one second apart (b first, then c, then a).
class IndexedFolder : public ::testing::Test {
 protected:
  // The index handle is local to this method, so it is gone before the test body runs a command
  // against the same file.
  void SetUp() override {
    auto clock = std::make_shared<FakeClock>(1'700'000'000);
    auto index = Indexer::open(app_.index_file(), app_.folder(), clock);
    ASSERT_THAT(index, IsOk());
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
      // Each file contains its own name. That makes every size 5 bytes and every hash the hash of
      // the name, which `file_info` below relies on.
      write_file(app_.folder() / name, name);
      ASSERT_THAT(index->index_file(app_.folder() / name), IsOk());
    }
    for (const char* key : {"b.txt", "c.txt", "a.txt"}) {
      // The clock moves before each mark, so b.txt gets 1700000001, c.txt 1700000002 and a.txt
      // 1700000003. d.txt is indexed but not marked and stays pending.
      clock->advance(std::chrono::seconds(1));
      ASSERT_THAT(index->mark_synced(key), IsOk());
    }
  }

  // The size is fixed at 5, so this fits only files whose content is a five-character name.
  // Entries are compared as text, in this key order.
  static std::string file_info(std::string_view name, std::int64_t synced_at) {
    return fmt::format(R"({{"path":"{}","size":5,"hash":"{}","uploaded_at":{},"status":"synced"}})", name,
                       sha256_hex(name), synced_at);
  }

  AppHarness app_{{.with_folder = true}};
};

// The flag and the time are set on the running state directly, while the counts 1 and 3 come from
// the index. The report joins the two sources.
TEST_F(IndexedFolder, StatusCountsPendingAndSyncedFiles) {
  app_.state().is_watching.set(true);
  app_.state().last_sync.set(1'700'000'123);
  EXPECT_EQ(app_.invoke("get_sync_status"), Answer::success(folder_status(app_.folder(), 1, 3, true, "1700000123")));
}

// d.txt waits to be sent; a refusal of its content holds it back until it changes.
TEST_F(IndexedFolder, StatusCountsARefusedFileApartUntilItChanges) {
  {
    auto index = Indexer::open(app_.index_file(), app_.folder());
    ASSERT_THAT(index, IsOk());
    // The refusal is recorded together with the hash of the refused content. That ties it to this
    // content and not to the path for good.
    ASSERT_THAT(index->mark_refused("d.txt", sha256_hex("d.txt"), "Quota exceeded"), IsOk());
  }
  // d.txt moves from pending to refused, so pending drops from 1 to 0 and the synced count stays
  // at 3.
  EXPECT_EQ(app_.invoke("get_sync_status"), Answer::success(folder_status(app_.folder(), 0, 3, false, "null", 1)));

  write_file(app_.folder() / "d.txt", "a new d");
  auto index = Indexer::open(app_.index_file(), app_.folder());
  ASSERT_THAT(index, IsOk());
  // Indexing again sees a hash other than the refused one, so d.txt counts as pending once more
  // and the refused count returns to 0.
  ASSERT_THAT(index->index_file(app_.folder() / "d.txt"), IsOk());
  EXPECT_EQ(app_.invoke("get_sync_status"), Answer::success(folder_status(app_.folder(), 1, 3)));
}

// The expected order a, c, b follows the sync times downwards. It matches neither the alphabet nor
// the order in which the files were marked, so a sort by the wrong key would fail.
TEST_F(IndexedFolder, ManifestListsSyncedFilesNewestFirst) {
  EXPECT_EQ(app_.invoke("get_manifest"),
            Answer::success("[" + file_info("a.txt", 1'700'000'003) + "," + file_info("c.txt", 1'700'000'002) + "," +
                            file_info("b.txt", 1'700'000'001) + "]"));
  EXPECT_THAT(app_.messages(Level::Info), ElementsAre("Loaded 3 synced files from local index"));
}

TEST_F(IndexedFolder, UnreadableIndexCountsZeroButFailsTheManifest) {
  // Overwrites the index with 4096 bytes that are not a database. The status report then falls
  // back to zero counts and still succeeds, while the manifest passes the error on. An empty list
  // there would look as if nothing had ever been synced.
  write_file(app_.index_file(), std::string(4096, 'x'));
  EXPECT_EQ(app_.invoke("get_sync_status"), Answer::success(folder_status(app_.folder(), 0, 0)));
  EXPECT_EQ(app_.invoke("get_manifest"),
            Answer::failure("Internal error: Failed to open index: file is not a database"));
}

TEST(DebugSwitch, SurvivesARestartThroughTheSettingsFile) {
  AppHarness app;
  EXPECT_EQ(app.invoke("set_show_debug_logs", R"({"show":true})"), Answer::success("null"));
  EXPECT_EQ(app.invoke("get_show_debug_logs"), Answer::success("true"));
  EXPECT_THAT(app.messages(Level::Info), ElementsAre("Debug logs setting updated to: true"));
  // The switch is the interface's alone: the settings copy of the running state keeps its value.
  EXPECT_FALSE(app.state().config.show_debug_logs);

  // A second state is built from the settings file in the same process, which is what a restart
  // would read. It has to pick up the saved value although the first state is still alive.
  auto restarted = core::AppState::create();
  ASSERT_THAT(restarted, IsOk());
  EXPECT_TRUE((*restarted)->show_debug_logs.get());
  auto settings = Config::load();
  ASSERT_THAT(settings, IsOk());
  // Saving one switch must keep the other settings. The base address set for this harness is the
  // witness, since the defaults would replace it.
  EXPECT_EQ(settings->api_base_url, app.service().base_url()) << "the rest of the settings was lost";
}

TEST(DebugSwitch, MissingSettingsFileIsWrittenFromTheDefaults) {
  AppHarness app({.show_debug_logs = true});
  // With the file gone, the command starts from the defaults and not from the running state's
  // copy, so the saved file equals the defaults with the switch off. Starting from true makes the
  // change to false visible.
  fs::remove(app.config_file());
  EXPECT_EQ(app.invoke("set_show_debug_logs", R"({"show":false})"), Answer::success("null"));
  auto settings = Config::load();
  ASSERT_THAT(settings, IsOk());
  Config want = Config::defaults();
  want.show_debug_logs = false;
  EXPECT_EQ(*settings, want);
  EXPECT_EQ(app.invoke("get_show_debug_logs"), Answer::success("false"));
}

TEST(DebugSwitch, UnreadableSettingsFailButTheSwitchTakesTheValue) {
  AppHarness app;
  // Settings that cannot be parsed make the command fail, and the file must be left byte for byte
  // as it was, so that a user can still repair it. The switch itself takes the new value for this
  // run, so a failure answer does not mean that nothing changed.
  write_file(app.config_file(), "{not json");
  EXPECT_EQ(app.invoke("set_show_debug_logs", R"({"show":true})"),
            Answer::failure("Internal error: Failed to load config: Failed to parse config JSON"));
  EXPECT_EQ(read_file(app.config_file()), "{not json");
  EXPECT_EQ(app.invoke("get_show_debug_logs"), Answer::success("true"));
}

// The switch starts as true, so a missing argument read as false would be noticed by the last
// check.
TEST(DebugSwitch, MissingArgumentLeavesTheSwitch) {
  AppHarness app({.show_debug_logs = true});
  EXPECT_EQ(app.invoke("set_show_debug_logs", "{}"),
            Answer::failure("invalid args `show` for command `set_show_debug_logs`: "
                            "command set_show_debug_logs missing required key show"));
  EXPECT_EQ(app.invoke("get_show_debug_logs"), Answer::success("true"));
}

}  // namespace
}  // namespace app_lib::commands
