// Builds on demand and publishing against the stand-in: the gates, the build request's
// project tree (built without the project structure), the forced rebuild's deletions in
// order and where a failing one stops it, and the publish reply passed through.
#include "commands/builds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/app_harness.h"
#include "common/test_support.h"
#include "indexer/indexer.h"
#include "site_test_util.h"
#include "standin/standin.h"
#include "structure/project_structure.h"

namespace app_lib::commands {
namespace {

namespace fs = std::filesystem;
using dispatch::Answer;
using kelvo::standin::Fault;
using kelvo::standin::Json;
using kelvo::standin::StoredDocument;
using kelvo_client::support::log::Level;
using kelvo_client::test_support::write_file;
using site_testing::kRefusal;
using site_testing::refused;
using testing::AppHarness;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::kEmail;

// Method and path of every request the stand-in saw, in order.
std::vector<std::string> routes(const kelvo::standin::StandIn& service) {
  // Requests sent during harness or fixture setup would count too, so a test that needs a clean
  // list must clear the requests first.
  std::vector<std::string> out;
  for (const auto& r : service.requests()) out.push_back(r.method + " " + r.path);
  return out;
}

// The folder path as the start lines write it: quoted, with `"` and `\` escaped.
std::string debug_form(const fs::path& path) {
  // Other bytes are copied as they are, so a"b\c comes out as "a\"b\\c" with the outer quotes
  // included.
  std::string out = "\"";
  for (char c : path.native()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The default harness has neither an account signed in nor a folder chosen. Getting "Not
// authenticated" and not "No folder selected" therefore shows that the sign-in check comes first
// for all three commands.
TEST(BuildGates, SignedOutComesFirstAndSendsNothing) {
  AppHarness app;
  for (const char* name : {"trigger_build", "publish_site", "force_rebuild"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(app.invoke(name), Answer::failure("Not authenticated"));
  }
  // Both lists must be empty: a refused command stops before its start line is logged as well as
  // before its first request.
  EXPECT_THAT(routes(app.service()), IsEmpty());
  EXPECT_THAT(app.messages(Level::Info), IsEmpty());
}

// Signed in but with no folder, the two commands that read the folder stop at the second gate.
// Publishing only asks the service to act on a build it already has, so it needs no folder.
TEST(BuildGates, WithoutAFolderOnlyPublishingWorks) {
  AppHarness app({.signed_in = true});
  EXPECT_EQ(app.invoke("trigger_build"), Answer::failure("No folder selected"));
  EXPECT_EQ(app.invoke("force_rebuild"), Answer::failure("No folder selected"));
  EXPECT_THAT(routes(app.service()), IsEmpty());
  EXPECT_THAT(app.messages(Level::Info), IsEmpty());
  // Only success matters here; the text of the answer is checked in the Publish tests.
  EXPECT_TRUE(app.invoke("publish_site").ok);
  EXPECT_THAT(routes(app.service()), ElementsAre("POST /api/sync/publish"));
}

// Base for the build and the rebuild tests, so both compare their request with the same tree(). A
// derived fixture's constructor runs after this one and finds the folder and the structure in
// place.
class Builds : public ::testing::Test {
 protected:
  // The folder on disk and the stored structure disagree on purpose. If a build read the
  // structure, "a.log" would vanish from the body and "/docs" would carry the other prompt, and
  // either change breaks the comparison with tree().
  Builds() {
    // A structure that would ignore "a.log" and prompt "/docs": neither applies here.
    write_file(app_.folder() / "a.log", "log");
    // Stays out of tree(): a name that starts with a dot is not listed in the build request.
    write_file(app_.folder() / ".hidden", "x");
    // The text reaches the request as the prompt of "/docs", with the blanks and the line break
    // around it trimmed. The page file itself is not listed, which is why the "files" of "/docs"
    // are empty.
    write_file(app_.folder() / "docs" / "_page.txt", "  From the page file \n");
    kelvo_client::structure::ProjectStructure doc;
    doc.add_ignore_pattern("*.log");
    doc.set_folder_instructions("/docs", "From the structure");
    auto index = kelvo_client::indexer::Indexer::open(app_.index_file(), app_.folder());
    // A gtest ASSERT cannot be used in a constructor because it returns from the function. The
    // failure is only recorded here, and the test on the next line keeps the empty result from
    // being dereferenced.
    EXPECT_TRUE(index.has_value());
    if (index) {
      EXPECT_TRUE(index->set_structure(doc).has_value());
    }
    // Drops whatever the setup sent, so that routes() shows only the requests of the command under
    // test.
    app_.service().clear_requests();
  }

  // The body the build request must carry, byte for byte.
  std::string tree() {
    // "children" is an object keyed by folder name, while "files" is an array of names. The root
    // has no page file and so no "prompt" key at all, not a null one. The empty array and object
    // are spelled out because bare braces would not say which is meant. The account must exist on
    // the service, since its id is dereferenced.
    return Json{{"user_id", *app_.service().user_id(kEmail)},
                {"root",
                 {{"path", "/"},
                  {"files", {"a.log"}},
                  {"children",
                   {{"docs",
                     {{"path", "/docs"},
                      {"files", Json::array()},
                      {"prompt", "From the page file"},
                      {"children", Json::object()}}}}}}}}
        .dump();
  }

  // Built before the constructor body runs, which already writes into its folder and its index
  // file.
  AppHarness app_{{.signed_in = true, .with_folder = true}};
};

// Covers the whole success path: one request with the exact body, the job id from the reply handed
// back as JSON, and one log line before and one after the request.
TEST_F(Builds, ABuildSendsTheTreeWithoutTheStructure) {
  EXPECT_EQ(app_.invoke("trigger_build"), Answer::success(R"({"job_id":"job_1"})"));
  auto sent = app_.service().requests("POST", "/api/sync/build");
  // Must be an ASSERT, because the next line indexes the first element.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, tree());
  EXPECT_THAT(app_.messages(Level::Info), ElementsAre("Triggering build for folder: " + debug_form(app_.folder()),
                                                      "Build triggered, job_id: job_1"));
}

// A folder named we"ird\name has to appear in the log as we\"ird\\name.
TEST_F(Builds, TheStartLineEscapesTheFolderPath) {
  const fs::path odd = app_.scratch() / "we\"ird\\name";
  fs::create_directories(odd);
  // Set directly in the state, so the test depends on the build command alone and not on how a
  // folder gets selected.
  app_.state().current_folder.set(odd);
  EXPECT_EQ(app_.invoke("trigger_build"), Answer::success(R"({"job_id":"job_1"})"));
  // The expected text is written out by hand instead of with debug_form(), so a mistake in that
  // helper cannot hide one in the command. at(0) throws if nothing was logged, which fails the
  // test cleanly.
  EXPECT_EQ(app_.messages(Level::Info).at(0),
            "Triggering build for folder: \"" + app_.scratch().string() + "/we\\\"ird\\\\name\"");
}

// The two cases differ in how far the command gets. A missing folder stops it while the tree is
// being built, with 0 build requests sent; a refusal by the service comes after 1.
TEST(BuildFailures, EndTheCommandBeforeOrAtTheBuildRequest) {
  struct Case {
    std::string name;
    bool remove_folder;
    std::optional<Fault> fault;
    std::string want;  // for a removed folder: built below
    std::size_t builds_sent;
  };
  const std::vector<Case> cases = {
      {"folder gone", true, std::nullopt, "", 0},
      {"build refused", false, Fault::with_status(500, kRefusal),
       "Server error: " + refused(500, "Internal Server Error"), 1},
  };
  // Each case gets its own harness, so faults, requests and log lines do not carry over to the
  // next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness app({.signed_in = true, .with_folder = true});
    // The folder is removed from disk but stays selected. The folder gate therefore passes, and
    // the failure comes from listing it.
    if (c.remove_folder) fs::remove_all(app.folder());
    if (c.fault) app.service().inject_fault("POST", "/api/sync/build", *c.fault);
    // The file system's text names the folder.
    const std::string want = c.remove_folder ? "Internal error: Failed to build context: cannot list folder " +
                                                   debug_form(app.folder()) + ": No such file or directory"
                                             : c.want;
    EXPECT_EQ(app.invoke("trigger_build"), Answer::failure(want));
    EXPECT_EQ(app.service().requests("POST", "/api/sync/build").size(), c.builds_sent);
    // The start line is the only Info line in both cases: it is written before the folder is read,
    // and the line with the job id needs a successful reply.
    EXPECT_THAT(app.messages(Level::Info), ElementsAre("Triggering build for folder: " + debug_form(app.folder())));
  }
}

// ---- publish_site ---------------------------------------------------------------------------

TEST(Publish, TheReplyPassesThroughWithEveryKey) {
  // The rows vary what the service sends. A "build_id" or "built_at" that is missing and one that
  // is null both come out as an explicit null, so the caller finds all five keys every time.
  // Counts are passed on unchanged, even -3 and -1.
  struct Case {
    std::string name;
    Json reply;
    std::string want;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"build named",
       Json{{"published_at", "2026-01-02T03:04:05Z"},
            {"files_published", 12},
            {"files_deleted", 2},
            {"build_id", "job_7"},
            {"built_at", "2026-01-02T03:00:00Z"}},
       R"({"published_at":"2026-01-02T03:04:05Z","files_published":12,"files_deleted":2,"build_id":"job_7",)"
       R"("built_at":"2026-01-02T03:00:00Z"})",
       "Publish completed: 12 files (deleted 2)"},
      {"no build, negative counts", Json{{"published_at", "t"}, {"files_published", -3}, {"files_deleted", -1}},
       R"({"published_at":"t","files_published":-3,"files_deleted":-1,"build_id":null,"built_at":null})",
       "Publish completed: -3 files (deleted -1)"},
      {"nulls",
       Json{{"published_at", "t"},
            {"files_published", 0},
            {"files_deleted", 0},
            {"build_id", nullptr},
            {"built_at", nullptr}},
       R"({"published_at":"t","files_published":0,"files_deleted":0,"build_id":null,"built_at":null})",
       "Publish completed: 0 files (deleted 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness app({.signed_in = true});
    // The reply is set for one account, so it has to be the one the harness signs in with.
    app.service().set_publish_reply(kEmail, c.reply);
    EXPECT_EQ(app.invoke("publish_site"), Answer::success(c.want));
    auto sent = app.service().requests("POST", "/api/sync/publish");
    ASSERT_EQ(sent.size(), 1u);
    // The publish request carries no body at all, not even an empty JSON object.
    EXPECT_EQ(sent[0].body, "");
    // The second line takes its numbers from the reply: 12 published and 2 deleted give "12 files
    // (deleted 2)".
    EXPECT_THAT(app.messages(Level::Info), ElementsAre("Publishing latest build", c.logged));
  }
}

// The status and the refusal text of the service end up in the answer behind "Server error: ". The
// "Publish completed" line must not appear, so the start line is the only one logged.
TEST(Publish, ARefusalIsAServerError) {
  AppHarness app({.signed_in = true});
  app.service().inject_fault("POST", "/api/sync/publish", Fault::with_status(503, kRefusal));
  EXPECT_EQ(app.invoke("publish_site"), Answer::failure("Server error: " + refused(503, "Service Unavailable")));
  EXPECT_THAT(app.messages(Level::Info), ElementsAre("Publishing latest build"));
}

// ---- force_rebuild --------------------------------------------------------------------------

const std::vector<std::string> kRebuildRoutes = {
    "POST /api/sync/delete-components", "POST /api/sync/delete-plimb-pages", "POST /api/sync/delete-site-pages",
    "POST /api/sync/delete-baseline", "POST /api/sync/build"};

// Adds stored documents to the folder and structure of the base, so that each of the four
// deletions has something to count.
class Rebuild : public Builds {
 protected:
  Rebuild() {
    auto& service = app_.service();
    // The four counts all differ (2 components, 3 plimb pages, 1 site page, 4 baseline files), so
    // two counts swapped in the answer or in the log would be noticed.
    service.set_components(kEmail, {{"a.html", StoredDocument{"a", 1}}, {"b.html", StoredDocument{"b", 1}}});
    service.set_html_pages(kEmail, {{"p1", StoredDocument{}}, {"p2", StoredDocument{}}, {"p3", StoredDocument{}}});
    service.set_site_pages(kEmail, {{"index.html", StoredDocument{}}});
    service.set_baseline_count(kEmail, 4);
  }
};

// The order of the keys in the answer is not the order of the work: plimb pages come first in the
// JSON, but the components are deleted first. The log lines follow the order of the work.
TEST_F(Rebuild, DeletesInOrderThenBuilds) {
  EXPECT_EQ(app_.invoke("force_rebuild"),
            Answer::success(R"({"deleted_plimb_pages":3,"deleted_site_pages":1,"deleted_components":2,)"
                            R"("deleted_baseline":4,"job_id":"job_1"})"));
  EXPECT_THAT(routes(app_.service()), ElementsAreArray(kRebuildRoutes));
  // The deletions send an empty body; only the build request has content.
  for (const auto& r : app_.service().requests()) {
    if (r.path != "/api/sync/build") {
      EXPECT_EQ(r.body, "") << r.path;
    }
  }
  // A forced rebuild sends the same tree as a plain build, again without the structure.
  EXPECT_EQ(app_.service().requests("POST", "/api/sync/build").at(0).body, tree());
  EXPECT_THAT(app_.messages(Level::Info),
              ElementsAre("Force rebuild: Starting for folder " + debug_form(app_.folder()),
                          "Force rebuild: Deleted 2 components", "Force rebuild: Deleted 3 plimb pages",
                          "Force rebuild: Deleted 1 site pages", "Force rebuild: Deleted 4 baseline files",
                          "Force rebuild: Build triggered, job_id: job_1"));
}

// A deletion that finds nothing is a success with count 0, so all five requests are still sent and
// the build still starts. The first rebuild takes job_1, which is why the second one answers
// job_2.
TEST_F(Rebuild, ZeroCountsStillBuild) {
  app_.invoke("force_rebuild");
  // The stand-in's build made pages and components again; nothing is left to delete.
  app_.service().set_components(testing::kEmail, {});
  app_.service().set_site_pages(testing::kEmail, {});
  app_.service().set_html_pages(testing::kEmail, {});
  app_.service().set_baseline_count(testing::kEmail, 0);
  // Forgets the five requests of the first rebuild; otherwise routes() would list ten.
  app_.service().clear_requests();
  EXPECT_EQ(app_.invoke("force_rebuild"),
            Answer::success(R"({"deleted_plimb_pages":0,"deleted_site_pages":0,"deleted_components":0,)"
                            R"("deleted_baseline":0,"job_id":"job_2"})"));
  EXPECT_THAT(routes(app_.service()), ElementsAreArray(kRebuildRoutes));
}

// Each row makes one deletion fail. The answer names that step and quotes the refusal, and the
// steps behind it must not run.
TEST(RebuildStops, AtTheFirstFailingDeletionWithItsText) {
  struct Case {
    std::string name;
    std::size_t failing;  // index into kRebuildRoutes
    std::string want;
  };
  const std::string server = "Server error: ";
  const std::vector<Case> cases = {
      {"components", 0, server + "Failed to delete components: " + refused(500, "Internal Server Error")},
      {"plimb pages", 1, server + "Failed to delete plimb pages: " + refused(500, "Internal Server Error")},
      {"site pages", 2, server + "Failed to delete site pages: " + refused(500, "Internal Server Error")},
      {"baseline", 3, server + "Failed to delete baseline: " + refused(500, "Internal Server Error")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness app({.signed_in = true, .with_folder = true});
    // Drops the five characters of "POST ", because the fault takes method and path separately:
    // "POST /api/sync/delete-baseline" becomes "/api/sync/delete-baseline".
    const std::string route = kRebuildRoutes[c.failing].substr(5);
    app.service().inject_fault("POST", route, Fault::with_status(500, kRefusal));
    EXPECT_EQ(app.invoke("force_rebuild"), Answer::failure(c.want));
    // The earlier deletions and the failing one were asked; nothing after it.
    EXPECT_THAT(routes(app.service()),
                ElementsAreArray(kRebuildRoutes.begin(), kRebuildRoutes.begin() + static_cast<long>(c.failing) + 1));
    // One start line plus one line per deletion that worked. With the site pages failing (index
    // 2), that is 1 + 2 = 3 lines; the failing step adds none.
    EXPECT_EQ(app.messages(Level::Info).size(), 1 + c.failing);
  }
}

// The folder is read only after the four deletions, so a missing folder does not prevent them. The
// expected routes are the whole list without its last entry, the build.
TEST_F(Rebuild, AFolderGoneAfterTheDeletionsFailsBeforeTheBuild) {
  fs::remove_all(app_.folder());
  EXPECT_EQ(app_.invoke("force_rebuild"),
            Answer::failure("Internal error: Failed to build context: cannot list folder " + debug_form(app_.folder()) +
                            ": No such file or directory"));
  EXPECT_THAT(routes(app_.service()), ElementsAreArray(kRebuildRoutes.begin(), kRebuildRoutes.end() - 1));
}

}  // namespace
}  // namespace app_lib::commands
