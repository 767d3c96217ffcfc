// The request of every endpoint operation, side by side: method, path, query, the exact set
// of headers and the exact body bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "endpoint_fixture.h"
#include "support/testing.h"

namespace kelvo_client::api::client::testing {
namespace {

using ::kelvo_client::support::testing::PrintTo;

using ::testing::ElementsAreArray;

// One row per operation: how to call it, and the request it has to produce. An operation whose
// request depends on an argument, such as write_source_file() with and without a hash, has a row
// for each form.
struct RequestCase {
  const char* name;
  std::function<void(ApiClient&)> call;  // the outcome does not matter here
  const char* method;
  const char* path;
  // Without the question mark, and still percent-encoded as sent.
  const char* query;
  const char* body;  // "" also means: no content type
};

// The three lists are complete and in alphabetical order, and the comparison respects that order.
// A header added to the client's requests, even a harmless default, has to be entered here too.
const std::vector<std::string> kWithJson{"Authorization", "Content-Length", "Content-Type", "Host"};
// A POST without a body still states its length, but has no content type since there is no content
// to describe.
const std::vector<std::string> kEmptyPost{"Authorization", "Content-Length", "Host"};
// A GET has no body and therefore neither of the two content headers.
const std::vector<std::string> kGet{"Authorization", "Host"};

// Runs the single test below for each row of the table, with a fresh service each time.
class RequestShape : public EndpointTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestShape, IsExactly) {
  const RequestCase& c = GetParam();
  c.call(api());
  // Asked for without a method or route, so the count covers everything the service received. A
  // second request of any kind, such as a retry or a token refresh, would fail the test.
  auto sent = service_.requests();
  ASSERT_EQ(sent.size(), 1u);
  const RecordedRequest& r = sent[0];
  EXPECT_EQ(r.method, c.method);
  EXPECT_EQ(r.path, c.path);
  EXPECT_EQ(r.query, c.query);
  EXPECT_EQ(r.body, c.body);
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) names.push_back(name);
  // Picks the list from the row itself. A GET takes kGet. Otherwise the body decides, so "Publish"
  // with "" takes kEmptyPost, and the PUT of "UpdateStructure" takes kWithJson.
  const auto& expected = std::string(c.method) == "GET" ? kGet : std::string(c.body).empty() ? kEmptyPost : kWithJson;
  EXPECT_THAT(names, ElementsAreArray(expected));
  // The list above covers header names only. Here the value is checked against the token the
  // fixture signed in with.
  EXPECT_EQ(r.header("Authorization"), "Bearer " + access_token_);
  if (!std::string(c.body).empty()) {
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
}

// The calls' results are dropped on purpose: only the request is looked at.
#define KELVO_CALL(expr) [](ApiClient& a) { (void)(expr); }

// Bodies are compared as bytes, so the order of the keys counts. An absent hash is left out, not
// sent as null, while a base version of 0 is sent. The build request drops the empty parts of a
// node but keeps "children":{}. The same letter ü stays raw UTF-8 in a JSON body and becomes
// %C3%BC in a query. Commas inside a call's own parentheses don't split the macro's argument, so
// KELVO_CALL can take calls with several arguments.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, RequestShape,
    ::testing::Values(
        RequestCase{"Batch", KELVO_CALL(a.batch({BatchOp::put("0", "/a.md", 3, "h")})), "POST", "/api/sync/batch", "",
                    R"({"operations":[{"op":"put","id":"0","path":"/a.md","size":3,"hash":"h"}]})"},
        RequestCase{"DeleteFile", KELVO_CALL(a.delete_file("/A b.md")), "POST", "/api/sync/delete", "",
                    R"({"path":"/A b.md"})"},
        RequestCase{"ManifestFirstPage", KELVO_CALL(a.get_manifest(std::nullopt)), "GET", "/api/sync/manifest", "", ""},
        RequestCase{"GetStructure", KELVO_CALL(a.get_project_structure()), "GET", "/api/sync/project-structure", "",
                    ""},
        RequestCase{"UpdateStructure", KELVO_CALL(a.update_project_structure(structure::ProjectStructure{}, 0)), "PUT",
                    "/api/sync/project-structure", "",
                    R"({"structure":{"version":1,"folders":{},"files":{},"ignorePatterns":[]},"baseVersion":0})"},
        RequestCase{"TriggerBuild",
                    KELVO_CALL(a.trigger_vornel(schema::ProjectContext{"u1", schema::Node{"/", {"a.md"}, {}, {}, {}}})),
                    "POST", "/api/sync/build", "",
                    R"({"user_id":"u1","root":{"path":"/","files":["a.md"],"children":{}}})"},
        RequestCase{"Publish", KELVO_CALL(a.publish()), "POST", "/api/sync/publish", "", ""},
        RequestCase{"ChunkManifest", KELVO_CALL(a.get_chunk_manifest()), "GET", "/api/sync/chunk-manifest", "", ""},
        RequestCase{"SaveHtmlPage", KELVO_CALL(a.save_html_page("p/ü.html", "<p>")), "POST", "/api/sync/html-page", "",
                    R"({"path":"p/ü.html","html":"<p>"})"},
        RequestCase{"SaveSitePage", KELVO_CALL(a.save_site_page("p/ü.html", "<p>")), "POST", "/api/sync/site-page", "",
                    R"({"path":"p/ü.html","html":"<p>"})"},
        RequestCase{"GetHtmlPage", KELVO_CALL(a.get_html_page("a b/#ü")), "GET", "/api/sync/html-page",
                    "path=a%20b%2F%23%C3%BC", ""},
        RequestCase{"GetSitePage", KELVO_CALL(a.get_site_page("a b/#ü")), "GET", "/api/sync/site-page",
                    "path=a%20b%2F%23%C3%BC", ""},
        RequestCase{"GetComponent", KELVO_CALL(a.get_component("a b/#ü")), "GET", "/api/sync/component",
                    "path=a%20b%2F%23%C3%BC", ""},
        RequestCase{"GetPlimbConfig", KELVO_CALL(a.get_plimb_config()), "GET", "/api/sync/plimb-config", "", ""},
        RequestCase{"GetHtmlPages", KELVO_CALL(a.get_html_pages()), "GET", "/api/sync/html-pages", "", ""},
        RequestCase{"GetComponents", KELVO_CALL(a.get_components()), "GET", "/api/sync/components", "", ""},
        RequestCase{"ReverseMap", KELVO_CALL(a.reverse_map_html("out/i.html", "<h1>")), "POST", "/api/sync/reverse-map",
                    "", R"({"outputPath":"out/i.html","html":"<h1>"})"},
        RequestCase{"WriteSource", KELVO_CALL(a.write_source_file("a.md", "x", std::nullopt)), "POST",
                    "/api/sync/write-source", "", R"({"path":"a.md","content":"x"})"},
        RequestCase{"WriteSourceWithHash", KELVO_CALL(a.write_source_file("a.md", "x", std::string("h"))), "POST",
                    "/api/sync/write-source", "", R"({"path":"a.md","content":"x","expectedHash":"h"})"},
        RequestCase{"DeleteAllComponents", KELVO_CALL(a.delete_all_components()), "POST", "/api/sync/delete-components",
                    "", ""},
        RequestCase{"DeleteAllSitePages", KELVO_CALL(a.delete_all_site_pages()), "POST", "/api/sync/delete-site-pages",
                    "", ""},
        RequestCase{"DeleteAllPlimbPages", KELVO_CALL(a.delete_all_plimb_pages()), "POST",
                    "/api/sync/delete-plimb-pages", "", ""},
        RequestCase{"DeleteBaseline", KELVO_CALL(a.delete_baseline()), "POST", "/api/sync/delete-baseline", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

#undef KELVO_CALL

}  // namespace
}  // namespace kelvo_client::api::client::testing
