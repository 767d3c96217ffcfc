// The client spine against the stand-in: construction, tokens, refresh, the request path.
#include <barrier>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api_fixture.h"
#include "support/log.h"
#include "support/testing.h"

namespace kelvo_client::api::client::testing {
namespace {

using ::kelvo_client::support::testing::PrintTo;

using kelvo::standin::Fault;
using support::log::CaptureLogs;
using support::log::Level;
using support::testing::FailsWith;
using support::testing::HasFullMessage;
using support::testing::HasMessage;
using support::testing::IsOk;

// Log target the warning checks below filter by. It has to match the target the client logs under,
// or the captured lists come back empty and the exact comparisons fail.
constexpr std::string_view kTarget = "kelvo_client::api::client";

// ---- construction and copies -------------------------------------------------------------

TEST_F(ApiTest, WithoutCredentialsFileTheClientIsSignedOut) {
  ApiClient api = make_client();
  EXPECT_FALSE(api.is_authenticated());
  EXPECT_FALSE(fs::exists(credentials_path_));
}

// A file that cannot be parsed makes create return an error, unlike a missing file, which gives a
// signed-out client. The second read shows that the failed attempt neither removed nor rewrote the
// file.
TEST_F(ApiTest, UnreadableCredentialsFileFailsConstructionAndStaysUntouched) {
  fs::create_directories(credentials_path_.parent_path());
  // The stream is a temporary, so the file is closed at the end of this statement and create reads
  // it in its finished state. The folder has to exist first, since ofstream does not create
  // folders.
  std::ofstream(credentials_path_) << "";
  EXPECT_THAT(ApiClient::create(service_.base_url(), credentials_path_, {clock_}),
              HasFullMessage("Failed to parse credentials: EOF while parsing a value at line 1 column 0"));
  EXPECT_EQ(read_file(credentials_path_), "");
}

TEST_F(ApiTest, TrailingSlashesOfTheBaseAddressAreRemoved) {
  store_signed_in();
  // Two slashes, so removing just one would still leave base_url() different from the service's
  // address. The request then shows that url() joins base and path into exactly "/api/status".
  auto api = ApiClient::create(service_.base_url() + "//", credentials_path_, {clock_});
  ASSERT_THAT(api, IsOk());
  EXPECT_EQ(api->base_url(), service_.base_url());
  EXPECT_THAT(api->auth_request<StatusResponse>(Method::Get, api->url("/api/status")), IsOk());
  EXPECT_EQ(service_.requests("GET", "/api/status").size(), 1u);
}

TEST_F(ApiTest, CopiesShareTheAccountAndItsRefresh) {
  store_signed_in();
  ApiClient first = make_client();
  ApiClient copy = first;
  ASSERT_THAT(first.refresh_token(), IsOk());
  // The copy was taken before the refresh, so with tokens of its own it would still hand out the
  // old one. Getting the stored token with a refresh count of 1 shows that it saw the refresh made
  // through the other object.
  auto token = copy.get_access_token();
  ASSERT_THAT(token, IsOk());
  EXPECT_EQ(*token, stored()->tokens.access_token);
  EXPECT_TRUE(service_.access_token_valid(*token));
  EXPECT_EQ(refresh_count(), 1u);
}

// ---- access token and refresh --------------------------------------------------------------

TEST_F(ApiTest, SignedOutFailsWithoutAnyRequest) {
  ApiClient api = make_client();
  EXPECT_THAT(api.get_access_token(), HasFullMessage("Not authenticated"));
  EXPECT_THAT(api.refresh_token(), HasFullMessage("Not authenticated"));
  EXPECT_THAT(api.auth_request<StatusResponse>(Method::Get, api.url("/api/status")),
              HasFullMessage("Not authenticated"));
  // Counts requests to any path, so a refresh attempted without credentials would fail here too.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ApiTest, TokenWithoutExpiryIsNeverRefreshedAhead) {
  auth::StoredCredentials record = store_signed_in();
  // With no expiry there is nothing to compare the clock with, so even a year's advance must not
  // cause a refresh. The record is changed and saved before make_client so that the client starts
  // from it.
  record.tokens.access_token_expires_at.reset();
  ASSERT_THAT(record.save(credentials_path_), IsOk());
  ApiClient api = make_client();
  clock_->advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(api.get_access_token().value(), record.tokens.access_token);
  EXPECT_EQ(refresh_count(), 0u);
}

// Pins the inclusive edge of the refresh window: with 61 seconds left the stored token is returned
// as it is, with exactly 60 it is replaced first.
TEST_F(ApiTest, TokenIsRefreshedFromSixtySecondsBeforeExpiry) {
  struct Case {
    const char* name;
    std::int64_t seconds_left;
    bool refreshes;
  };
  for (const Case& c : {Case{"sixty_one_left", 61, false}, Case{"sixty_left", 60, true}, Case{"expired", -5, true}}) {
    SCOPED_TRACE(c.name);
    // Each case expects its own count of 0 or 1 and reads the refresh request at index 0, so
    // requests from the case before must be gone.
    service_.clear_requests();
    auth::StoredCredentials record = store_signed_in();
    // Moves the clock relative to the expiry: 60 left means expiry minus 60, and -5 lands five
    // seconds past it.
    clock_->set_unix_seconds(static_cast<std::int64_t>(*record.tokens.access_token_expires_at) - c.seconds_left);
    ApiClient api = make_client();
    auto token = api.get_access_token();
    ASSERT_THAT(token, IsOk());
    EXPECT_EQ(refresh_count(), c.refreshes ? 1u : 0u);
    // Compares two truth values: the token must be unchanged exactly when no refresh is expected.
    EXPECT_EQ(*token == record.tokens.access_token, !c.refreshes);
    auto now_stored = stored();
    // Holds in both outcomes: a refreshed token must already be in the file when get_access_token
    // returns, and the rest of the record, such as the email, must survive the rewrite.
    EXPECT_EQ(now_stored->tokens.access_token, *token);
    EXPECT_EQ(now_stored->email, record.email);
    if (c.refreshes) {
      EXPECT_EQ(now_stored->tokens.access_token_expires_at, static_cast<std::uint64_t>(clock_->unix_seconds()) + 900);
      EXPECT_EQ(service_.requests("POST", "/api/auth/refresh")[0].body,
                R"({"refreshToken":")" + record.tokens.refresh_token + R"("})");
    }
    clock_->set_unix_seconds(1'700'000'000);
  }
}

// The expiry is worked out as the client's clock plus the lifetime in the reply. In the case
// without that field the service grants 30 seconds but does not say so, so the client must store
// now + 900, not now + 30.
TEST_F(ApiTest, RefreshReplyShapes) {
  struct Case {
    const char* name;
    std::function<void(kelvo::standin::StandIn&)> setup;
    std::uint64_t lifetime;
    bool user_id_in_pair;
  };
  for (const Case& c : {
           Case{"snake_case", [](auto&) {}, 900, true},
           Case{"no_expires_in_defaults_to_900",
                [](auto& s) {
                  s.set_access_token_lifetime(30);
                  s.omit_expires_in(true);
                },
                900, true},
           Case{"camel_case_3600",
                [](auto& s) {
                  s.set_access_token_lifetime(3600);
                  s.use_camel_case_token_keys(true);
                },
                3600, true},
           Case{"no_user_id", [](auto& s) { s.omit_user_id(true); }, 900, false},
       }) {
    SCOPED_TRACE(c.name);
    auth::StoredCredentials record = store_signed_in();
    // Applied after the sign-in, so the changed settings shape the refresh reply and not the
    // record the case starts from.
    c.setup(service_);
    ApiClient api = make_client();
    ASSERT_THAT(api.refresh_token(), IsOk());
    auto now_stored = stored();
    EXPECT_EQ(now_stored->tokens.access_token_expires_at,
              static_cast<std::uint64_t>(clock_->unix_seconds()) + c.lifetime);
    // The user id exists twice, inside the token pair and on the record. The pair follows the
    // reply and may lose its id, while the record's id must not be overwritten by a reply without
    // one.
    EXPECT_EQ(now_stored->tokens.user_id.has_value(), c.user_id_in_pair);
    EXPECT_EQ(now_stored->user_id, record.user_id);  // the record's own id is kept
    // The cases share one service, so its settings are put back. If the lifetime field stayed
    // omitted, for instance, the 3600 case would end up with the default of 900.
    service_.set_access_token_lifetime(900);
    service_.omit_expires_in(false);
    service_.use_camel_case_token_keys(false);
    service_.omit_user_id(false);
  }
}

// The first token has 30 seconds left, inside the 60-second window, so get_access_token refreshes
// again. The second is just as short-lived but is returned anyway; checking it again before
// returning would loop without end.
TEST_F(ApiTest, RefreshThatIsShortLivedIsReturnedOnceThenRefreshedAgain) {
  store_signed_in();
  service_.set_access_token_lifetime(30);
  ApiClient api = make_client();
  ASSERT_THAT(api.refresh_token(), IsOk());
  auto once = api.get_access_token();
  ASSERT_THAT(once, IsOk());
  EXPECT_EQ(refresh_count(), 2u);  // the token of the first refresh expires within 60 s
}

// A refresh that fails without the refresh token being refused. server_kind is false where the
// error is a decoding error, for which no AuthErrorKind is checked.
struct RefreshFailureCase {
  const char* name;
  Fault fault;
  std::string want;
  bool server_kind;
};

class RefreshFailureTest : public ApiTest, public ::testing::WithParamInterface<RefreshFailureCase> {};

// These failures say nothing against the refresh token itself, so the client must stay signed in
// and leave the file byte for byte as it was, which lets a later refresh succeed.
TEST_P(RefreshFailureTest, KeepsTokensAndFile) {
  store_signed_in();
  std::string before = read_file(credentials_path_);
  ApiClient api = make_client();
  service_.inject_fault("POST", "/api/auth/refresh", GetParam().fault);
  auto result = api.refresh_token();
  EXPECT_THAT(result, HasMessage(GetParam().want));
  if (GetParam().server_kind) {
    EXPECT_THAT(result, FailsWith<auth::AuthErrorKind>());
    EXPECT_EQ(result.error().find<auth::AuthErrorKind>()->kind(), auth::AuthErrorKind::Kind::Server);
  }
  EXPECT_EQ(read_file(credentials_path_), before);
  EXPECT_TRUE(api.is_authenticated());
}

// Success needs more than a 2xx status: 201 is reported as a server error just like 500. A reply
// that reads as unsuccessful gives its own error text, or "Unknown error" when it has none.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefreshFailureTest,
    ::testing::Values(
        RefreshFailureCase{"created_201", Fault::with_status(201, "made"), "Server error: 201 Created: made", true},
        RefreshFailureCase{"server_500", Fault::with_status(500, "boom", "text/plain"),
                           "Server error: 500 Internal Server Error: boom", true},
        RefreshFailureCase{"unsuccessful", Fault::unsuccessful("nope"), "Server error: nope", true},
        RefreshFailureCase{"unsuccessful_no_error", Fault::unsuccessful(), "Server error: Unknown error", true},
        RefreshFailureCase{"malformed", Fault::malformed(), "error decoding response body", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct RejectedCase {
  const char* name;
  int status;  // 0: the service's own expiry of the refresh token (410)
  std::string warn;
};

class RefreshRejectedTest : public ApiTest, public ::testing::WithParamInterface<RejectedCase> {};

// The counterpart to KeepsTokensAndFile: 401, 403 and 410 mean the refresh token is refused for
// good, so the client drops its tokens, deletes the file and asks for a new login.
TEST_P(RefreshRejectedTest, DeletesTheCredentialsAndFailsFatally) {
  store_signed_in();
  ApiClient api = make_client();
  if (GetParam().status == 0) {
    service_.expire_refresh_tokens(kEmail);
  } else {
    service_.inject_fault("POST", "/api/auth/refresh", Fault::with_status(GetParam().status, "no"));
  }
  // Capture starts after the setup, because the checks below compare whole lists and an extra
  // message would fail them.
  CaptureLogs logs;
  auto result = api.refresh_token();
  EXPECT_THAT(result, FailsWith<auth::FatalAuthError>());
  EXPECT_THAT(result, HasFullMessage("Session expired. Please run `kelvo login` again."));
  EXPECT_FALSE(fs::exists(credentials_path_));
  EXPECT_FALSE(api.is_authenticated());
  EXPECT_EQ(logs.messages(Level::Warn, kTarget), std::vector<std::string>{GetParam().warn});
  // The deletion is logged under the auth target, not the client's, so it needs its own filter.
  EXPECT_EQ(logs.messages(Level::Info, "kelvo_client::auth"), std::vector<std::string>{"Deleted credentials"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefreshRejectedTest,
    ::testing::Values(RejectedCase{"unauthorized", 401,
                                   "Refresh token rejected (401 Unauthorized), clearing credentials"},
                      RejectedCase{"forbidden", 403, "Refresh token rejected (403 Forbidden), clearing credentials"},
                      RejectedCase{"gone", 0, "Refresh token expired, clearing credentials"}),
    [](const auto& info) { return std::string(info.param.name); });

// A rotated refresh token that cannot be saved (full disk) must not sign the user out at the
// next start: the pair stays in memory and is saved after the next successful request.
TEST_F(ApiTest, FailedSaveAfterRefreshKeepsNewTokensAndSavesThemLater) {
  auth::StoredCredentials record = store_signed_in();
  ApiClient api = make_client();
  support::log::CaptureLogs logs;
  // A folder where the file belongs makes the rename of the save fail.
  fs::remove(credentials_path_);
  fs::create_directory(credentials_path_);

  // The refresh still counts as a success although the save failed: the service has already
  // rotated the refresh token, so the one from the old file is of no more use.
  EXPECT_THAT(api.refresh_token(), IsOk());
  EXPECT_THAT(logs.messages(support::log::Level::Warn, kLogTarget),
              ::testing::ElementsAre("Failed to save the refreshed credentials: Is a directory (os error 21); "
                                     "keeping them in memory and saving again after the next request"));
  // Served from memory, as the path still holds a folder at this point. The token must be the new
  // one and be accepted by the service.
  auto token = api.get_access_token();
  ASSERT_THAT(token, IsOk());
  EXPECT_NE(*token, record.tokens.access_token);
  EXPECT_TRUE(service_.access_token_valid(*token));

  // The path has to be free before the next request, since the success of that request is what
  // sets off the second attempt to save.
  fs::remove(credentials_path_);
  ASSERT_THAT(api.get_project_structure(), IsOk());
  ASSERT_TRUE(stored().has_value());
  // Equality with the token read earlier shows that the pair held in memory was written, not one
  // from a further refresh.
  EXPECT_EQ(stored()->tokens.access_token, *token);
  EXPECT_TRUE(service_.refresh_token_valid(stored()->tokens.refresh_token));
}

// ---- the authenticated request path --------------------------------------------------------

TEST_F(ApiTest, RequestCarriesTheBearerTokenAndNoOtherHeader) {
  auth::StoredCredentials record = store_signed_in();
  ApiClient api = make_client();
  auto status = api.auth_request<StatusResponse>(Method::Get, api.url("/api/status"));
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ(status->user_id, record.user_id);
  EXPECT_TRUE(status->connected);
  auto sent = service_.requests("GET", "/api/status").at(0);
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + record.tokens.access_token);
  // HTTP libraries often add some of these by themselves. Content-Type is absent because this GET
  // has no body; requests with a JSON body do carry it.
  for (const char* absent : {"Content-Type", "Accept", "Expect", "User-Agent"}) {
    EXPECT_EQ(sent.header(absent), std::nullopt) << absent;
  }
}

// HTTP libraries may announce a large body with an Expect header and wait for the server's
// go-ahead, so the body is made 2 MiB to bring that out.
TEST_F(ApiTest, LargeJsonBodyIsSentWithoutExpectContinue) {
  store_signed_in();
  ApiClient api = make_client();
  SubdomainClaimRequest big{std::string(2 << 20, 'a')};
  (void)api.auth_request<SubdomainClaimResponse>(Method::Post, api.url("/api/sync/claim-subdomain"), big);
  auto sent = service_.requests("POST", "/api/sync/claim-subdomain").at(0);
  EXPECT_EQ(sent.header("Expect"), std::nullopt);
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  // The 16 extra bytes are the JSON around the value, {"subdomain":""}, giving 2097152 + 16 =
  // 2097168.
  EXPECT_EQ(sent.body.size(), (2u << 20) + 16);
}

// A 403 on the first attempt is about permission, not a stale token, so it is returned as an
// ordinary failure. Of the two, only 401 starts a refresh.
TEST_F(ApiTest, FirstForbiddenFailsWithoutRefresh) {
  store_signed_in();
  ApiClient api = make_client();
  service_.inject_fault("GET", "/api/status", Fault::with_status(403, "not yours", "text/plain"));
  EXPECT_THAT(api.auth_request<StatusResponse>(Method::Get, api.url("/api/status")),
              HasFullMessage("Request failed: 403 Forbidden - not yours"));
  EXPECT_EQ(refresh_count(), 0u);
}

TEST_F(ApiTest, FirstUnauthorizedRefreshesAndResendsWithTheNewToken) {
  store_signed_in();
  ApiClient api = make_client();
  // Only the service's view changes. By the client's clock the token is still good, so the client
  // sends it and learns of the expiry from the 401.
  service_.expire_access_tokens(kEmail);
  CaptureLogs logs;
  EXPECT_THAT(api.auth_request<StatusResponse>(Method::Get, api.url("/api/status")), IsOk());
  EXPECT_EQ(logs.messages(Level::Warn, kTarget), std::vector<std::string>{"Got 401, attempting token refresh"});
  auto sent = service_.requests("GET", "/api/status");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer " + stored()->tokens.access_token);
  EXPECT_EQ(refresh_count(), 1u);
  // Logging the retry must not leak the new token.
  EXPECT_FALSE(logs.any_contains(stored()->tokens.access_token));
}

TEST_F(ApiTest, ResendAfterRefreshCarriesTheSameBody) {
  store_signed_in();
  ApiClient api = make_client();
  // The fault is used up by the first request, so the resend gets the service's normal answer.
  service_.inject_fault("POST", "/api/sync/claim-subdomain", Fault::with_status(401, "expired"));
  auto claimed = api.auth_request<SubdomainClaimResponse>(Method::Post, api.url("/api/sync/claim-subdomain"),
                                                          SubdomainClaimRequest{"ann"});
  ASSERT_THAT(claimed, IsOk());
  auto sent = service_.requests("POST", "/api/sync/claim-subdomain");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"subdomain":"ann"})");
  // The body must still be at hand after the first send; a resend that had moved or consumed it
  // would go out different or empty.
  EXPECT_EQ(sent[1].body, sent[0].body);
  EXPECT_EQ(sent[1].header("Content-Type"), "application/json");
}

// The refresh itself succeeds here, so the stored pair is fresh and stays. Only a refused refresh
// deletes credentials, even though both cases end in the same fatal message.
TEST_F(ApiTest, StillRefusedAfterRefreshIsFatalAndKeepsCredentials) {
  store_signed_in();
  ApiClient api = make_client();
  service_.inject_fault("GET", "/api/status", Fault::with_status(401, "expired"));
  // Faults for one path are served in the order they were added: 401 for the first attempt, 403
  // for the resend. After a refresh a 403 is fatal, unlike a first 403.
  service_.inject_fault("GET", "/api/status", Fault::with_status(403, "still no"));
  CaptureLogs logs;
  auto result = api.auth_request<StatusResponse>(Method::Get, api.url("/api/status"));
  EXPECT_THAT(result, FailsWith<auth::FatalAuthError>());
  EXPECT_THAT(result, HasFullMessage("Session expired. Please run `kelvo login` again."));
  EXPECT_EQ(logs.messages(Level::Warn, kTarget),
            (std::vector<std::string>{"Got 401, attempting token refresh",
                                      "Still got 403 Forbidden after token refresh, authentication is broken"}));
  EXPECT_TRUE(api.is_authenticated());
  EXPECT_TRUE(fs::exists(credentials_path_));
}

// Chains both steps: the 401 leads to a refresh, the refresh is refused, and the request fails
// with the refresh's fatal error after the credentials are gone.
TEST_F(ApiTest, UnauthorizedAndRejectedRefreshSignsOut) {
  store_signed_in();
  ApiClient api = make_client();
  service_.expire_access_tokens(kEmail);
  service_.expire_refresh_tokens(kEmail);
  EXPECT_THAT(api.auth_request<StatusResponse>(Method::Get, api.url("/api/status")), FailsWith<auth::FatalAuthError>());
  EXPECT_FALSE(api.is_authenticated());
  EXPECT_FALSE(fs::exists(credentials_path_));
}

struct ReplyCase {
  const char* name;
  Fault fault;
  std::string want;  // the whole chain
};

class ReplyTest : public ApiTest, public ::testing::WithParamInterface<ReplyCase> {};

// No case here answers 401, so each error comes straight from the first reply, without a refresh
// in between.
TEST_P(ReplyTest, FailsWithItsText) {
  store_signed_in();
  ApiClient api = make_client();
  service_.inject_fault("GET", "/api/status", GetParam().fault);
  EXPECT_THAT(api.auth_request<StatusResponse>(Method::Get, api.url("/api/status")), HasFullMessage(GetParam().want));
}

// The columns point at the closing brace where the missing field is noticed: 29 is the last
// character of the 29-character envelope, 38 the brace of the inner object. An envelope without
// data fails to decode even when it carries an error text. Error bodies become UTF-8: Latin-1 byte
// e9 turns into c3 a9, and the invalid byte ff into the replacement character ef bf bd. Literals
// are split before "b" because it would otherwise be read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyTest,
    ::testing::Values(
        ReplyCase{"unsuccessful_without_error", Fault::unsuccessful(), "API error: Unknown error"},
        ReplyCase{"unsuccessful_with_error", Fault::unsuccessful("quota exceeded"), "API error: quota exceeded"},
        ReplyCase{"unsuccessful_without_data", Fault::with_status(200, R"({"success":false,"error":"x"})"),
                  "error decoding response body: missing field `data` at line 1 column 29"},
        ReplyCase{"data_of_wrong_shape", Fault::with_status(200, R"({"success":true,"data":{"user_id":"u"}})"),
                  "error decoding response body: missing field `connected` at line 1 column 38"},
        ReplyCase{
            "not_an_envelope", Fault::with_status(200, "[]"),
            "error decoding response body: invalid length 0, expected struct ApiResponse with 3 elements at line 1 "
            "column 2"},
        ReplyCase{"no_content", Fault::with_status(204, ""),
                  "error decoding response body: EOF while parsing a value at line 1 column 0"},
        ReplyCase{"conflict_empty_body", Fault::with_status(409, ""), "Request failed: 409 Conflict - "},
        ReplyCase{"latin1_body", Fault::with_status(500, "caf\xe9", "text/plain; charset=ISO-8859-1"),
                  "Request failed: 500 Internal Server Error - caf\xc3\xa9"},
        ReplyCase{"malformed_utf8_replaced",
                  Fault::with_status(502,
                                     "a\xff"
                                     "b",
                                     "text/plain"),
                  "Request failed: 502 Bad Gateway - a\xef\xbf\xbd"
                  "b"},
        ReplyCase{"unknown_status", Fault::with_status(599, "x", "text/plain"),
                  "Request failed: 599 <unknown status code> - x"}),
    [](const auto& info) { return std::string(info.param.name); });

// Callers can find the status as a number in the error chain and need not parse the message text.
TEST_F(ApiTest, RefusalCarriesItsStatusForCallers) {
  store_signed_in();
  ApiClient api = make_client();
  service_.inject_fault("GET", "/api/status", Fault::with_status(409, "stale"));
  auto r = api.auth_request<StatusResponse>(Method::Get, api.url("/api/status"));
  ASSERT_THAT(r, FailsWith<RequestFailed>());
  EXPECT_EQ(r.error().find<RequestFailed>()->status, 409);
}

// The reply has begun by the time it breaks off, so the failure counts as decoding and not as
// sending. HasMessage is used because the cause further down the chain is not pinned.
TEST_F(ApiTest, BodyCutShortIsADecodeError) {
  store_signed_in();
  ApiClient api = make_client();
  service_.inject_fault("GET", "/api/status", Fault::truncated());
  EXPECT_THAT(api.auth_request<StatusResponse>(Method::Get, api.url("/api/status")),
              HasMessage("error decoding response body"));
}

TEST_F(ApiTest, TransportFailuresAreTheHttpClientsError) {
  store_signed_in();
  // A short limit, because the timeout case ends only when it runs out.
  ApiClient api = make_client(std::chrono::milliseconds(300));
  struct Case {
    const char* name;
    Fault fault;
  };
  // The held reply is let go only when the stand-in stops: the client's limit alone ends it.
  for (const Case& c : {Case{"dropped", Fault::dropped()}, Case{"timeout", Fault::gated("never")}}) {
    SCOPED_TRACE(c.name);
    service_.inject_fault("GET", "/api/status", c.fault);
    auto result = api.auth_request<StatusResponse>(Method::Get, api.url("/api/status"));
    ASSERT_FALSE(result.has_value());
    // Only the prefix is pinned, as the rest comes from the transport. The next check keeps the
    // authorization header out of the error text.
    EXPECT_THAT(result.error().message(), ::testing::StartsWith("error sending request: "));
    EXPECT_THAT(result.error().message(), ::testing::Not(::testing::HasSubstr("Bearer")));
  }
}

// create accepts these addresses without complaint; the refusal comes when a request is made.
TEST_F(ApiTest, OnlyHttpAndHttpsAreSpoken) {
  store_signed_in();
  fs::path secret = dir_ / "secret.txt";
  // The file really exists at the address the first case builds, so a client that opened file
  // addresses would read it and fail with a decoding error instead of the sending error expected
  // below.
  std::ofstream(secret) << "local file";
  for (std::string base : {"file://" + dir_.string(), std::string("ftp://127.0.0.1:1"), std::string("not a url")}) {
    SCOPED_TRACE(base);
    auto api = ApiClient::create(base, credentials_path_, {clock_});
    ASSERT_THAT(api, IsOk());
    auto result = api->auth_request<StatusResponse>(Method::Get, api->url("/secret.txt"));
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().message(), ::testing::StartsWith("error sending request: "));
  }
}

// ---- concurrent refresh against a service that rotates refresh tokens ----------------------

void run_together(int n, const std::function<void(int)>& body) {
  std::barrier start(n);
  std::vector<std::jthread> threads;
  for (int i = 0; i < n; ++i) {
    // i is captured by value because the loop goes on changing it. The barrier and body may be
    // captured by reference, since the threads are joined before either goes away.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      body(i);
    });
  }
}

// With rotation a refresh token works once. If two callers each sent the same one, the second
// would be refused and its refusal would delete the credentials, so callers must wait for the
// refresh under way and use its result.
TEST_F(ApiTest, ConcurrentCallersShareOneRefreshAndStaySignedIn) {
  struct Case {
    const char* name;
    bool by_401;  // the service refuses the access token instead of the clock running out
  };
  for (const Case& c : {Case{"expiring", false}, Case{"refused_401", true}}) {
    SCOPED_TRACE(c.name);
    service_.clear_requests();
    auth::StoredCredentials record = store_signed_in();
    ApiClient api = make_client();
    if (c.by_401) {
      service_.expire_access_tokens(kEmail);
    } else {
      // Exactly at the expiry, with 0 seconds left, so callers find the token due before they send
      // anything.
      clock_->set_unix_seconds(static_cast<std::int64_t>(*record.tokens.access_token_expires_at));
    }
    // A slow refresh keeps every caller arriving while it is on the network.
    service_.inject_fault("POST", "/api/auth/refresh", Fault::delayed(std::chrono::milliseconds(200)));
    constexpr int kCallers = 8;
    std::vector<int> ok(kCallers);  // not vector<bool>: its bits share words across threads
    run_together(kCallers, [&](int i) {
      // Each thread works on its own copy, so the single refresh has to be coordinated through
      // state the copies share.
      ApiClient copy = api;
      ok[i] = copy.auth_request<StatusResponse>(Method::Get, copy.url("/api/status")).has_value();
    });
    EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), kCallers);
    EXPECT_EQ(refresh_count(), 1u);
    EXPECT_TRUE(api.is_authenticated());
    // The file must end up with the latest refresh token, not one already used.
    EXPECT_TRUE(service_.refresh_token_valid(stored()->tokens.refresh_token));
    clock_->set_unix_seconds(1'700'000'000);
  }
}

// A 401 alone is not reason enough to refresh: the client has to notice that the refused token is
// no longer the current one and resend with the newer one.
TEST_F(ApiTest, CallerRefusedWithATokenAlreadyReplacedResendsWithoutRefreshing) {
  store_signed_in();
  ApiClient api = make_client();
  service_.expire_access_tokens(kEmail);
  // The request with the old token is held by the service while another caller refreshes.
  service_.inject_fault("GET", "/api/status", Fault::gated("status"));
  std::jthread late(
      [&] { EXPECT_THAT(api.auth_request<StatusResponse>(Method::Get, api.url("/api/status")), IsOk()); });
  // Makes sure the request has gone out with the old token before the refresh starts. In the other
  // order it would carry the new token and not be refused.
  ASSERT_TRUE(service_.wait_at_gate("status"));
  EXPECT_THAT(api.refresh_token(), IsOk());
  // Opened only after the refresh is done, so the 401 reaches a client that already holds the new
  // pair.
  service_.open_gate("status");
  // The counts below are final only once the resend has finished.
  late.join();
  EXPECT_EQ(refresh_count(), 1u);
  // The held request and its resend; the one refresh counted above is the explicit call.
  EXPECT_EQ(service_.requests("GET", "/api/status").size(), 2u);
  EXPECT_TRUE(service_.refresh_token_valid(stored()->tokens.refresh_token));
}

}  // namespace
}  // namespace kelvo_client::api::client::testing
