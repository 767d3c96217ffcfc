// Tokens from the service's replies go into the "Authorization" header of later requests: one
// that is not visible ASCII is refused and never stored, and no header value with a line break
// ever leaves the client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "api/client.h"
#include "api_fixture.h"
#include "support/testing.h"

namespace kelvo_client::api::client::testing {
namespace {

using ::kelvo_client::support::testing::PrintTo;

using auth::AuthErrorKind;
using kelvo::standin::Fault;
using support::testing::FailsWith;
using support::testing::HasFullMessage;
using support::testing::IsOk;

enum class Flow { Login, Signup, Refresh };

struct TokenCase {
  const char* name;
  Flow flow;
  const char* access_token;  // as written inside the JSON text of the reply
  const char* refresh_token;
  const char* want;
};

std::string token_reply(const TokenCase& c) {
  return std::string(R"({"success":true,"data":{"access_token":")") + c.access_token + R"(","refresh_token":")" +
         c.refresh_token + R"(","expires_in":900,"user_id":"u1"}})";
}

const char* route_of(Flow flow) {
  switch (flow) {
    case Flow::Login: return "/api/auth/login";
    case Flow::Signup: return "/api/auth/signup";
    case Flow::Refresh: return "/api/auth/refresh";
  }
  return "";
}

class TokenTextTest : public ApiTest, public ::testing::WithParamInterface<TokenCase> {
 protected:
  // No request the stand-in saw carries a header that the reply's token smuggled in.
  void expect_no_injected_header() {
    for (const auto& request : service_.requests()) {
      EXPECT_EQ(request.header("X-Injected"), std::nullopt) << request;
      for (const auto& [name, value] : request.headers) {
        EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos) << name;
      }
    }
  }
};

TEST_P(TokenTextTest, IsRefusedAndNeverStoredOrSent) {
  const TokenCase& c = GetParam();
  service_.create_account(kEmail, kPassword);
  std::string before;
  if (c.flow == Flow::Refresh) {
    store_signed_in();
    before = read_file(credentials_path_);
  }
  ApiClient api = make_client();
  service_.inject_fault("POST", route_of(c.flow),
                        Fault::with_status(c.flow == Flow::Signup ? 201 : 200, token_reply(c)));

  auto status_of = [](support::Result<auth::TokenPair> r) -> support::Status {
    if (!r) return std::move(r.error());
    return {};
  };
  support::Status result = [&]() -> support::Status {
    switch (c.flow) {
      case Flow::Login: return status_of(api.login(kEmail, kPassword));
      case Flow::Signup: return status_of(api.signup("new@example.com", "long enough pw"));
      case Flow::Refresh: return api.refresh_token();
    }
    return {};
  }();
  EXPECT_THAT(result, HasFullMessage(c.want));
  ASSERT_THAT(result, FailsWith<AuthErrorKind>());
  EXPECT_EQ(result.error().find<AuthErrorKind>()->kind(), AuthErrorKind::Kind::Server);

  if (c.flow == Flow::Refresh) {
    EXPECT_EQ(read_file(credentials_path_), before);
    EXPECT_TRUE(api.is_authenticated());
  } else {
    EXPECT_FALSE(api.is_authenticated());
    EXPECT_FALSE(fs::exists(credentials_path_));
  }
  // The next request goes out with whatever is stored, never with the refused token.
  (void)api.check_status();
  EXPECT_EQ(service_.requests("GET", "/api/status").size(), 1u);
  expect_no_injected_header();
}

constexpr const char* kAccessRefused = "Server error: The service sent an access token that is not visible ASCII";
constexpr const char* kRefreshRefused = "Server error: The service sent a refresh token that is not visible ASCII";

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenTextTest,
    ::testing::Values(TokenCase{"login_access_cr_lf", Flow::Login, R"(a1\r\nX-Injected: yes)", "r1", kAccessRefused},
                      TokenCase{"login_refresh_lf", Flow::Login, "a1", R"(r1\nX-Injected: yes)", kRefreshRefused},
                      TokenCase{"login_access_blank", Flow::Login, "a 1", "r1", kAccessRefused},
                      TokenCase{"login_access_nul", Flow::Login, R"(a1\u0000)", "r1", kAccessRefused},
                      TokenCase{"login_access_beyond_ascii", Flow::Login, "a\xC3\xA9", "r1", kAccessRefused},
                      TokenCase{"login_access_empty", Flow::Login, "", "r1", kAccessRefused},
                      TokenCase{"signup_access_cr_lf", Flow::Signup, R"(a1\r\nX-Injected: yes)", "r1", kAccessRefused},
                      TokenCase{"signup_refresh_tab", Flow::Signup, "a1", R"(r\t1)", kRefreshRefused},
                      TokenCase{"refresh_access_cr_lf", Flow::Refresh, R"(a2\r\nX-Injected: yes)", "r2",
                                kAccessRefused},
                      TokenCase{"refresh_refresh_cr", Flow::Refresh, "a2", R"(r2\rX-Injected: yes)", kRefreshRefused}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiTest, EveryVisibleAsciiTokenIsTakenAsItIs) {
  service_.create_account(kEmail, kPassword);
  ApiClient api = make_client();
  std::string token;
  for (char ch = '!'; ch <= '~'; ++ch) token += ch;
  // As JSON text: the quote and the backslash need escapes.
  std::string json_text;
  for (char ch : token) {
    if (ch == '"' || ch == '\\') json_text += '\\';
    json_text += ch;
  }
  service_.inject_fault("POST", "/api/auth/login",
                        Fault::with_status(200, R"({"success":true,"data":{"access_token":")" + json_text +
                                                    R"(","refresh_token":"r1"}})"));
  auto pair = api.login(kEmail, kPassword);
  ASSERT_THAT(pair, IsOk());
  EXPECT_EQ(pair->access_token, token);
}

// Defence in depth: a header value read from anywhere (here a credentials file written by
// hand) with a line break stops the request before anything is sent.
TEST_F(ApiTest, HeaderValueWithALineBreakIsNeverSent) {
  auth::StoredCredentials record = store_signed_in();
  record.tokens.access_token = "a1\r\nX-Injected: yes";
  ASSERT_THAT(record.save(credentials_path_), IsOk());
  ApiClient api = make_client();
  service_.clear_requests();
  EXPECT_THAT(api.auth_request<StatusResponse>(Method::Get, api.url("/api/status")),
              HasFullMessage("error sending request: header Authorization holds a character that is not visible "
                             "ASCII"));
  ASSERT_THAT(api.logout(), IsOk());  // its request fails the same way and is ignored
  EXPECT_THAT(service_.requests(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace kelvo_client::api::client::testing
