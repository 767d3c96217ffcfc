// Accounts and tokens: what a real service would do that a naive fake would not.
#include <gmock/gmock.h>

#include <atomic>
#include <sstream>

#include "service_fixture.h"

namespace kelvo::standin::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Thirteen characters, so it passes the eight-character minimum that the weak_password case below
// runs into.
constexpr const char* kPassword = "correct horse";

Json credentials(const std::string& email, const std::string& password) {
  return Json{{"email", email}, {"password", password}};
}

// The request spells the key refreshToken, while the default replies spell it refresh_token.
Json refresh_body(const std::string& token) { return Json{{"refreshToken", token}}; }

// The clock is static because the base class is constructed with the lambda before any non-static
// member of this class would exist; it also lets the lambda work without a capture. The tests in
// one process share it and only move it forward, so they have to reckon from its current value and
// not from the starting number.
class StandinTokens : public ServiceTest {
 protected:
  // The stand-in's clock, moved by hand.
  static inline std::atomic<std::uint64_t> clock_{1'700'000'000};
  // The lifetime of 600 seconds is the number that the 599, 600 and 601 steps in the tests are
  // measured against.
  StandinTokens() : ServiceTest(Options{.access_token_lifetime = 600, .now = [] { return clock_.load(); }}) {}
};

// Follows one chain of refresh tokens: the first is exchanged for a second, then both are
// presented again.
TEST_F(StandinTokens, RefreshRotatesBothTokensAndRefusesTheOldRefreshToken) {
  IssuedTokens first = service_.create_account(kEmail, kPassword);

  // The refresh call carries no bearer; the token in the body alone identifies the session.
  Answer refreshed = call("POST", "/api/auth/refresh", refresh_body(first.refresh_token));
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  Json data = refreshed.json()["data"];
  std::string second_refresh = data["refresh_token"];
  EXPECT_NE(data["access_token"], first.access_token);
  EXPECT_NE(second_refresh, first.refresh_token);
  EXPECT_EQ(data["expires_in"], 600);
  EXPECT_EQ(data["user_id"], first.user_id);

  // The used token is tried before its successor on purpose: the 200 that follows also shows that
  // a refused replay does not end the new session.
  EXPECT_EQ(call("POST", "/api/auth/refresh", refresh_body(first.refresh_token)).status, 401)
      << "a used refresh token must not work twice";
  EXPECT_EQ(call("POST", "/api/auth/refresh", refresh_body(second_refresh)).status, 200);
}

TEST_F(StandinTokens, SignOutEndsTheRefreshTokenEvenWithAnExpiredAccessToken) {
  IssuedTokens tokens = service_.create_account(kEmail, kPassword);
  // One second past the 600-second lifetime. The assertion below confirms that the access token
  // really has expired, since otherwise the test would only repeat an ordinary sign-out.
  clock_ += 601;
  ASSERT_FALSE(service_.access_token_valid(tokens.access_token));

  // Sign-out still accepts the expired access token and uses it to find the session, which the
  // refused refresh below proves.
  EXPECT_EQ(call("POST", "/api/auth/logout", std::nullopt, tokens.access_token).status, 200);

  EXPECT_EQ(call("POST", "/api/auth/refresh", refresh_body(tokens.refresh_token)).status, 401);
}

TEST_F(StandinTokens, SignOutEndsTheAccessTokenButNotOtherSessions) {
  IssuedTokens first = service_.create_account(kEmail, kPassword);
  // A second session for the same account. It must survive the first one's sign-out, which shows
  // that tokens are ended by session and not by account.
  IssuedTokens second = service_.issue_tokens(kEmail);

  EXPECT_EQ(call("POST", "/api/auth/logout", std::nullopt, first.access_token).status, 200);

  EXPECT_EQ(call("GET", "/api/sync/subdomain", std::nullopt, first.access_token).status, 401);
  EXPECT_EQ(call("GET", "/api/sync/subdomain", std::nullopt, second.access_token).status, 200);
  EXPECT_TRUE(service_.refresh_token_valid(second.refresh_token));
}

// Pins the exact boundary: a token issued at time T is accepted at T + 599 and refused at T + 600,
// so it is valid only while the clock is below expires_at.
TEST_F(StandinTokens, AccessTokenLifetimeFollowsTheClock) {
  IssuedTokens tokens = service_.create_account(kEmail, kPassword);
  EXPECT_EQ(tokens.expires_at, clock_.load() + 600);

  clock_ += 599;
  EXPECT_EQ(call("GET", "/api/sync/subdomain", std::nullopt, tokens.access_token).status, 200);
  clock_ += 1;
  EXPECT_EQ(call("GET", "/api/sync/subdomain", std::nullopt, tokens.access_token).status, 401);
}

// An expired refresh token answers 410, unlike the 401 that a used or signed-out one gets, so a
// client can tell the cases apart.
TEST_F(StandinTokens, ExpiredRefreshTokenAnswersGone) {
  IssuedTokens tokens = service_.create_account(kEmail, kPassword);
  service_.expire_refresh_tokens(kEmail);
  EXPECT_EQ(call("POST", "/api/auth/refresh", refresh_body(tokens.refresh_token)).status, 410);
}

TEST_F(StandinTokens, ExpiringAccessTokensLeavesRefreshWorking) {
  IssuedTokens tokens = service_.create_account(kEmail, kPassword);
  // The access tokens are expired by a direct call and the clock stays put, so the refresh token's
  // own age plays no part in the result.
  service_.expire_access_tokens(kEmail);
  EXPECT_EQ(call("GET", "/api/sync/manifest", std::nullopt, tokens.access_token).status, 401);

  Answer refreshed = call("POST", "/api/auth/refresh", refresh_body(tokens.refresh_token));
  ASSERT_EQ(refreshed.status, 200);
  // The refreshed token has to pass the same request that just refused the old one, so the 401
  // came from the token and not from the path.
  std::string fresh = refreshed.json()["data"]["access_token"];
  EXPECT_EQ(call("GET", "/api/sync/manifest", std::nullopt, fresh).status, 200);
}

// Uses the fixture's default options, which is why the sign-in checks expect a lifetime of 900 and
// not the 600 set for StandinTokens.
class StandinAccounts : public ServiceTest {};

TEST_F(StandinAccounts, SignUpAndSignInAnswers) {
  // The account must exist before the loop: email_taken, sign_in and wrong_password all depend on
  // it.
  service_.create_account("taken@example.test", kPassword);
  struct Case {
    const char* name;
    const char* path;
    Json body;
    int status;
    Json reply;  // null: an envelope with tokens is expected
  };
  // The two paths refuse in different shapes: sign-up gives an error code with a message, sign-in
  // gives the success/data/error envelope. A wrong password and an unknown email get identical
  // replies, so the answer does not reveal whether an account exists. The cases share one service,
  // so a case that creates an account affects those after it.
  const Case cases[] = {
      {"sign_up", "/api/auth/signup", credentials(kEmail, kPassword), 201, nullptr},
      {"weak_password", "/api/auth/signup", credentials("new@example.test", "short"), 400,
       Json{{"error", "weak_password"}, {"message", "Password must be at least 8 characters"}}},
      {"email_taken", "/api/auth/signup", credentials("taken@example.test", kPassword), 409,
       Json{{"error", "email_exists"}, {"message", "An account with this email already exists"}}},
      {"sign_in", "/api/auth/login", credentials("taken@example.test", kPassword), 200, nullptr},
      {"wrong_password", "/api/auth/login", credentials("taken@example.test", "nope nope"), 401,
       Json{{"success", false}, {"data", nullptr}, {"error", "Invalid credentials"}}},
      {"unknown_email", "/api/auth/login", credentials("who@example.test", kPassword), 401,
       Json{{"success", false}, {"data", nullptr}, {"error", "Invalid credentials"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = call("POST", c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // A refusal is compared whole. A success holds fresh tokens that cannot be known beforehand,
    // so only the types and the fixed lifetime are checked.
    if (!c.reply.is_null()) {
      EXPECT_EQ(answer.json(), c.reply);
      continue;
    }
    Json data = answer.json()["data"];
    EXPECT_EQ(answer.json()["success"], true);
    EXPECT_TRUE(data["access_token"].is_string());
    EXPECT_TRUE(data["refresh_token"].is_string());
    EXPECT_EQ(data["expires_in"], 900);
    EXPECT_TRUE(data["user_id"].is_string());
  }
}

TEST_F(StandinAccounts, TokenKeysCanBeCamelCaseOrLeftOut) {
  service_.create_account(kEmail, kPassword);
  service_.use_camel_case_token_keys(true);
  service_.omit_expires_in(true);
  Json data = call("POST", "/api/auth/login", credentials(kEmail, kPassword)).json()["data"];
  // Collecting the full key list, instead of looking up each name, also proves that no snake_case
  // duplicate and no expiry key is left in the reply.
  std::vector<std::string> keys;
  for (const auto& [key, _] : data.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"accessToken", "refreshToken", "userId"}));
}

TEST_F(StandinAccounts, BearerIsRequiredAndChecked) {
  service_.create_account(kEmail, kPassword);
  struct Case {
    const char* name;
    std::optional<std::string> token;
  };
  // A missing bearer and an unknown one must be refused with the same status and body.
  const Case cases[] = {{"missing", std::nullopt}, {"unknown", "at_not_a_token"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = call("GET", "/api/sync/project-structure", std::nullopt, c.token);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.json(), (Json{{"success", false}, {"data", nullptr}, {"error", "Unauthorized"}}));
  }
}

TEST_F(StandinAccounts, JsonBodyNeedsItsContentType) {
  service_.create_account(kEmail, kPassword);
  // The body is valid JSON with the right credentials, so the content type is the only possible
  // reason for the refusal.
  Answer answer = send("POST", "/api/auth/login", {}, credentials(kEmail, kPassword).dump(), "text/plain");
  EXPECT_EQ(answer.status, 415);
  EXPECT_EQ(answer.body, error_body("Content-Type must be application/json"));
}

TEST_F(StandinAccounts, StatusIsBareWhenSignedOutAndWrappedWhenSignedIn) {
  IssuedTokens tokens = service_.create_account(kEmail, kPassword);
  service_.set_subdomain(kEmail, "ada");

  // Signed out, the fields stand at the top level with nulls for the user; signed in, the same
  // three fields move under data. A client has to handle both shapes.
  EXPECT_EQ(call("GET", "/api/status").json(),
            (Json{{"user_id", nullptr}, {"connected", true}, {"subdomain", nullptr}}));
  EXPECT_EQ(
      call("GET", "/api/status", std::nullopt, tokens.access_token).json(),
      (Json{{"success", true}, {"data", {{"user_id", tokens.user_id}, {"connected", true}, {"subdomain", "ada"}}}}));
}

TEST_F(StandinAccounts, ClaimedSubdomainIsRefusedToAnotherAccount) {
  IssuedTokens ada = service_.create_account(kEmail, kPassword);
  IssuedTokens bob = service_.create_account("bob@example.test", kPassword);

  // The name is trimmed and lowercased before it is stored: " Ada-Site " becomes "ada-site". The
  // second account then asks for the normalized form, so the 409 shows that the comparison uses
  // the stored name.
  Answer claimed = call("POST", "/api/sync/claim-subdomain", Json{{"subdomain", " Ada-Site "}}, ada.access_token);
  EXPECT_EQ(claimed.json()["data"], (Json{{"subdomain", "ada-site"}, {"url", "https://ada-site.kelvo.test"}}));
  EXPECT_EQ(call("POST", "/api/sync/claim-subdomain", Json{{"subdomain", "ada-site"}}, bob.access_token).status, 409);
  EXPECT_EQ(service_.subdomain(kEmail), "ada-site");
  // The refused claim must leave the second account without a subdomain.
  EXPECT_EQ(service_.subdomain("bob@example.test"), std::nullopt);
}

TEST_F(StandinAccounts, JournalKeepsTheBearerButNeverPrintsIt) {
  IssuedTokens tokens = service_.create_account(kEmail, kPassword);
  call("GET", "/api/sync/subdomain", std::nullopt, tokens.access_token);

  auto recorded = service_.requests("GET", "/api/sync/subdomain");
  // This has to be a fatal assertion, because the lines below index the first record.
  ASSERT_EQ(recorded.size(), 1u);
  // The raw header stays readable through header(), so tests can check which token was sent; only
  // the printed form hides it, which keeps tokens out of test output.
  EXPECT_EQ(recorded[0].header("authorization"), "Bearer " + tokens.access_token);
  std::ostringstream printed;
  printed << recorded[0];
  EXPECT_THAT(printed.str(), HasSubstr("Authorization: <redacted>"));
  EXPECT_THAT(printed.str(), Not(HasSubstr(tokens.access_token)));
}

}  // namespace
}  // namespace kelvo::standin::testing
