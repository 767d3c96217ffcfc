// The thin service commands against the stand-in: components and the component index, the
// reverse map and source writes. Each request (method, path, query, body bytes) and each
// answer's exact JSON.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "common/app_harness.h"
#include "site_test_util.h"
#include "standin/standin.h"

namespace app_lib::commands {
namespace {

using dispatch::Answer;
using kelvo::standin::Fault;
using kelvo::standin::Json;
using kelvo::standin::StoredDocument;
using kelvo_client::support::log::Level;
using site_testing::replying;
using testing::AppHarness;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kEmail;
using testing::quoted;

// The harness has a folder but no sign-in, so the missing sign-in alone explains the five equal
// refusals. A command that checked later would show up as a recorded request or an Info line.
TEST(SiteReads, SignedOutEveryCommandAnswersNotAuthenticatedAndSendsNothing) {
  AppHarness app({.with_folder = true});
  // Each argument object is complete and well typed. A missing or mistyped key is refused with an
  // "invalid args" text, which would hide the sign-in check under test.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"get_components", "{}"},
      {"get_component", R"({"path":"a.html"})"},
      {"get_plimb_config", "{}"},
      {"reverse_map_html", R"({"outputPath":"index.html","html":"<p></p>"})"},
      {"write_source_file", R"({"path":"a.md","content":"x"})"},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(app.invoke(name, args), Answer::failure("Not authenticated"));
  }
  // Nothing clears the recorder between the calls, so this one check after the loop covers all
  // five commands.
  EXPECT_THAT(app.service().requests(), IsEmpty());
  EXPECT_THAT(app.messages(Level::Info), IsEmpty());
}

// ---- components -------------------------------------------------------------------------

TEST(Components, TheListKeepsTheServicesOrderAndValues) {
  // `files` replaces the payload of the reply when it is set. `want` is the exact JSON text of the
  // answer and `count` is the number the closing log line must show.
  struct Case {
    std::string name;
    std::optional<Json> files;  // none: the stand-in's own list
    std::string want;
    std::size_t count;
  };
  // The first case stores header before footer and gets footer first, with sizes 3 and 5 from the
  // byte lengths of "<f>" and "<hr/>". The second answers z before a, which proves that the
  // command does not sort, and passes -4 and -1 through unchanged. An entry without `modifiedAt`
  // comes out as `modified_at` null. An empty list is a success that logs 0.
  const std::vector<Case> cases = {
      {"stand-in list", std::nullopt,
       R"([{"path":"footer.html","size":3,"modified_at":null},{"path":"header.html","size":5,"modified_at":1700000001}])",
       2},
      {"unsorted, negative size",
       Json::array({Json{{"path", "z"}, {"size", -4}, {"modifiedAt", -1}}, Json{{"path", "a"}, {"size", 0}}}),
       R"([{"path":"z","size":-4,"modified_at":-1},{"path":"a","size":0,"modified_at":null}])", 2},
      {"empty", Json::array(), "[]", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case starts with empty logs and requests, so the exact counts below
    // need no clearing.
    AppHarness app({.signed_in = true});
    app.service().set_components(kEmail, {{"header.html", StoredDocument{"<hr/>", 1700000001}},
                                          {"footer.html", StoredDocument{"<f>", std::nullopt}}});
    // The injected reply takes the place of the service's own list, but the request is still
    // recorded, so the single-request check below holds for the injected cases too.
    if (c.files) app.service().inject_fault("GET", "/api/sync/components", replying(Json{{"files", *c.files}}));
    EXPECT_EQ(app.invoke("get_components"), Answer::success(c.want));
    EXPECT_EQ(app.service().requests("GET", "/api/sync/components").size(), 1u);
    EXPECT_THAT(app.messages(Level::Info),
                ElementsAre("Fetching components list", fmt::format("Fetched {} components", c.count)));
  }
}

// The path travels as one query value, so the slash inside it has to be escaped as well. The
// command must still log and look up the path in its plain form.
TEST(Components, OneComponentIsAskedByItsEncodedPath) {
  struct Case {
    std::string name;
    std::string path;
    std::string query;
  };
  // A space becomes %20 and not a plus sign, and é is escaped as its two UTF-8 bytes, C3 and A9.
  // The marks - _ . ~ stay as they are. An empty path is still sent, as "path=" with no value.
  const std::vector<Case> cases = {
      {"slash and space", "pages/home page.html", "path=pages%2Fhome%20page.html"},
      {"unreserved only", "header-1_x.~html", "path=header-1_x.~html"},
      {"non-ASCII", "caf\u00e9.html", "path=caf%C3%A9.html"},
      {"empty", "", "path="},
  };
  AppHarness app({.signed_in = true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The document is stored under the plain path, so the lookup succeeds only if the encoded
    // query decodes back to exactly that text.
    app.service().set_components(kEmail, {{c.path, StoredDocument{"<b>\u00e9</b>", std::nullopt}}});
    // One harness serves all four cases. Without clearing the requests and logs here, the second
    // case would already see two requests and four log lines.
    app.service().clear_requests();
    app.logs().clear();
    // The content is 3 bytes for the opening tag, 2 for é and 4 for the closing tag. That makes
    // the 9 in the log line, although the text has 8 characters.
    EXPECT_EQ(app.invoke("get_component", Json{{"path", c.path}}.dump()),
              Answer::success(quoted(std::string_view("<b>\u00e9</b>"))));
    auto sent = app.service().requests("GET", "/api/sync/component");
    // A fatal check, because the next line indexes the first request and must not run on an empty
    // list.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, c.query);
    // Bytes, not characters.
    EXPECT_THAT(app.messages(Level::Info),
                ElementsAre("Fetching component: " + c.path, "Fetched component: " + c.path + " (9 bytes)"));
  }
}

// The failure text carries the status line and then the service's whole JSON body, unchanged.
// Callers that show or match this text therefore depend on both parts.
TEST(Components, AMissingComponentOrIndexIsAServerError) {
  AppHarness app({.signed_in = true});
  EXPECT_EQ(app.invoke("get_component", R"({"path":"none.html"})"),
            Answer::failure(R"(Server error: Request failed: 404 Not Found - )"
                            R"({"success":false,"data":null,"error":"Component not found"})"));
  EXPECT_EQ(app.invoke("get_plimb_config"),
            Answer::failure(R"(Server error: Request failed: 404 Not Found - )"
                            R"({"success":false,"data":null,"error":"No plimb config"})"));
  // Both calls log their start line and neither logs a "Fetched" line, since that one is written
  // only once the content has arrived.
  EXPECT_THAT(app.messages(Level::Info), ElementsAre("Fetching component: none.html", "Fetching component index"));
}

TEST(Components, AReplyWithoutContentIsAServerError) {
  AppHarness app({.signed_in = true});
  // The reply is a 200 with a success envelope whose data is an empty object. The failure
  // therefore comes from decoding the payload and not from the status. Only the start of the
  // message is compared, which leaves the decoder's detail free to change.
  app.service().inject_fault("GET", "/api/sync/plimb-config", replying(Json::object()));
  Answer answer = app.invoke("get_plimb_config");
  EXPECT_FALSE(answer.ok);
  EXPECT_THAT(answer.text, ::testing::StartsWith("Server error: error decoding response body"));
}

// The index happens to be JSON, yet it is answered as one JSON string and not as a nested object.
// Spacing and the final newline must survive, so the command may not parse and rewrite it. The
// text is 12 bytes long because é counts as two and the newline as one.
TEST(Components, TheIndexIsAnsweredAsText) {
  AppHarness app({.signed_in = true});
  app.service().set_plimb_config(kEmail, "{\"a\": \"\u00e9\"}\n");
  EXPECT_EQ(app.invoke("get_plimb_config"), Answer::success(quoted(std::string_view("{\"a\": \"\u00e9\"}\n"))));
  EXPECT_EQ(app.service().requests("GET", "/api/sync/plimb-config").at(0).query, "");
  EXPECT_THAT(app.messages(Level::Info), ElementsAre("Fetching component index", "Fetched component index (12 bytes)"));
}

// ---- reverse map --------------------------------------------------------------------------

TEST(ReverseMapHtml, SendsBothTextsAndAnswersTheServicesEntriesInOrder) {
  // The arguments arrive with `html` first while the expected body starts with `outputPath`, so
  // the order of the body's fields is fixed by the command and not taken over from the caller.
  AppHarness app({.signed_in = true});
  // b.md stands before a.md to show that entries are not sorted, and a.md has empty content to
  // show that such an entry is kept.
  app.service().set_reverse_map_reply(
      kEmail, Json{{"sourceUpdates", Json::array({Json{{"path", "b.md"}, {"content", "# B\n"}, {"originalHash", "h2"}},
                                                  Json{{"path", "a.md"}, {"content", ""}, {"originalHash", "h1"}}})},
                   {"unmappedChanges",
                    Json::array({Json{{"selector", "div > p"}, {"suggestedAction", "edit"}, {"html", "<p>x</p>"}}})}});
  EXPECT_EQ(
      app.invoke("reverse_map_html", R"({"html":"<p>é</p>","outputPath":"docs/index.html"})"),
      Answer::success(R"({"sourceUpdates":[{"path":"b.md","content":"# B\n","originalHash":"h2"},)"
                      R"({"path":"a.md","content":"","originalHash":"h1"}],)"
                      R"("unmappedChanges":[{"selector":"div > p","suggestedAction":"edit","html":"<p>x</p>"}]})"));
  auto sent = app.service().requests("POST", "/api/sync/reverse-map");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"outputPath":"docs/index.html","html":"<p>é</p>"})");
  EXPECT_THAT(app.messages(Level::Info),
              ElementsAre("Reverse mapping HTML: docs/index.html", "Reverse mapped 2 source updates"));
}

// With no reply prepared, the service has nothing to map. Both keys must still be written as empty
// arrays, not dropped or set to null. Empty HTML is valid input and is sent like any other.
TEST(ReverseMapHtml, AnEmptyReplyWritesBothEmptyLists) {
  AppHarness app({.signed_in = true});
  EXPECT_EQ(app.invoke("reverse_map_html", R"({"outputPath":"index.html","html":""})"),
            Answer::success(R"({"sourceUpdates":[],"unmappedChanges":[]})"));
  EXPECT_THAT(app.messages(Level::Info),
              ElementsAre("Reverse mapping HTML: index.html", "Reverse mapped 0 source updates"));
}

TEST(ReverseMapHtml, AFailedRequestLogsOnlyTheStartLine) {
  AppHarness app({.signed_in = true});
  // This fault is reported as "API error" with the service's message alone, unlike a failed
  // status, which yields "Request failed" with the code and body.
  app.service().inject_fault("POST", "/api/sync/reverse-map", Fault::unsuccessful("mapping failed"));
  EXPECT_EQ(app.invoke("reverse_map_html", R"({"outputPath":"index.html","html":""})"),
            Answer::failure("Server error: API error: mapping failed"));
  EXPECT_THAT(app.messages(Level::Info), ElementsAre("Reverse mapping HTML: index.html"));
}

// ---- write_source_file ----------------------------------------------------------------------

TEST(WriteSourceFile, TheHashIsSentOnlyWhenGiven) {
  // The hash of the text "old", which every case stores for a.md. It is the value the service
  // accepts as current in the third case.
  const std::string current_hash = kelvo::standin::sha256_hex("old");
  // `args` is what the caller passes and `body` the exact bytes the service must receive. They
  // differ just where a null hash is dropped.
  struct Case {
    std::string name;
    std::string args;
    std::string body;
    Answer want;
  };
  // An absent hash and a null one both give a body without `expectedHash`, so the write is
  // unconditional. An empty string is kept and sent, so code that treated empty as absent would
  // break the fourth case. The stale hash "abc" reaches the service, which refuses it with 409.
  const std::vector<Case> cases = {
      {"no hash", R"({"path":"a.md","content":"new"})", R"({"path":"a.md","content":"new"})", Answer::success("null")},
      {"null hash", R"({"path":"a.md","content":"new","expectedHash":null})", R"({"path":"a.md","content":"new"})",
       Answer::success("null")},
      {"current hash", R"({"path":"a.md","content":"new","expectedHash":")" + current_hash + "\"}",
       R"({"path":"a.md","content":"new","expectedHash":")" + current_hash + "\"}", Answer::success("null")},
      // The empty text is a hash like any other: here it names a file the service lacks.
      {"empty hash for a new file", R"({"path":"n.md","content":"new","expectedHash":""})",
       R"({"path":"n.md","content":"new","expectedHash":""})", Answer::success("null")},
      {"stale hash", R"({"path":"a.md","content":"new","expectedHash":"abc"})",
       R"({"path":"a.md","content":"new","expectedHash":"abc"})",
       Answer::failure(R"(Server error: Request failed: 409 Conflict - )"
                       R"({"success":false,"data":null,"error":"Hash mismatch: the file changed on the server"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness app({.signed_in = true});
    app.service().set_sources(kEmail, {{"a.md", "old"}});
    EXPECT_EQ(app.invoke("write_source_file", c.args), c.want);
    auto sent = app.service().requests("POST", "/api/sync/write-source");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, c.body);
    // The path is read back from the arguments because one case writes n.md instead of a.md, and
    // both the stored text and the log lines depend on it.
    const std::string path = Json::parse(c.args)["path"];
    if (c.want.ok) {
      EXPECT_EQ(app.service().sources(kEmail).at(path), "new");
      EXPECT_THAT(app.messages(Level::Info), ElementsAre("Writing source file: " + path, "Wrote source file: " + path));
    } else {
      // A refused write leaves the start line alone, so a "Wrote" line in the log can be taken as
      // proof that the service accepted the request.
      EXPECT_THAT(app.messages(Level::Info), ElementsAre("Writing source file: " + path));
    }
  }
}

// The reply is a success whose `written` flag is false. The command answers null all the same, so
// a caller cannot tell from the answer whether the file was changed.
TEST(WriteSourceFile, AReplyThatWroteNothingIsStillSuccess) {
  AppHarness app({.signed_in = true});
  app.service().inject_fault("POST", "/api/sync/write-source",
                             replying(Json{{"path", "a.md"}, {"written", false}, {"size", 0}}));
  EXPECT_EQ(app.invoke("write_source_file", R"({"path":"a.md","content":"x"})"), Answer::success("null"));
}

// A null hash is accepted but a number is not. The refusal names the argument and the command, and
// although the user is signed in no request goes out.
TEST(WriteSourceFile, AHashThatIsNotTextIsRefusedBeforeTheCommandRuns) {
  AppHarness app({.signed_in = true});
  EXPECT_EQ(app.invoke("write_source_file", R"({"path":"a.md","content":"x","expectedHash":5})"),
            Answer::failure("invalid args `expectedHash` for command `write_source_file`: "
                            "invalid type: integer `5`, expected a string"));
  EXPECT_THAT(app.service().requests(), IsEmpty());
}

}  // namespace
}  // namespace app_lib::commands
