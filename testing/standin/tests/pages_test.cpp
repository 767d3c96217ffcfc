// Page reads by path and bulk deletions.
#include <gmock/gmock.h>

#include "service_fixture.h"

namespace kelvo::standin::testing {
namespace {

// Stores HTML pages directly on the service and reads, lists and deletes them over HTTP with the
// account's token. Pages are keyed by their decoded path, and all the routes work on the same
// stored set, so a deletion shows at once in the member calls.
class StandinPages : public ServiceTest {
 protected:
  StandinPages() : token_(service_.create_account(kEmail, "password1").access_token) {}
  std::string token_;
};

// Only %XX escapes are decoded, so a client that sends a blank as "+" or leaves "/" raw in a
// way that changes the path finds nothing.
TEST_F(StandinPages, PathQueryIsPercentDecodedStrictly) {
  service_.set_html_pages(kEmail, {{"blog/post one.html", {"<p>one</p>", 10}},
                                   {"a+b.html", {"<p>plus</p>", std::nullopt}},
                                   {"pages/Über uns.html", {"<p>über</p>", 11}}});
  struct Case {
    const char* name;
    const char* query;
    int status;
    const char* html;
  };
  // Escapes become bytes: %2F is a slash, %20 a blank, and %C3%9C the two UTF-8 bytes of Ü. A raw
  // plus stays a plus, so it finds a+b.html but not "post one". An empty path is a 404 like any
  // unknown page.
  const Case cases[] = {
      {"encoded_slash_and_blank", "blog%2Fpost%20one.html", 200, "<p>one</p>"},
      {"plus_encoded", "a%2Bb.html", 200, "<p>plus</p>"},
      {"raw_plus_stays_plus", "a+b.html", 200, "<p>plus</p>"},
      {"blank_as_plus_is_not_a_blank", "blog%2Fpost+one.html", 404, nullptr},
      {"utf8_bytes", "pages%2F%C3%9Cber%20uns.html", 200, "<p>über</p>"},
      {"empty", "", 404, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = call("GET", std::string("/api/sync/html-page?path=") + c.query, std::nullopt, token_);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.html != nullptr) {
      EXPECT_EQ(answer.json()["data"], (Json{{"html", c.html}}));
    }
  }
}

TEST_F(StandinPages, ListsAndBulkDeletionsShareTheStoredPages) {
  service_.set_html_pages(kEmail, {{"a.html", {"12345", 7}}, {"b.html", {"", std::nullopt}}});
  Json files = call("GET", "/api/sync/html-pages", std::nullopt, token_).json()["data"]["files"];
  // Size is counted from the content, 5 for "12345", while 7 is the modification time given above.
  // A page without a time lists null.
  EXPECT_EQ(files, (Json::array({Json{{"path", "a.html"}, {"size", 5}, {"modifiedAt", 7}},
                                 Json{{"path", "b.html"}, {"size", 0}, {"modifiedAt", nullptr}}})));

  Answer deleted = call("POST", "/api/sync/delete-plimb-pages", std::nullopt, token_);
  EXPECT_EQ(deleted.json(), (Json{{"success", true}, {"data", {{"deleted", 2}}}}));
  EXPECT_TRUE(service_.html_pages(kEmail).empty());
  // Deleting when nothing is left is still answered with data, a count of 0.
  EXPECT_EQ(call("POST", "/api/sync/delete-plimb-pages", std::nullopt, token_).json()["data"], (Json{{"deleted", 0}}));
}

}  // namespace
}  // namespace kelvo::standin::testing
