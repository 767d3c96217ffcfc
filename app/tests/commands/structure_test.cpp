// The project structure commands through the dispatcher: the default document, the seven
// edits and the versions they leave, the sync's decision rules against the stand-in, and no
// edit lost to a concurrent one or to a push in flight.
#include "commands/structure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "common/app_harness.h"
#include "indexer/indexer.h"
#include "structure/project_structure.h"
#include "support/log.h"

namespace app_lib::commands {
namespace {

using dispatch::Answer;
using kelvo_client::indexer::Indexer;
using kelvo_client::indexer::StoredStructure;
using kelvo_client::structure::ProjectStructure;
using kelvo_client::support::log::Level;
using testing::AppHarness;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kEmail;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The same path serves the GET that fetches the service's copy and the PUT that pushes a local
// one, so faults and request lookups have to name the method as well.
constexpr const char* kPath = "/api/sync/project-structure";

// The stored row, read through a connection of the test's own.
StoredStructure stored(AppHarness& app) {
  // The index is opened anew on each call, so the row comes from the file and not from anything
  // the application holds in memory.
  auto index = Indexer::open(app.index_file(), app.folder());
  EXPECT_TRUE(index.has_value());
  auto row = index->get_structure();
  EXPECT_TRUE(row.has_value() && row->has_value()) << "no structure row";
  // The first fallback covers a failed read and the second a missing row. Either yields an empty
  // row after the failed expectation above has been reported.
  return row.value_or(std::nullopt).value_or(StoredStructure{});
}

// A row as an earlier life of the application left it.
void store_row(AppHarness& app, const ProjectStructure& doc, std::optional<std::int64_t> server, bool synced) {
  // The two writes below must stay in this order. The first records the document with the
  // service's version, as after a finished sync. The second stores it again as a local edit, which
  // clears the synced mark but keeps that version as the base. With server 3 and synced false, the
  // row is an edit made on top of version 3.
  auto index = Indexer::open(app.index_file(), app.folder());
  ASSERT_TRUE(index.has_value());
  if (server) {
    ASSERT_TRUE(index->set_structure_from_server(doc, *server).has_value());
  }
  if (!synced) {
    ASSERT_TRUE(index->set_structure(doc).has_value());
  }
}

// Patterns go in through the same method the commands use, in the order given. Leaving out
// `global` gives a document without global instructions.
ProjectStructure doc_with(std::initializer_list<std::string_view> patterns, std::optional<std::string> global = {}) {
  ProjectStructure d;
  for (auto p : patterns) d.add_ignore_pattern(p);
  d.global_instructions = std::move(global);
  return d;
}

Json json_of(const ProjectStructure& d) { return Json::parse(*d.to_json()); }

// Builds the answer text the commands give for a document. The stored form leaves out
// `globalInstructions` when there are none, but the answer writes it as null, so it is added
// first. The object is then rebuilt key by key because the ordered JSON type prints keys in
// insertion order and the comparison is by text.
std::string info(const ProjectStructure& d) {
  Json j = json_of(d);
  if (!j.contains("globalInstructions")) j["globalInstructions"] = nullptr;
  return Json{{"version", j["version"]},
              {"globalInstructions", j["globalInstructions"]},
              {"folders", j["folders"]},
              {"files", j["files"]},
              {"ignorePatterns", j["ignorePatterns"]}}
      .dump();
}

// The harness has neither a folder nor a sign-in. The eight local commands complain about the
// folder, while the sync complains about the sign-in, which shows that it checks the sign-in
// before the folder.
TEST(StructureGates, EveryCommandNeedsAFolderAndTheSyncASignInFirst) {
  AppHarness app;
  for (auto [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"get_project_structure", "{}"},
           {"set_global_instructions", R"({"instructions":"x"})"},
           {"set_folder_instructions", R"({"path":"a","instructions":"x"})"},
           {"set_file_instructions", R"({"path":"a","instructions":"x"})"},
           {"ignore_file", R"({"path":"a"})"},
           {"unignore_file", R"({"path":"a"})"},
           {"add_ignore_pattern", R"({"pattern":"a"})"},
           {"remove_ignore_pattern", R"({"pattern":"a"})"}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(app.invoke(name, args), Answer::failure("No folder selected"));
  }
  EXPECT_EQ(app.invoke("sync_project_structure"), Answer::failure("Not authenticated"));
}

// The first read stores the default and logs it, and the second finds the row, so the log holds a
// single line for the two calls. This default has three patterns, while the one the sync creates
// in an empty folder has two.
TEST(StructureDefault, IsCreatedOnceWithThreePatternsAndWorksSignedOut) {
  AppHarness app({.with_folder = true});
  const std::string want = R"({"version":1,"globalInstructions":null,"folders":{},"files":{},)"
                           R"("ignorePatterns":[".DS_Store","*.draft.md","_page.txt"]})";
  EXPECT_EQ(app.invoke("get_project_structure"), Answer::success(want));
  EXPECT_EQ(app.invoke("get_project_structure"), Answer::success(want));
  EXPECT_THAT(app.messages(Level::Info), ElementsAre("Auto-generated default project structure"));
  StoredStructure row = stored(app);
  // This is the row's version, which counts edits. It is separate from the `version` inside the
  // document, although both are 1 here.
  EXPECT_EQ(row.version, 1);
  EXPECT_FALSE(row.synced);
}

// The steps run on one harness and each starts from the document the one before it left, so they
// cannot be reordered or dropped without changing the expected versions after them.
TEST(StructureEdits, EachStoresANewVersionAndLogsIt) {
  AppHarness app({.with_folder = true});
  struct Step {
    std::string command;
    std::string args;
    std::string log;
    std::string want_doc;  // compact JSON of the stored document after the step
  };
  // The first edit starts from an empty document, not from the default patterns. A repeated
  // pattern is not added twice, yet the row still moves to version 2. Two spaces are kept as
  // instructions, while an empty text removes them. "docs" and "/docs" name the same entry, stored
  // with the leading slash. A file entry disappears once it has neither instructions nor an ignore
  // flag, and removing a flag that was not there still takes version 11.
  const std::vector<Step> steps = {
      {"add_ignore_pattern", R"({"pattern":"*.tmp"})", "Added ignore pattern: *.tmp (version 1)",
       R"({"version":1,"folders":{},"files":{},"ignorePatterns":["*.tmp"]})"},
      {"add_ignore_pattern", R"({"pattern":"*.tmp"})", "Added ignore pattern: *.tmp (version 2)",
       R"({"version":1,"folders":{},"files":{},"ignorePatterns":["*.tmp"]})"},
      {"set_global_instructions", R"({"instructions":"  "})", "Set global instructions (version 3)",
       R"({"version":1,"globalInstructions":"  ","folders":{},"files":{},"ignorePatterns":["*.tmp"]})"},
      {"set_global_instructions", R"({"instructions":""})", "Set global instructions (version 4)",
       R"({"version":1,"folders":{},"files":{},"ignorePatterns":["*.tmp"]})"},
      {"set_folder_instructions", R"({"path":"docs","instructions":"Short"})",
       "Set folder instructions for docs (version 5)",
       R"({"version":1,"folders":{"/docs":{"instructions":"Short"}},"files":{},"ignorePatterns":["*.tmp"]})"},
      {"set_folder_instructions", R"({"path":"/docs","instructions":""})",
       "Set folder instructions for /docs (version 6)",
       R"({"version":1,"folders":{},"files":{},"ignorePatterns":["*.tmp"]})"},
      {"ignore_file", R"({"path":"Docs/Readme.md"})", "Marked Docs/Readme.md as ignored (version 7)",
       R"({"version":1,"folders":{},"files":{"/Docs/Readme.md":{"ignore":true}},"ignorePatterns":["*.tmp"]})"},
      {"set_file_instructions", R"({"path":"Docs/Readme.md","instructions":"Keep"})",
       "Set file instructions for Docs/Readme.md (version 8)",
       R"({"version":1,"folders":{},"files":{"/Docs/Readme.md":{"instructions":"Keep","ignore":true}},)"
       R"("ignorePatterns":["*.tmp"]})"},
      {"unignore_file", R"({"path":"/Docs/Readme.md"})", "Removed ignore flag from /Docs/Readme.md (version 9)",
       R"({"version":1,"folders":{},"files":{"/Docs/Readme.md":{"instructions":"Keep"}},"ignorePatterns":["*.tmp"]})"},
      {"set_file_instructions", R"({"path":"Docs/Readme.md","instructions":""})",
       "Set file instructions for Docs/Readme.md (version 10)",
       R"({"version":1,"folders":{},"files":{},"ignorePatterns":["*.tmp"]})"},
      {"unignore_file", R"({"path":"none"})", "Removed ignore flag from none (version 11)",
       R"({"version":1,"folders":{},"files":{},"ignorePatterns":["*.tmp"]})"},
      {"remove_ignore_pattern", R"({"pattern":"*.tmp"})", "Removed ignore pattern: *.tmp (version 12)",
       R"({"version":1,"folders":{},"files":{},"ignorePatterns":[]})"},
  };
  std::int64_t version = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.log);
    app.logs().clear();
    ++version;
    // The answer is the row's new version as a bare number, going from 1 to 12. The document's own
    // `version` stays 1 in every expected text.
    EXPECT_EQ(app.invoke(s.command, s.args), Answer::success(std::to_string(version)));
    EXPECT_THAT(app.messages(Level::Info), ElementsAre(s.log));
    StoredStructure row = stored(app);
    EXPECT_EQ(*row.document.to_json(), s.want_doc);
    EXPECT_EQ(row.version, version);
    EXPECT_FALSE(row.synced);
  }
}

// Each edit reads the document, changes it and writes it back. If two of them overlapped, the
// later write would drop the earlier pattern, leaving fewer than 20 patterns or the same version
// answered twice.
TEST(StructureEdits, TwentyConcurrentEditsAllSurvive) {
  AppHarness app({.with_folder = true});
  // Shared futures, because the result of each call is read more than once below and a plain
  // future allows a single read.
  std::vector<std::shared_future<Answer>> calls;
  for (int i = 0; i < 20; ++i) {
    calls.push_back(app.invoke_async("add_ignore_pattern", R"({"pattern":"p)" + std::to_string(i) + R"("})"));
  }
  std::set<std::string> versions;
  for (auto& c : calls) {
    // The wait is bounded so that edits blocking one another fail the check here, before the
    // unbounded read of the result.
    ASSERT_EQ(c.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(c.get().ok) << c.get().text;
    versions.insert(c.get().text);
  }
  EXPECT_EQ(versions.size(), 20u) << "each edit got its own version";
  StoredStructure row = stored(app);
  EXPECT_EQ(row.document.ignore_patterns.size(), 20u);
  EXPECT_EQ(row.version, 20);
}

// ---- sync_project_structure ------------------------------------------------------------

class StructureSync : public ::testing::Test {
 protected:
  // Returns the body of the latest push, or nothing when no push was sent, so a test can tell a
  // missing push from a wrong one.
  std::optional<Json> sent_body() {
    auto puts = app_.service().requests("PUT", kPath);
    if (puts.empty()) return std::nullopt;
    return puts.back().json();
  }
  AppHarness app_{{.signed_in = true, .with_folder = true}};
};

TEST_F(StructureSync, NeitherSideHasADocumentSoADefaultIsPushedFromBaseZero) {
  // The service's version is 0 while it holds no document, so the push has to name 0 as its base.
  // The text answered to the caller and the structure sent must describe the same document.
  const ProjectStructure fresh = doc_with({".DS_Store", "*.draft.md"});
  EXPECT_EQ(app_.invoke("sync_project_structure"), Answer::success(info(fresh)));
  ASSERT_TRUE(sent_body());
  EXPECT_EQ((*sent_body())["baseVersion"], 0);
  EXPECT_EQ((*sent_body())["structure"], json_of(fresh));
  StoredStructure row = stored(app_);
  EXPECT_TRUE(row.synced);
  // The row must take over the version the service assigned to the push. The next sync compares
  // the two to decide whether to pull, push or do nothing.
  EXPECT_EQ(row.server_version, app_.service().project_structure_version(kEmail));
  EXPECT_THAT(app_.messages(Level::Info),
              ElementsAre("Created and synced default structure (version " +
                          std::to_string(app_.service().project_structure_version(kEmail)) + ")"));
}

// When the default cannot be pushed, the command still answers it as a success, with one warning.
// The row stays unsynced, so a later sync has something to send. A failed push of the user's own
// edits is handled differently and fails the command.
TEST_F(StructureSync, AFailedDefaultPushStoresItLocallyUnsynced) {
  app_.service().inject_fault("PUT", kPath, kelvo::standin::Fault::with_status(503));
  const ProjectStructure fresh = doc_with({".DS_Store", "*.draft.md"});
  EXPECT_EQ(app_.invoke("sync_project_structure"), Answer::success(info(fresh)));
  EXPECT_EQ(app_.messages(Level::Warn).size(), 1u);
  EXPECT_FALSE(stored(app_).synced);
}

TEST_F(StructureSync, TheDecisionRules) {
  // `local_server` and `local_synced` describe the row before the sync and `service_version` the
  // other side. `want_base` is set just where a push is expected and holds the base version it
  // must carry.
  struct Case {
    std::string name;
    std::optional<std::int64_t> local_server;  // none: no local row
    bool local_synced;
    std::int64_t service_version;
    std::string want_log;          // "" when none
    std::optional<int> want_base;  // a push and its base version
    bool answer_is_service;
  };
  // The versions are compared first and the synced mark second. Service 5 against 3 pulls, and so
  // does 4 against 3 even with unsent edits, which the pull replaces. With 3 on both sides the
  // mark decides: an edited row is pushed on base 3 and becomes version 4 at the service, and a
  // synced row is left alone with no log line.
  const std::vector<Case> cases = {
      {"service ahead of a synced row: pull", 3, true, 5, "Pulled structure from server (version 5)", {}, true},
      {"service ahead of local edits: pull", 3, false, 4, "Pulled structure from server (version 4)", {}, true},
      {"local edits on the current base: push", 3, false, 3, "Pushed structure changes to server (version 4)", 3, true},
      {"synced and current: keep", 3, true, 3, "", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a harness of its own, since a row or a service version left by the case
    // before would change the decision.
    AppHarness app({.signed_in = true, .with_folder = true});
    const ProjectStructure local = doc_with({"local"});
    const ProjectStructure service = doc_with({"service"});
    store_row(app, local, c.local_server, c.local_synced);
    app.service().set_project_structure(kEmail, json_of(service), c.service_version);
    // Drops whatever the setup logged or sent, so the checks below see the sync alone.
    app.logs().clear();
    app.service().clear_requests();

    Answer got = app.invoke("sync_project_structure");
    ASSERT_TRUE(got.ok) << got.text;
    Json answered = Json::parse(got.text);
    // The two sides hold different patterns, which makes the source of the answer visible. The two
    // pulls answer "service", while the push and the untouched row answer "local".
    EXPECT_EQ(answered["ignorePatterns"][0], c.answer_is_service && !c.want_base ? "service" : "local");
    std::vector<std::string> logged = app.messages(Level::Info);
    if (c.want_log.empty()) {
      EXPECT_THAT(logged, IsEmpty());
    } else {
      EXPECT_THAT(logged, ElementsAre(c.want_log));
    }
    auto puts = app.service().requests("PUT", kPath);
    if (c.want_base) {
      ASSERT_EQ(puts.size(), 1u);
      EXPECT_EQ((*puts[0].json())["baseVersion"], *c.want_base);
      EXPECT_TRUE(stored(app).synced);
    } else {
      EXPECT_THAT(puts, IsEmpty());
    }
  }
}

TEST_F(StructureSync, AConflictTakesTheServicesCopy) {
  store_row(app_, doc_with({"local"}), 3, false);
  // The service reports version 3, equal to the row's base, so the rules choose a push. The
  // injected 409 then plays the part of a change that arrived between the fetch and the push.
  app_.service().set_project_structure(kEmail, json_of(doc_with({"service"})), 3);
  app_.service().inject_fault("PUT", kPath, kelvo::standin::Fault::with_status(409, R"({"error":"stale"})"));
  Answer got = app_.invoke("sync_project_structure");
  ASSERT_TRUE(got.ok) << got.text;
  EXPECT_EQ(Json::parse(got.text)["ignorePatterns"][0], "service");
  ASSERT_EQ(app_.messages(Level::Warn).size(), 1u);
  EXPECT_THAT(app_.messages(Level::Warn)[0],
              ::testing::StartsWith("Structure sync conflict, pulling server version: "));
  // After the conflict the row holds the service's document and is marked synced. The local
  // pattern is gone, and the warning is what tells the user so.
  StoredStructure row = stored(app_);
  EXPECT_TRUE(row.synced);
  EXPECT_EQ(row.document.ignore_patterns, std::vector<std::string>{"service"});
}

// A service that no longer holds a document (version 0) takes only base 0; pushing on the
// row's old base would be refused and the empty copy pulled over the user's edits.
TEST_F(StructureSync, EditsReachAServiceThatLostItsDocumentInsteadOfBeingReplaced) {
  store_row(app_, doc_with({"local"}, "typed by hand"), 3, false);
  // The service's version drops to 0 while the row still has base 3. The sync must notice this and
  // send base 0, or the push would end in the conflict path tested above.
  app_.service().set_project_structure(kEmail, json_of(ProjectStructure{}), 0);
  Answer got = app_.invoke("sync_project_structure");
  ASSERT_TRUE(got.ok) << got.text;
  EXPECT_EQ(Json::parse(got.text)["globalInstructions"], "typed by hand");
  auto puts = app_.service().requests("PUT", kPath);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ((*puts[0].json())["baseVersion"], 0);
  // Read from the service itself, because a successful answer alone would not prove that the
  // document arrived there.
  std::optional<Json> held = app_.service().project_structure(kEmail);
  ASSERT_TRUE(held) << "the service still holds no document";
  EXPECT_EQ((*held)["globalInstructions"], "typed by hand");
  StoredStructure row = stored(app_);
  EXPECT_TRUE(row.synced);
  EXPECT_EQ(row.document.global_instructions, "typed by hand");
}

// Only a conflict makes the sync give up local edits. A 503 fails the command and leaves the row
// unsynced with its text intact, so that the same edits can be sent again.
TEST_F(StructureSync, AnyOtherPushFailureKeepsTheEditsForTheNextSync) {
  store_row(app_, doc_with({"local"}, "typed by hand"), 3, false);
  app_.service().set_project_structure(kEmail, json_of(doc_with({"service"})), 3);
  app_.service().inject_fault("PUT", kPath, kelvo::standin::Fault::with_status(503, R"({"error":"busy"})"));
  Answer failed = app_.invoke("sync_project_structure");
  EXPECT_FALSE(failed.ok);
  EXPECT_THAT(failed.text, ::testing::StartsWith("Server error: Request failed: 503 Service Unavailable"));
  EXPECT_FALSE(stored(app_).synced);
  EXPECT_EQ(stored(app_).document.global_instructions, "typed by hand");

  // The injected fault applied to the first push alone. The row's base is still 3 and so is the
  // service's version, so this second sync pushes the same edits without any change in between.
  EXPECT_TRUE(app_.invoke("sync_project_structure").ok);
  EXPECT_EQ(app_.service().project_structure(kEmail).value()["globalInstructions"], "typed by hand");
  EXPECT_TRUE(stored(app_).synced);
}

TEST_F(StructureSync, AnEditMadeWhileThePushIsOutIsNeitherMarkedSyncedNorLost) {
  store_row(app_, doc_with({"first"}), 3, false);
  app_.service().set_project_structure(kEmail, json_of(doc_with({"service"})), 3);
  // Holds the push at the service until the gate is opened, which gives the test a fixed moment to
  // edit the row while the sync is waiting.
  app_.service().inject_fault("PUT", kPath, kelvo::standin::Fault::gated("push"));
  // Run in the background because the call cannot finish before the gate opens, and this thread is
  // the one that opens it.
  auto sync = app_.invoke_async("sync_project_structure");
  ASSERT_TRUE(app_.service().wait_at_gate("push"));  // the push is waiting on the service
  // An edit through the index, as the watch run's pass or another command would make it.
  bool edited = false;
  {
    auto index = Indexer::open(app_.index_file(), app_.folder());
    // The result is kept in a flag instead of being asserted here, since a failed assertion would
    // leave the test with the gate still closed and the sync waiting behind it.
    edited = index && index->update_structure([](ProjectStructure& d) { d.add_ignore_pattern("second"); }).has_value();
  }
  app_.service().open_gate("push");
  ASSERT_TRUE(edited);
  ASSERT_EQ(sync.wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(sync.get().ok) << sync.get().text;
  StoredStructure row = stored(app_);
  // The push carried just "first", so marking the row synced would hide "second" from later syncs.
  // The sync has to check that the row is still the one it sent before it sets the mark.
  EXPECT_FALSE(row.synced) << "the edit was not sent";
  EXPECT_EQ(row.document.ignore_patterns, (std::vector<std::string>{"first", "second"}));

  // The next sync sends it on the new base instead of pulling over it.
  ASSERT_TRUE(app_.invoke("sync_project_structure").ok);
  // Both patterns reach the service only if the first sync stored the version its push produced.
  // With the old base 3 the service would look newer, and the pull would remove "second".
  EXPECT_EQ(app_.service().project_structure(kEmail).value()["ignorePatterns"], Json::array({"first", "second"}));
  EXPECT_TRUE(stored(app_).synced);
}

// The row has unsent edits on the current base, so a push would be due if the sync went on without
// the service's version. The failed fetch must stop it first, with a text that names the fetch.
TEST_F(StructureSync, AnUnreachableServiceFailsBeforeAnyPush) {
  store_row(app_, doc_with({"local"}), 3, false);
  app_.service().inject_fault("GET", kPath, kelvo::standin::Fault::with_status(503));
  Answer got = app_.invoke("sync_project_structure");
  EXPECT_THAT(got.text, ::testing::StartsWith("Server error: Failed to fetch server structure: "));
  EXPECT_THAT(app_.service().requests("PUT", kPath), IsEmpty());
}

}  // namespace
}  // namespace app_lib::commands
