// Project structure versions, build records and source writes: the stand-in's state rules.
#include <gmock/gmock.h>

#include "service_fixture.h"

namespace kelvo::standin::testing {
namespace {

// Only the instructions text varies between calls, so a test that compares whole documents can
// tell which push was stored.
Json document(const std::string& instructions) {
  return Json{{"version", 1},
              {"globalInstructions", instructions},
              {"folders", Json::object()},
              {"files", Json::object()},
              {"ignorePatterns", Json::array()}};
}

// The base class is built first, so service_ already exists when the constructor creates the
// account. GoogleTest builds a new fixture for each test, which gives each one its own token.
class StandinStructure : public ServiceTest {
 protected:
  StandinStructure() : token_(service_.create_account(kEmail, "password1").access_token) {}

  // Sends the version the caller believes is current as baseVersion and returns the raw answer, so
  // that conflicts can be inspected as well as successes.
  Answer put(const Json& structure, std::int64_t base) {
    return call("PUT", "/api/sync/project-structure", Json{{"structure", structure}, {"baseVersion", base}}, token_);
  }

  std::string token_;
};

TEST_F(StandinStructure, NewAccountHoldsVersionZeroWithAnEmptyDocument) {
  Json data = call("GET", "/api/sync/project-structure", std::nullopt, token_).json()["data"];
  EXPECT_EQ(data["version"], 0);
  // The comparison is exact: an extra key such as the globalInstructions that document() adds
  // would fail it.
  EXPECT_EQ(
      data["structure"],
      (Json{
          {"version", 1}, {"folders", Json::object()}, {"files", Json::object()}, {"ignorePatterns", Json::array()}}));
  EXPECT_TRUE(data["updatedAt"].is_number_integer());
}

TEST_F(StandinStructure, UpdateOnAStaleBaseIsAConflict) {
  struct Step {
    const char* name;
    std::int64_t base;
    int status;
    std::int64_t version_after;
  };
  // The steps share one account and depend on their order. Base 0 matches version 0 and moves it
  // to 1, the repeated 0 is then refused, base 1 moves it to 2, and 5 is refused although it is
  // ahead.
  const Step steps[] = {
      {"first_push", 0, 200, 1},
      {"stale_first_push", 0, 409, 1},
      {"on_current", 1, 200, 2},
      {"from_the_future", 5, 409, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Answer answer = put(document(step.name), step.base);
    EXPECT_EQ(answer.status, step.status) << answer.body;
    EXPECT_EQ(service_.project_structure_version(kEmail), step.version_after);
    if (step.status == 200) {
      EXPECT_EQ(answer.json()["data"]["version"], step.version_after);
      EXPECT_EQ(answer.json()["data"]["structure"], document(step.name));
    }
  }
  EXPECT_EQ(put(document("x"), 0).json()["error"], "Version conflict: base version 0, current version 2");
  // The last accepted push was "on_current", so neither "from_the_future" nor "x" may have
  // replaced the stored document.
  EXPECT_EQ(service_.project_structure(kEmail), document("on_current"));
}

TEST_F(StandinStructure, BuildIsRecordedOnlyForTheSignedInUser) {
  std::string user = *service_.user_id(kEmail);
  Json context{{"user_id", user}, {"root", {{"path", "/"}, {"files", {"index.md"}}, {"children", Json::object()}}}};

  Answer accepted = call("POST", "/api/sync/build", context, token_);
  EXPECT_EQ(accepted.json(), (Json{{"success", true}, {"data", {{"job_id", "job_1"}}}}));
  // Only user_id differs from the accepted context, so the 400 can be put down to that field.
  Json foreign = context;
  foreign["user_id"] = "usr_someone_else";
  EXPECT_EQ(call("POST", "/api/sync/build", foreign, token_).status, 400);

  EXPECT_EQ(service_.build_requests(kEmail), std::vector<Json>{context});
}

TEST_F(StandinStructure, WriteSourceChecksTheExpectedHash) {
  service_.set_sources(kEmail, {{"/pages/a.md", "old"}});
  struct Case {
    const char* name;
    std::optional<std::string> expected;
    int status;
    const char* content_after;
  };
  // Order matters: the stale hash must be tried while the file still holds "old", and the second
  // case relies on that refusal having left it unchanged.
  const Case cases[] = {
      {"stale_hash", sha256_hex("older"), 409, "old"},
      {"current_hash", sha256_hex("old"), 200, "new"},
      {"no_hash", std::nullopt, 200, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json body{{"path", "/pages/a.md"}, {"content", "new"}};
    // Without a hash the key is left out of the body, not sent as null.
    if (c.expected) body["expectedHash"] = *c.expected;
    Answer answer = call("POST", "/api/sync/write-source", body, token_);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(service_.sources(kEmail)["/pages/a.md"], c.content_after);
  }
}

}  // namespace
}  // namespace kelvo::standin::testing
