// The page cache commands against the stand-in and the real index file: reads through the
// cache (dirty, clean, none x service up, down), edits cached while a fetch or the page list
// is out, the page list merged with local edits, saves, and a cached page reaching the
// service through a sync pass.
#include "commands/page_cache.h"

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/app_harness.h"
#include "indexer/indexer.h"
#include "site_test_util.h"
#include "standin/standin.h"
#include "support/clock.h"
#include "syncer/syncer.h"

namespace app_lib::commands {
namespace {

namespace fs = std::filesystem;
using dispatch::Answer;
using kelvo::standin::Fault;
using kelvo::standin::Json;
using kelvo::standin::StoredDocument;
using kelvo_client::indexer::HtmlCacheEntry;
using kelvo_client::indexer::Indexer;
using kelvo_client::support::log::Level;
using site_testing::kRefusal;
using site_testing::refused;
using site_testing::replying;
using testing::AppHarness;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kEmail;
using testing::quoted;

// Rows written by the tests carry this time, so a later write by a command shows.
constexpr std::int64_t kThen = 1'000'000;

// Each helper opens the index file for itself, so it sees what a command has really stored. The
// fake clock fixes the update time of the rows written through this handle; a row rewritten by a
// command gets a later time, which is how the tests tell the two apart.
Indexer open_index(AppHarness& app, std::int64_t at = kThen) {
  auto index = Indexer::open(app.index_file(), app.folder(), std::make_shared<kelvo_client::support::FakeClock>(at));
  EXPECT_TRUE(index.has_value()) << index.error().full();
  return std::move(*index);
}

// The dirty mark means a local edit that the service does not have yet. The assertion leaves just
// this helper when it fails, not the calling test.
void put_row(AppHarness& app, std::string_view ns, std::string_view path, std::string_view content, bool dirty,
             std::int64_t at = kThen) {
  auto stored = open_index(app, at).set_html_cache(ns, path, content, dirty);
  ASSERT_TRUE(stored.has_value()) << stored.error().full();
}

// An absent row and a failed lookup both give nullopt, but the failed lookup also fails the test,
// so a broken index cannot pass for "not cached".
std::optional<HtmlCacheEntry> row(AppHarness& app, std::string_view ns, std::string_view path) {
  auto found = open_index(app).get_html_cache(ns, path);
  EXPECT_TRUE(found.has_value()) << found.error().full();
  return found ? *found : std::nullopt;
}

// The index file made unopenable: a folder in its place.
void break_index(AppHarness& app) {
  // The write-ahead log and shared memory files go along with the database, so nothing of the old
  // one remains beside the folder. Removing a file that does not exist is no error, so this also
  // works before the index was first opened.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(app.index_file().string() + suffix);
  fs::create_directories(app.index_file());
}

// A page's text as a command answers it.
Answer html(std::string_view text) { return Answer::success(quoted(text)); }

std::string path_args(std::string_view path) { return Json{{"path", path}}.dump(); }
std::string page_args(std::string_view path, std::string_view html) {
  return Json{{"path", path}, {"html", html}}.dump();
}

// ---- get_site_page / get_html_page ----------------------------------------------------------

// The two reads: one algorithm, two sets of constants.
struct PageCommand {
  std::string name;   // the command
  std::string ns;     // its cache namespace
  std::string other;  // the other namespace
  std::string route;
  std::string page;  // "site page" / "HTML page"
  void (kelvo::standin::StandIn::*serve)(const std::string&, std::map<std::string, StoredDocument>);
};

// GoogleTest finds this by argument lookup and prints the command's name in failures, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const PageCommand& cmd, std::ostream* os) { *os << cmd.name; }

const PageCommand kSiteRead{"get_site_page",       "site",      "pages",
                            "/api/sync/site-page", "site page", &kelvo::standin::StandIn::set_site_pages};
// The two sets mirror each other: the namespace of one is the "other" namespace here. Tests use
// that to show that equal paths do not mix.
const PageCommand kHtmlRead{"get_html_page",       "pages",     "site",
                            "/api/sync/html-page", "HTML page", &kelvo::standin::StandIn::set_html_pages};

class PageReads : public ::testing::TestWithParam<PageCommand> {};

// The row's state decides the path through the command. A dirty row is answered at once, without a
// request. With a clean row or none the service is asked and its copy stored clean. If it fails, a
// clean row is answered with a warning, and without a row the failure itself is the answer.
TEST_P(PageReads, AnswerFromTheCacheOrTheServiceByTheRowsState) {
  const PageCommand& cmd = GetParam();
  const std::string path = "docs/index.html";
  // The count is in bytes: 3 for the opening tag, 4 for "serv", 2 for "é" and 4 for the closing
  // tag.
  const std::string served = "<p>serv\u00e9</p>";  // 13 bytes
  const std::string down = refused(503, "Service Unavailable");
  struct Case {
    std::string name;
    std::optional<bool> row_dirty;  // none: no row
    bool service_up;
    Answer want;
    std::optional<std::pair<std::string, bool>> after;  // content and dirty flag
    // True where the command stores the service's copy, which shows in the time of the row even if
    // the content were the same.
    bool row_rewritten;
    std::size_t requests;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"none, up", std::nullopt, true, html(served), std::pair{served, false}, true, 1, {}},
      {"none, down", std::nullopt, false, Answer::failure("Server error: " + down), std::nullopt, false, 1, {}},
      {"clean, up", false, true, html(served), std::pair{served, false}, true, 1, {}},
      {"clean, down",
       false,
       false,
       html("<p>local</p>"),
       std::pair{std::string("<p>local</p>"), false},
       false,
       1,
       {"Falling back to cached " + cmd.page + " " + path + ": " + down}},
      {"dirty, up", true, true, html("<p>local</p>"), std::pair{std::string("<p>local</p>"), true}, false, 0, {}},
      {"dirty, down", true, false, html("<p>local</p>"), std::pair{std::string("<p>local</p>"), true}, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case, so rows, requests and log lines of one cannot leak into the
    // next.
    AppHarness app({.signed_in = true, .with_folder = true});
    (app.service().*cmd.serve)(kEmail, {{path, StoredDocument{served, 5}}});
    if (c.row_dirty) put_row(app, cmd.ns, path, "<p>local</p>", *c.row_dirty);
    // The same path in the other namespace is another page.
    put_row(app, cmd.other, path, "<p>other</p>", true);
    // The fault is set for this one route, so the command meets a service that answers with an
    // error.
    if (!c.service_up) app.service().inject_fault("GET", cmd.route, Fault::with_status(503, kRefusal));

    EXPECT_EQ(app.invoke(cmd.name, path_args(path)), c.want);

    EXPECT_EQ(app.service().requests("GET", cmd.route).size(), c.requests);
    std::optional<HtmlCacheEntry> now = row(app, cmd.ns, path);
    // Fatal, because the checks below read the row through the optional.
    ASSERT_EQ(now.has_value(), c.after.has_value());
    if (now) {
      EXPECT_EQ(now->content, c.after->first);
      EXPECT_EQ(now->dirty, c.after->second);
      if (c.row_rewritten) {
        EXPECT_GT(now->updated_at, kThen);
      } else {
        // The fallback to a clean row and the answer from a dirty one are pure reads, so the
        // test's own time must still be there.
        EXPECT_EQ(now->updated_at, kThen);
      }
    }
    // Compares the whole entry, with its time and mark, so even a rewrite with the same content
    // would be noticed.
    EXPECT_EQ(row(app, cmd.other, path), (HtmlCacheEntry{cmd.other, path, "<p>other</p>", kThen, true}));
    std::vector<std::string> info = {"Fetching " + cmd.page + ": " + path};
    // Logged just when the service's copy was used. Answers from the cache leave the first line
    // alone, so the log tells where a page came from.
    if (c.row_rewritten) info.push_back("Fetched " + cmd.page + ": " + path + " (13 bytes)");
    EXPECT_EQ(app.messages(Level::Info), info);
    EXPECT_EQ(app.messages(Level::Warn), c.warnings);
  }
}

// Storing the fetched copy has to respect a row that became dirty in the meantime. A plain
// overwrite would replace the edit and clear its mark, and the edit would never be sent.
TEST_P(PageReads, AnEditCachedDuringTheFetchIsKept) {
  const PageCommand& cmd = GetParam();
  AppHarness app({.signed_in = true, .with_folder = true});
  (app.service().*cmd.serve)(kEmail, {{"index.html", StoredDocument{"<p>service</p>", 5}}});
  // The row must be clean at the start, since a dirty one would be answered without the request
  // that the handler waits for.
  put_row(app, cmd.ns, "index.html", "<p>old</p>", false);
  // The edit lands after the service answered and before the client stores its copy: the
  // editor's save for a site page, the forward sync of a source edit for an HTML page.
  app.on_request([&](std::string_view method, std::string_view route) {
    if (method != "GET" || route != cmd.route) return;
    if (cmd.ns == "site") {
      // The edit runs inside the request of the outer command. It sends no request of its own, so
      // the handler does not enter itself again.
      EXPECT_EQ(app.invoke("cache_site_page", page_args("index.html", "<p>edit</p>")), Answer::success("null"));
    } else {
      put_row(app, cmd.ns, "index.html", "<p>edit</p>", true, kThen + 10);
    }
  });

  // This call still answers what the service sent, although the edit is already in the cache. The
  // row and the answer differ until the next read.
  EXPECT_EQ(app.invoke(cmd.name, path_args("index.html")), html("<p>service</p>"));
  app.on_request(nullptr);
  auto kept = row(app, cmd.ns, "index.html");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->content, "<p>edit</p>");
  EXPECT_TRUE(kept->dirty);
  // From now on the edit is answered, without a request.
  EXPECT_EQ(app.invoke(cmd.name, path_args("index.html")), html("<p>edit</p>"));
  EXPECT_EQ(app.service().requests("GET", cmd.route).size(), 1u);
}

TEST_P(PageReads, PathsAreKeysAsSentAndEncodedInTheQuery) {
  const PageCommand& cmd = GetParam();
  struct Case {
    std::string path;
    std::string query;
  };
  // The query is encoded byte by byte: a space becomes %20 and not a plus sign, a slash %2F, and
  // "é" its two bytes %C3%A9. An empty path is still sent as an empty value.
  const std::vector<Case> cases = {{"docs/my page \u00e9.html", "path=docs%2Fmy%20page%20%C3%A9.html"},
                                   {"/index.html", "path=%2Findex.html"},
                                   {"index.html", "path=index.html"},
                                   {"", "path="}};
  AppHarness app({.signed_in = true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    (app.service().*cmd.serve)(kEmail, {{c.path, StoredDocument{"<p>" + c.path + "</p>", 5}}});
    // Cleared for each path, so at(0) below is the request of this case; it throws if none was
    // sent.
    app.service().clear_requests();
    EXPECT_EQ(app.invoke(cmd.name, path_args(c.path)), html("<p>" + c.path + "</p>"));
    EXPECT_EQ(app.service().requests("GET", cmd.route).at(0).query, c.query);
    // The row is looked up under the path as it was sent, so the encoding stays in the request and
    // does not reach the cache key.
    EXPECT_EQ(row(app, cmd.ns, c.path)->content, "<p>" + c.path + "</p>");
  }
  // "/index.html" and "index.html" are two rows.
  EXPECT_EQ(row(app, cmd.ns, "/index.html")->content, "<p>/index.html</p>");
  EXPECT_EQ(row(app, cmd.ns, "index.html")->content, "<p>index.html</p>");
}

TEST_P(PageReads, SignedOutNothingIsAnsweredFromTheCache) {
  const PageCommand& cmd = GetParam();
  AppHarness app;
  EXPECT_EQ(app.invoke(cmd.name, path_args("index.html")), Answer::failure("Not authenticated"));
  // The sign-in check comes before the log line as well as before the request, so a refused call
  // leaves no trace of the path.
  EXPECT_THAT(app.service().requests(), IsEmpty());
  EXPECT_THAT(app.messages(Level::Info), IsEmpty());
  EXPECT_THAT(app.messages(Level::Warn), IsEmpty());
}

// The row's state decides whether a request is needed at all, so the index is opened first. Even a
// reachable service is not asked when that fails.
TEST_P(PageReads, AnIndexThatCannotBeOpenedIsAnInternalError) {
  const PageCommand& cmd = GetParam();
  AppHarness app({.signed_in = true, .with_folder = true});
  break_index(app);
  Answer answer = app.invoke(cmd.name, path_args("index.html"));
  EXPECT_EQ(answer, Answer::failure("Internal error: Failed to open indexer: Failed to open database at \"" +
                                    app.index_file().string() + "\""));
  EXPECT_THAT(app.service().requests(), IsEmpty());
}

// The empty prefix keeps the test names short. The generator adds the command, as in
// PageReads.SignedOutNothingIsAnsweredFromTheCache/get_html_page; such names may hold letters,
// digits and underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(, PageReads, ::testing::Values(kSiteRead, kHtmlRead),
                         [](const auto& info) { return info.param.name; });

// ---- cache_site_page ------------------------------------------------------------------------

TEST(CacheSitePage, StoresThePageDirtyAndTheNextReadAnswersIt) {
  AppHarness app({.signed_in = true, .with_folder = true});
  app.service().set_site_pages(kEmail, {{"index.html", StoredDocument{"<p>service</p>", 5}}});
  EXPECT_EQ(app.invoke("cache_site_page", page_args("index.html", "<p>first</p>")), Answer::success("null"));
  // A second store of the same path replaces the first. Both texts are 12 bytes long, "café"
  // taking five, so the two log lines come out alike.
  EXPECT_EQ(app.invoke("cache_site_page", page_args("index.html", "<p>caf\u00e9</p>")), Answer::success("null"));
  EXPECT_EQ(app.invoke("cache_site_page", page_args("/index.html", "")), Answer::success("null"));
  EXPECT_THAT(app.service().requests(), IsEmpty());

  auto stored = row(app, "site", "index.html");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->content, "<p>caf\u00e9</p>");
  EXPECT_TRUE(stored->dirty);
  // An empty page is a stored row with empty content, not a missing one. It is also separate from
  // "index.html", because the leading slash is part of the key.
  EXPECT_EQ(row(app, "site", "/index.html")->content, "");
  // The service holds another text for this path. The dirty row wins, and the check after this
  // line shows that the service was not even asked.
  EXPECT_EQ(app.invoke("get_site_page", path_args("index.html")), html("<p>caf\u00e9</p>"));
  EXPECT_THAT(app.service().requests(), IsEmpty());
  EXPECT_THAT(app.messages(Level::Info),
              ElementsAre("Caching site page: index.html (12 bytes)", "Caching site page: index.html (12 bytes)",
                          "Caching site page: /index.html (0 bytes)", "Fetching site page: index.html"));
}

TEST(CacheSitePage, WorksWithoutAFolderOnTheSameRows) {
  AppHarness app({.signed_in = true});
  EXPECT_EQ(app.invoke("cache_site_page", page_args("a.html", "<p>a</p>")), Answer::success("null"));
  EXPECT_EQ(app.invoke("save_html_page", page_args("b.html", "<p>b</p>")), Answer::success("null"));
  // The command's write time is not known to the test, so it is taken from the row itself; the
  // other fields are compared with real expectations.
  EXPECT_EQ(row(app, "site", "a.html"),
            (HtmlCacheEntry{"site", "a.html", "<p>a</p>", row(app, "site", "a.html")->updated_at, true}));
  // A saved HTML page is already on the service, so its row is clean, whereas a cached site page
  // still waits to be sent.
  EXPECT_FALSE(row(app, "pages", "b.html")->dirty);
  EXPECT_EQ(app.invoke("get_site_page", path_args("a.html")), html("<p>a</p>"));
}

// Every write of a page fails from now on: triggers stand in for a full disk.
void refuse_page_writes(AppHarness& app) {
  { (void)open_index(app); }  // the schema first
  // A second, plain connection to the same file. It is handed to the unique_ptr right after
  // opening, so a failing assertion further down still closes it.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(app.index_file().c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  // Triggers are stored in the database file, so they also hold for connections that the commands
  // open later. Both kinds are needed, since storing a page may insert a row or update one.
  // RAISE(ABORT) makes the statement fail with the given text, which then turns up in the
  // messages.
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TRIGGER full_insert BEFORE INSERT ON html_pages BEGIN SELECT RAISE(ABORT, 'disk "
                         "full'); END; CREATE TRIGGER full_update BEFORE UPDATE ON html_pages BEGIN SELECT "
                         "RAISE(ABORT, 'disk full'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
}

// The three commands treat one failure differently. cache_site_page has nowhere else to keep the
// text, so it fails. Saving an HTML page and reading a site page already have the service's word,
// so they answer as usual and just warn.
TEST(PageWrites, AFailedStoreFailsOnlyTheCommandThatCannotGoOnWithoutIt) {
  AppHarness app({.signed_in = true, .with_folder = true});
  app.service().set_site_pages(kEmail, {{"s.html", StoredDocument{"<p>s</p>", 5}}});
  refuse_page_writes(app);

  // The editor keeps its buffer unless the page is stored.
  EXPECT_EQ(app.invoke("cache_site_page", page_args("a.html", "x")),
            Answer::failure("Internal error: Failed to cache site page a.html: disk full"));
  // The service holds the page: the copy is only a cache.
  EXPECT_EQ(app.invoke("save_html_page", page_args("p.html", "<p>p</p>")), Answer::success("null"));
  EXPECT_EQ(app.invoke("get_site_page", path_args("s.html")), html("<p>s</p>"));

  // All three failures are logged, also the one that is answered as an error, so the log alone
  // tells which pages were not stored.
  EXPECT_THAT(app.messages(Level::Warn),
              ElementsAre("Failed to cache site page a.html: disk full", "Failed to cache HTML page p.html: disk full",
                          "Failed to cache site page s.html: disk full"));
  EXPECT_THAT(
      app.messages(Level::Info),
      ElementsAre("Caching site page: a.html (1 bytes)", "Saving HTML page: p.html (8 bytes)",
                  "Saved HTML page: p.html", "Fetching site page: s.html", "Fetched site page: s.html (8 bytes)"));
}

// For this command the index is the destination and not a copy, so failing to open it fails the
// call. save_html_page, tested below, goes on with a warning.
TEST(CacheSitePage, AnIndexThatCannotBeOpenedIsAnInternalError) {
  AppHarness app({.signed_in = true, .with_folder = true});
  break_index(app);
  EXPECT_EQ(app.invoke("cache_site_page", page_args("a.html", "x")),
            Answer::failure("Internal error: Failed to open indexer: Failed to open database at \"" +
                            app.index_file().string() + "\""));
}

TEST(CacheSitePage, SignedOutStoresNothing) {
  // A folder is chosen but nobody is signed in, so the refusal comes from the sign-in check alone.
  AppHarness app({.with_folder = true});
  EXPECT_EQ(app.invoke("cache_site_page", page_args("a.html", "x")), Answer::failure("Not authenticated"));
  EXPECT_EQ(app.invoke("save_html_page", page_args("a.html", "x")), Answer::failure("Not authenticated"));
  EXPECT_THAT(app.messages(Level::Info), IsEmpty());
  EXPECT_THAT(app.messages(Level::Warn), IsEmpty());
  // The index file is not even created, so the check precedes opening it and not merely writing to
  // it.
  EXPECT_FALSE(fs::exists(app.index_file()));
}

TEST(CacheSitePage, TheNextSyncPassSendsThePageAndClearsItsMark) {
  AppHarness app({.signed_in = true, .with_folder = true});
  EXPECT_EQ(app.invoke("cache_site_page", page_args("docs/index.html", "<h1>Edited</h1>")), Answer::success("null"));

  // The sync engine is run directly on the same index file, with the folder and service connection
  // of the app. The edited page travels from the cache row to the service without ever being a
  // file in the folder.
  kelvo_client::syncer::Syncer engine(app.state().api_client, open_index(app), app.folder());
  auto pass = engine.sync_all();
  ASSERT_TRUE(pass.has_value()) << pass.error().full();

  auto sent = app.service().requests("POST", "/api/sync/site-page");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"path":"docs/index.html","html":"<h1>Edited</h1>"})");
  EXPECT_EQ(app.service().site_pages(kEmail).at("docs/index.html").content, "<h1>Edited</h1>");
  // A mark left in place would send the page again with the next pass and would keep later reads
  // from asking the service.
  EXPECT_FALSE(row(app, "site", "docs/index.html")->dirty);
}

// ---- save_html_page -------------------------------------------------------------------------

TEST(SaveHtmlPage, SavesOnTheServiceThenCachesClean) {
  AppHarness app({.signed_in = true, .with_folder = true});
  // The earlier local edit is dirty. A successful save replaces it and clears the mark, because
  // the saved text is now the newest on both sides.
  put_row(app, "pages", "p.html", "<h1>local</h1>", true);
  EXPECT_EQ(app.invoke("save_html_page", page_args("p.html", "<h1>\u00e9</h1>")), Answer::success("null"));
  auto sent = app.service().requests("POST", "/api/sync/html-page");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "{\"path\":\"p.html\",\"html\":\"<h1>\u00e9</h1>\"}");
  auto stored = row(app, "pages", "p.html");
  // The service is written first and the cache second; a clean row therefore claims nothing that
  // the service does not hold.
  EXPECT_EQ(stored->content, "<h1>\u00e9</h1>");
  EXPECT_FALSE(stored->dirty);
  EXPECT_GT(stored->updated_at, kThen);
  EXPECT_THAT(app.messages(Level::Info), ElementsAre("Saving HTML page: p.html (11 bytes)", "Saved HTML page: p.html"));
}

TEST(SaveHtmlPage, ARefusedSaveLeavesTheCacheAsItWas) {
  AppHarness app({.signed_in = true, .with_folder = true});
  put_row(app, "pages", "p.html", "<h1>local</h1>", true);
  // The service refuses before the cache is touched, so the text, the mark and the time of the old
  // row all survive.
  app.service().inject_fault("POST", "/api/sync/html-page", Fault::with_status(500, kRefusal));
  EXPECT_EQ(app.invoke("save_html_page", page_args("p.html", "<h1>new</h1>")),
            Answer::failure("Server error: " + refused(500, "Internal Server Error")));
  EXPECT_EQ(row(app, "pages", "p.html"), (HtmlCacheEntry{"pages", "p.html", "<h1>local</h1>", kThen, true}));
  // The "Saved" line is missing, since it is logged after the service has accepted the page.
  EXPECT_THAT(app.messages(Level::Info), ElementsAre("Saving HTML page: p.html (12 bytes)"));
}

TEST(SaveHtmlPage, AnIndexThatCannotBeOpenedOnlyWarnsOnceTheServiceHoldsThePage) {
  // With the index unusable, the outcome depends on the service alone. The page is stored there,
  // so reporting a failure would make the user save again what is already saved.
  AppHarness app({.signed_in = true, .with_folder = true});
  break_index(app);
  EXPECT_EQ(app.invoke("save_html_page", page_args("p.html", "<p>1</p>")), Answer::success("null"));
  EXPECT_EQ(app.service().html_pages(kEmail).at("p.html").content, "<p>1</p>");
  EXPECT_THAT(app.messages(Level::Warn), ElementsAre("Failed to cache HTML page p.html: Failed to open database at \"" +
                                                     app.index_file().string() + "\""));
  EXPECT_THAT(app.messages(Level::Info), ElementsAre("Saving HTML page: p.html (8 bytes)", "Saved HTML page: p.html"));
}

// ---- get_html_pages -------------------------------------------------------------------------

std::string listing(const Json& entries) {
  // Entries are triples of path, size and time, written out in the shape of the command's answer.
  // The service calls the time "modifiedAt", the answer "modified_at".
  Json out = Json::array();
  for (const auto& e : entries) out.push_back(Json{{"path", e[0]}, {"size", e[1]}, {"modified_at", e[2]}});
  return out.dump();
}

TEST(HtmlPages, TheServicesListThenLocalEditsItDoesNotList) {
  AppHarness app({.signed_in = true, .with_folder = true});
  put_row(app, "pages", "a.html", "aaa", true);         // the service's copy is newer: mark cleared
  put_row(app, "pages", "b.html", "bb", true);          // same time: kept
  put_row(app, "pages", "c.html", "c", true);           // the service's copy is older: kept
  put_row(app, "pages", "d.html", "d", true);           // no service time: kept
  put_row(app, "pages", "e.html", "h\u00e9llo", true);  // not listed: appended, size in characters
  put_row(app, "pages", "f.html", "f", false);          // clean, not listed: not listed
  put_row(app, "pages", "g.html", "g", true);           // differs from "G.html" by case only: appended
  // The entries are out of order on purpose, with b.html listed twice, a size of -1 and one entry
  // without a time. The command passes all of this through: order and duplicates stay, the size is
  // not corrected and the absent time becomes null.
  const Json files = Json::array({
      Json{{"path", "d.html"}, {"size", 40}, {"modifiedAt", nullptr}},
      Json{{"path", "b.html"}, {"size", 20}, {"modifiedAt", kThen}},
      Json{{"path", "a.html"}, {"size", -1}, {"modifiedAt", kThen + 1}},
      Json{{"path", "c.html"}, {"size", 30}, {"modifiedAt", kThen - 1}},
      Json{{"path", "G.html"}, {"size", 7}},
      Json{{"path", "b.html"}, {"size", 21}, {"modifiedAt", kThen}},
  });
  app.service().inject_fault("GET", "/api/sync/html-pages", replying(Json{{"files", files}}));

  // The six entries of the service come first, then the two dirty rows it does not list, which
  // makes eight. The size of e.html is 5 because "héllo" has five characters, though it takes six
  // bytes. G.html does not cover g.html, since paths are compared exactly.
  EXPECT_EQ(app.invoke("get_html_pages"), Answer::success(listing(Json::array({{"d.html", 40, nullptr},
                                                                               {"b.html", 20, kThen},
                                                                               {"a.html", -1, kThen + 1},
                                                                               {"c.html", 30, kThen - 1},
                                                                               {"G.html", 7, nullptr},
                                                                               {"b.html", 21, kThen},
                                                                               {"e.html", 5, kThen},
                                                                               {"g.html", 1, kThen}}))));
  // Clearing the mark keeps the old text and moves the time of the row. The next read finds a
  // clean row and therefore asks the service for its newer copy.
  auto a = row(app, "pages", "a.html");
  EXPECT_FALSE(a->dirty);
  EXPECT_EQ(a->content, "aaa");
  EXPECT_GT(a->updated_at, kThen);
  for (const char* kept : {"b.html", "c.html", "d.html", "e.html", "g.html"}) {
    SCOPED_TRACE(kept);
    EXPECT_TRUE(row(app, "pages", kept)->dirty);
    EXPECT_EQ(row(app, "pages", kept)->updated_at, kThen);
  }
  EXPECT_THAT(app.messages(Level::Info), ElementsAre("Fetching HTML pages list", "Fetched 8 HTML page files"));
  // The client counts what the service sent, the command what it answers; the two differ by the
  // appended local edits.
  EXPECT_THAT(app.messages(Level::Info, "kelvo_client::api::client"), ElementsAre("Fetched 6 HTML page files"));
  EXPECT_THAT(app.messages(Level::Warn), IsEmpty());
}

TEST(HtmlPages, AnEmptyServiceListGivesTheLocalEditsAlone) {
  AppHarness app({.signed_in = true, .with_folder = true});
  put_row(app, "pages", "b.html", "b", true);
  put_row(app, "pages", "a.html", "a", false);
  // The clean a.html is left out: a row without an edit that the service no longer lists is not
  // presented as a page.
  EXPECT_EQ(app.invoke("get_html_pages"), Answer::success(listing(Json::array({{"b.html", 1, kThen}}))));
}

TEST(HtmlPages, AnEditMadeWhileTheListWasOutKeepsItsMark) {
  AppHarness app({.signed_in = true, .with_folder = true});
  put_row(app, "pages", "a.html", "listed", true);
  // The listed time is later than both the first row and the edit to come, so a comparison of
  // times alone would clear the mark in either case.
  app.service().set_html_pages(kEmail, {{"a.html", StoredDocument{"service", kThen + 100}}});
  app.on_request([&](std::string_view method, std::string_view route) {
    // Writes the row again during the request, with new text and a time of five seconds later.
    if (method == "GET" && route == "/api/sync/html-pages") put_row(app, "pages", "a.html", "edited", true, kThen + 5);
  });
  EXPECT_EQ(app.invoke("get_html_pages"), Answer::success(listing(Json::array({{"a.html", 7, kThen + 100}}))));
  app.on_request(nullptr);
  // The mark survives because the row is no longer the one that the list was requested for.
  // Clearing it would leave "edited" unsent, and the next read would replace it with the service's
  // text.
  EXPECT_EQ(row(app, "pages", "a.html"), (HtmlCacheEntry{"pages", "a.html", "edited", kThen + 5, true}));
}

// Without a list from the service there is nothing to compare, so clean and dirty rows are both
// answered, in path order although they were stored as c, a, b. The row of the "site" namespace
// stays out. The failure is visible just as a warning.
TEST(HtmlPages, WhenTheServiceFailsTheCacheAnswersAlone) {
  AppHarness app({.signed_in = true, .with_folder = true});
  put_row(app, "pages", "c.html", "ccc", false);
  put_row(app, "pages", "a.html", "a", true);
  put_row(app, "pages", "b.html", "bb", false, kThen + 3);
  put_row(app, "site", "s.html", "s", true);
  app.service().inject_fault("GET", "/api/sync/html-pages", Fault::with_status(502, kRefusal));
  EXPECT_EQ(
      app.invoke("get_html_pages"),
      Answer::success(listing(Json::array({{"a.html", 1, kThen}, {"b.html", 2, kThen + 3}, {"c.html", 3, kThen}}))));
  EXPECT_TRUE(row(app, "pages", "a.html")->dirty);
  EXPECT_THAT(app.messages(Level::Info), ElementsAre("Fetching HTML pages list"));
  EXPECT_THAT(app.messages(Level::Warn),
              ElementsAre("Failed to fetch HTML pages list from server: " + refused(502, "Bad Gateway")));
}

// An empty cache cannot be told from an account without pages, so the error is passed on instead
// of an empty list. The warning is logged here as well.
TEST(HtmlPages, WhenTheServiceFailsAndNothingIsCachedTheFailureIsAnswered) {
  AppHarness app({.signed_in = true});
  app.service().inject_fault("GET", "/api/sync/html-pages", Fault::with_status(502, kRefusal));
  EXPECT_EQ(app.invoke("get_html_pages"), Answer::failure("Server error: " + refused(502, "Bad Gateway")));
  EXPECT_THAT(app.messages(Level::Warn),
              ElementsAre("Failed to fetch HTML pages list from server: " + refused(502, "Bad Gateway")));
}

TEST(HtmlPages, GatesComeBeforeAnyRequest) {
  {
    AppHarness app;
    EXPECT_EQ(app.invoke("get_html_pages"), Answer::failure("Not authenticated"));
    EXPECT_THAT(app.messages(Level::Info), IsEmpty());
    EXPECT_THAT(app.messages(Level::Warn), IsEmpty());
    EXPECT_THAT(app.service().requests(), IsEmpty());
  }
  AppHarness app({.signed_in = true});
  // Signed in but with an unusable index: the local edits are needed to complete the list, so the
  // command stops before it asks the service.
  break_index(app);
  EXPECT_EQ(app.invoke("get_html_pages"),
            Answer::failure("Internal error: Failed to open indexer: Failed to open database at \"" +
                            app.index_file().string() + "\""));
  EXPECT_THAT(app.service().requests(), IsEmpty());
}

}  // namespace
}  // namespace app_lib::commands
