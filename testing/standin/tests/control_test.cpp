// The program's control channel: each command does what the member it stands for does, and a
// mistake in a command is an answer, never an abort of the service.
#include <gmock/gmock.h>

#include <chrono>
#include <future>

#include "service_fixture.h"
#include "standin/control.h"

namespace kelvo::standin::testing {
namespace {

// Sends command lines to control_reply and compares the JSON answer as text, then confirms through
// HTTP requests or direct member calls that the command took effect. Commands, member calls and
// requests all act on the one service_ of the test, so state set in one way is seen in the others.
// The constructor signs up the account, and its access token authorises the requests.
class StandinControl : public ServiceTest {
 protected:
  StandinControl() : token_(service_.create_account(kEmail, "password1").access_token) {}

  std::string control(std::string_view line) { return control_reply(service_, line); }

  std::string token_;
};

TEST_F(StandinControl, ReadsTheAccountsState) {
  service_.put_file(kEmail, "index.md", "# Hi\n");
  service_.set_subdomain(kEmail, "ada");
  service_.set_html_pages(kEmail, {{"index.html", {"<h1>Hi</h1>", 5}}});
  struct Case {
    const char* line;
    std::string reply;
  };
  // An unset value or a missing file is a successful reply with null, while an unknown account is
  // an error. "files" without its account is reported as an unknown command, and a count that is
  // not a number quotes the whole line back.
  const Case cases[] = {
      {"files ada@example.test",
       R"({"ok":true,"value":{"index.md":{"sha256":")" + sha256_hex("# Hi\n") + R"(","size":5}}})"},
      {"file ada@example.test index.md", R"({"ok":true,"value":"# Hi\n"})"},
      {"file ada@example.test missing.md", R"({"ok":true,"value":null})"},
      {"html-pages ada@example.test", R"({"ok":true,"value":{"index.html":"<h1>Hi</h1>"}})"},
      {"subdomain ada@example.test", R"({"ok":true,"value":"ada"})"},
      {"custom-domain ada@example.test", R"({"ok":true,"value":null})"},
      {"publish-count ada@example.test", R"({"ok":true,"value":0})"},
      {"files nobody@example.test", R"({"ok":false,"error":"no account nobody@example.test"})"},
      {"", R"({"ok":false,"error":"empty command"})"},
      {"files", R"({"ok":false,"error":"unknown command: files"})"},
      {"fault GET /api/status many", R"({"ok":false,"error":"bad number in: fault GET /api/status many"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(control(c.line), c.reply);
  }
}

TEST_F(StandinControl, ExpiredSessionRefusesBothTokens) {
  auto tokens = service_.issue_tokens(kEmail);
  EXPECT_EQ(control("expire-session ada@example.test"), R"({"ok":true,"value":null})");
  EXPECT_FALSE(service_.access_token_valid(tokens.access_token));
  EXPECT_EQ(call("POST", "/api/auth/refresh", Json{{"refreshToken", tokens.refresh_token}}).status, 410);
}

TEST_F(StandinControl, FaultsHitTheNextRequestsOnlyAndAreJournalled) {
  // The trailing 2 is the number of requests to hit, so the third GET below is answered normally.
  EXPECT_EQ(control("fault GET /api/sync/subdomain 503 2"), R"({"ok":true,"value":null})");
  EXPECT_EQ(call("GET", "/api/sync/subdomain", std::nullopt, token_).status, 503);
  EXPECT_EQ(call("GET", "/api/sync/subdomain", std::nullopt, token_).status, 503);
  EXPECT_EQ(call("GET", "/api/sync/subdomain", std::nullopt, token_).status, 200);
  // Both faulted requests are listed beside the normal one, and the control commands themselves
  // leave no entry.
  EXPECT_EQ(control("requests GET /api/sync/subdomain"),
            R"({"ok":true,"value":["GET /api/sync/subdomain","GET /api/sync/subdomain","GET /api/sync/subdomain"]})");
  EXPECT_EQ(control("clear-requests"), R"({"ok":true,"value":null})");
  EXPECT_EQ(control("requests"), R"({"ok":true,"value":[]})");
}

TEST_F(StandinControl, AGateHoldsRequestsUntilItIsOpened) {
  EXPECT_EQ(control("gate GET /api/sync/subdomain held"), R"({"ok":true,"value":null})");
  EXPECT_EQ(control("gate GET /api/sync/subdomain held x"),
            R"({"ok":false,"error":"bad number in: gate GET /api/sync/subdomain held x"})");
  // The request needs a thread of its own, because call() blocks until the gate opens further
  // down.
  auto answer =
      std::async(std::launch::async, [this] { return call("GET", "/api/sync/subdomain", std::nullopt, token_); });
  // Waiting for the arrival gives the zero-second poll its meaning: before it, the answer could be
  // pending merely because the request was still on its way.
  ASSERT_TRUE(service_.wait_at_gate("held"));
  EXPECT_EQ(control("gate-arrivals held"), R"({"ok":true,"value":1})");
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(control("open-gate held"), R"({"ok":true,"value":null})");
  EXPECT_EQ(answer.get().status, 200);
}

}  // namespace
}  // namespace kelvo::standin::testing
