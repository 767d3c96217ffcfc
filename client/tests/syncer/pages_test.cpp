// Upload of edited cached pages.
#include "auth/errors.h"
#include "engine_fixture.h"

namespace kelvo_client::syncer::testing {
namespace {

using support::testing::FailsWith;
using support::testing::IsOk;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class PageFlushTest : public EngineTest {
 protected:
  // ASSERT_THAT stops this helper alone, not the test that called it, so a failed write shows up
  // as a failure here while the test body still runs on.
  void cache(const std::string& ns, const std::string& path, const std::string& html, bool dirty) {
    ASSERT_THAT(open_index().set_html_cache(ns, path, html, dirty), IsOk());
  }
  // Opens the index afresh, so it reads what is stored and not something the engine holds in
  // memory. A failed listing is reported by the EXPECT and then read as an empty list, so the
  // IsEmpty checks rely on that EXPECT to fail the test.
  std::vector<std::string> dirty(const std::string& ns) {
    std::vector<std::string> paths;
    auto list = open_index().list_dirty_html_cache(ns);
    EXPECT_TRUE(list.has_value());
    for (const auto& e : list.value_or(std::vector<indexer::HtmlCacheEntry>{})) paths.push_back(e.path);
    return paths;
  }
  // "<route> <path>" of each page save, in order.
  std::vector<std::string> saves() const {
    std::vector<std::string> out;
    for (const auto& r : service_.requests()) {
      // The journal also holds sign-in and other traffic, so anything but the two page routes is
      // skipped. Order of arrival is kept, which is what lets the tests check the order of
      // sending.
      if (r.path != "/api/sync/html-page" && r.path != "/api/sync/site-page") continue;
      out.push_back(r.path + " " + (*r.json())["path"].get<std::string>());
    }
    return out;
  }
};

TEST_F(PageFlushTest, NothingDirtySendsNothing) {
  cache("pages", "clean.html", "<p>c</p>", false);

  ASSERT_THAT(engine_->flush_html_cache(), IsOk());

  EXPECT_THAT(saves(), IsEmpty());
}

TEST_F(PageFlushTest, PagesGoByPathThenSitePagesAndAreCleared) {
  // b.html is stored before a.html so that the expected order a, b can come only from sorting by
  // path, not from the order of insertion.
  cache("pages", "b.html", "<p>b</p>", true);
  cache("pages", "a.html", "<p>a</p>", true);
  cache("pages", "clean.html", "<p>c</p>", false);
  cache("site", "index.html", "<p>i</p>", true);

  ASSERT_THAT(engine_->flush_html_cache(), IsOk());

  EXPECT_THAT(saves(), ElementsAreArray({"/api/sync/html-page a.html", "/api/sync/html-page b.html",
                                         "/api/sync/site-page index.html"}));
  EXPECT_THAT(dirty("pages"), IsEmpty());
  EXPECT_THAT(dirty("site"), IsEmpty());
  EXPECT_EQ(service_.html_pages(kEmail).at("a.html").content, "<p>a</p>");
  EXPECT_EQ(service_.site_pages(kEmail).at("index.html").content, "<p>i</p>");
}

TEST_F(PageFlushTest, ARefusedPageStaysDirtyAndTheOthersGoOn) {
  cache("pages", "a.html", "<p>a</p>", true);
  cache("pages", "b.html", "<p>b</p>", true);
  cache("site", "index.html", "<p>i</p>", true);
  // Each fault is used up by one request. The 500 therefore hits a.html, the first page by path,
  // and b.html right after it is accepted and cleared.
  service_.inject_fault("POST", "/api/sync/html-page", Fault::with_status(500, "full", "text/plain"));
  service_.inject_fault("POST", "/api/sync/site-page", Fault::with_status(500, "also", "text/plain"));

  // A refused page is only logged as a warning. The step still returns success, and the kept dirty
  // flag is what makes a later flush send the page again.
  ASSERT_THAT(engine_->flush_html_cache(), IsOk());

  EXPECT_THAT(
      logged(Level::Warn),
      ElementsAreArray({"Failed to sync HTML page a.html: Request failed: 500 Internal Server Error - full",
                        "Failed to sync site page index.html: Request failed: 500 Internal Server Error - also"}));
  EXPECT_THAT(dirty("pages"), ElementsAreArray({"a.html"}));
  EXPECT_THAT(dirty("site"), ElementsAreArray({"index.html"}));
}

TEST_F(PageFlushTest, AFatalAuthenticationErrorEndsTheStepWithEverythingDirty) {
  cache("pages", "a.html", "<p>a</p>", true);
  cache("site", "index.html", "<p>i</p>", true);
  // With both kinds of token expired, no renewal can succeed. Unlike a 500, this error is returned
  // to the caller, and the site page is not even tried.
  service_.expire_access_tokens(kEmail);
  service_.expire_refresh_tokens(kEmail);

  EXPECT_THAT(engine_->flush_html_cache(), FailsWith<auth::FatalAuthError>());

  EXPECT_EQ(count("POST", "/api/sync/site-page"), 0u);
  EXPECT_THAT(dirty("pages"), ElementsAreArray({"a.html"}));
  EXPECT_THAT(dirty("site"), ElementsAreArray({"index.html"}));
}

TEST_F(PageFlushTest, APageEditedWhileItWasSentStaysDirty) {
  cache("pages", "a.html", "<p>first</p>", true);
  // The hook stores new content after "first" has left but before the engine clears the flag.
  // Clearing must therefore depend on the stored content still being what was sent, or "second"
  // would never go up.
  on_request([&](std::string_view method, std::string_view path) {
    if (method == "POST" && path == "/api/sync/html-page") {
      EXPECT_TRUE(open_index().set_html_cache("pages", "a.html", "<p>second</p>", true).has_value());
    }
  });

  ASSERT_THAT(engine_->flush_html_cache(), IsOk());

  EXPECT_THAT(dirty("pages"), ElementsAreArray({"a.html"}));
  EXPECT_THAT(logged(Level::Info), Contains("Page a.html changed while it was sent; it stays dirty"));

  on_request(nullptr);
  ASSERT_THAT(engine_->flush_html_cache(), IsOk());
  EXPECT_THAT(dirty("pages"), IsEmpty());
  EXPECT_EQ(service_.html_pages(kEmail).at("a.html").content, "<p>second</p>");
}

// Nothing is scanned here, so the file part of the pass has an empty list. The page step must not
// hang on there being files to upload.
TEST_F(PageFlushTest, ThePassFlushesPagesAlsoWithNoFileToUpload) {
  cache("site", "index.html", "<p>i</p>", true);

  ASSERT_THAT(engine_->sync_all(), IsOk());

  EXPECT_THAT(saves(), ElementsAreArray({"/api/sync/site-page index.html"}));
  EXPECT_THAT(dirty("site"), IsEmpty());
}

}  // namespace
}  // namespace kelvo_client::syncer::testing
