// Sign-in, sign-up, sign-out and the account's identity against the stand-in.
#include <thread>

#include "api/client.h"
#include "api_fixture.h"
#include "support/log.h"
#include "support/testing.h"

namespace kelvo_client::api::client::testing {
namespace {

using ::kelvo_client::support::testing::PrintTo;

using auth::AuthErrorKind;
using kelvo::standin::Fault;
using support::log::CaptureLogs;
using support::log::Level;
using support::testing::FailsWith;
using support::testing::HasFullMessage;
using support::testing::HasMessage;
using support::testing::IsOk;

// Runs an ApiClient through sign-in, sign-up, sign-out and identity lookups against an in-process
// service, and checks the outcome in three places: the account held in memory, the credentials
// file read back with stored(), and the requests and log lines left behind. A test sets up
// accounts and faults first, then makes the client, then calls it. Tests that start signed in save
// a record before make_client(), so that the client finds the session. The race tests hold a
// refresh reply at a named gate while the main thread signs out or signs in as someone else, then
// open the gate and join before looking at the result.
constexpr std::string_view kAccountLogTarget = "kelvo_client::api::client";

// ---- sign-in ----------------------------------------------------------------------------------

TEST_F(ApiTest, LoginStoresAndInstallsTheAccount) {
  service_.create_account(kEmail, kPassword);
  ApiClient api = make_client();
  // The copy takes no part in the sign-in below. That it still reports the account and hands out
  // the token shows that copies of a client share one account state.
  ApiClient copy = api;  // made before the sign-in
  CaptureLogs logs;
  auto pair = api.login(kEmail, kPassword);
  ASSERT_THAT(pair, IsOk());
  EXPECT_TRUE(copy.is_authenticated());
  EXPECT_EQ(copy.current_user(), kEmail);
  // The fake clock stands at 1,700,000,000 and does not move here, so a lifetime of 900 seconds
  // gives an expiry of exactly 1,700,000,900. The client stores an absolute time, not the
  // lifetime.
  EXPECT_EQ(pair->access_token_expires_at, static_cast<std::uint64_t>(clock_->unix_seconds()) + 900);
  auto record = stored();
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (auth::StoredCredentials{kEmail, *pair, std::nullopt, std::nullopt, service_.user_id(kEmail)}));
  // The new token still has its whole lifetime ahead, so the copy returns it as it is instead of
  // refreshing it.
  EXPECT_EQ(copy.get_access_token().value(), pair->access_token);
  auto sent = service_.requests("POST", "/api/auth/login").at(0);
  EXPECT_EQ(sent.body, R"({"email":"ann@example.com","password":"correct horse"})");
  // A sign-in must not carry a token, because the password in the body is what proves the account.
  EXPECT_EQ(sent.header("Authorization"), std::nullopt);
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  // The address is masked to its first letter and the domain. The debug list is compared whole and
  // in order, which also shows that the subdomain lookup comes after the login request.
  EXPECT_EQ(logs.messages(Level::Debug, kAccountLogTarget),
            (std::vector<std::string>{"Logging in user: a***@example.com", "Fetching subdomain from server",
                                      "No subdomain claimed for this user"}));
  EXPECT_EQ(logs.messages(Level::Info, kAccountLogTarget),
            std::vector<std::string>{"Logged in successfully as a***@example.com"});
  // These look at the captured lines at large, whatever their level or target, so a full address
  // or a password in another message would fail here too.
  EXPECT_FALSE(logs.any_contains(kEmail));
  EXPECT_FALSE(logs.any_contains(kPassword));
}

// The subdomain claimed earlier comes back from the service, not from the login reply: the client
// asks for it after signing in and writes it into the credentials file. The success line comes
// last, after the lookup has ended.
TEST_F(ApiTest, LoginRestoresTheClaimedSubdomain) {
  service_.create_account(kEmail, kPassword);
  service_.set_subdomain(kEmail, "ann");
  ApiClient api = make_client();
  CaptureLogs logs;
  ASSERT_THAT(api.login(kEmail, kPassword), IsOk());
  EXPECT_EQ(stored()->subdomain, "ann");
  EXPECT_EQ(api.stored_subdomain(), "ann");
  EXPECT_EQ(logs.messages(Level::Info, kAccountLogTarget),
            (std::vector<std::string>{"Cached subdomain from server: ann", "Restored subdomain from server: ann",
                                      "Logged in successfully as a***@example.com"}));
}

TEST_F(ApiTest, LoginKeepsTokensRefreshedByTheSubdomainLookup) {
  service_.create_account(kEmail, kPassword);
  service_.set_subdomain(kEmail, "ann");
  service_.set_access_token_lifetime(30);  // the lookup must refresh before its request
  ApiClient api = make_client();
  auto pair = api.login(kEmail, kPassword);
  ASSERT_THAT(pair, IsOk());
  // One refresh took place inside login(), caused by the 30-second token being too close to its
  // expiry for the lookup.
  EXPECT_EQ(refresh_count(), 1u);
  auto record = stored();
  EXPECT_EQ(record->subdomain, "ann");
  // The returned pair is the one from the login reply, while the file already holds the pair from
  // the refresh. Saving the subdomain together with the older pair would put a spent refresh token
  // on disk.
  EXPECT_NE(record->tokens.refresh_token, pair->refresh_token);
  EXPECT_TRUE(service_.refresh_token_valid(record->tokens.refresh_token));
  // The next refresh uses the live refresh token, so the user stays signed in.
  service_.set_access_token_lifetime(900);
  // The pair from the refresh inside login() was also issued for 30 seconds, so this request has
  // to refresh once more. It can do so only if the client kept the newer refresh token.
  EXPECT_THAT(api.auth_request<StatusResponse>(Method::Get, api.url("/api/status")), IsOk());
  EXPECT_TRUE(api.is_authenticated());
  EXPECT_TRUE(service_.refresh_token_valid(stored()->tokens.refresh_token));
}

TEST_F(ApiTest, LoginSucceedsWhenTheSubdomainLookupFails) {
  service_.create_account(kEmail, kPassword);
  // The lookup is an extra step after the sign-in, so its failure is logged at warn and must not
  // turn a good login into an error.
  service_.inject_fault("GET", "/api/sync/subdomain", Fault::with_status(500, "boom", "text/plain"));
  ApiClient api = make_client();
  CaptureLogs logs;
  ASSERT_THAT(api.login(kEmail, kPassword), IsOk());
  EXPECT_TRUE(api.is_authenticated());
  EXPECT_EQ(stored()->subdomain, std::nullopt);
  EXPECT_EQ(logs.messages(Level::Warn, kAccountLogTarget),
            std::vector<std::string>{"Failed to fetch subdomain: Request failed: 500 Internal Server Error - boom"});
}

// A login reply may leave out the user id and the lifetime and may spell its token keys in camel
// case. The id then stays empty, in the pair and in the file, rather than being made up.
TEST_F(ApiTest, LoginReplyWithoutUserIdOrLifetime) {
  service_.create_account(kEmail, kPassword);
  service_.omit_user_id(true);
  service_.omit_expires_in(true);
  service_.use_camel_case_token_keys(true);
  ApiClient api = make_client();
  auto pair = api.login(kEmail, kPassword);
  ASSERT_THAT(pair, IsOk());
  EXPECT_EQ(pair->user_id, std::nullopt);
  // With no lifetime in the reply the client assumes 900 seconds, so the expiry is again
  // 1,700,000,900.
  EXPECT_EQ(pair->access_token_expires_at, static_cast<std::uint64_t>(clock_->unix_seconds()) + 900);
  EXPECT_EQ(stored()->user_id, std::nullopt);
}

TEST_F(ApiTest, SecondLoginReplacesTheFirstWithoutSigningOut) {
  service_.create_account("bob@example.com", kPassword);
  // Signs in as ann by way of the file, so the client starts with an account that the login below
  // has to replace.
  store_signed_in();
  ApiClient api = make_client();
  ASSERT_THAT(api.claim_subdomain("ann"), IsOk());
  ASSERT_THAT(api.login("bob@example.com", kPassword), IsOk());
  EXPECT_EQ(api.current_user(), "bob@example.com");
  // The subdomain belonged to ann. Carrying it over to the new account would show bob an address
  // that he never claimed.
  EXPECT_EQ(api.stored_subdomain(), std::nullopt);
  // Replacing the account is local to the client: the earlier session is not ended at the service.
  EXPECT_TRUE(service_.requests("POST", "/api/auth/logout").empty());
}

// One way for a sign-in or sign-up to fail, with the exact error text. The parameterised test runs
// it and then checks that no account was installed and no file written.
struct AuthFailureCase {
  const char* name;
  bool signup;
  // Runs after ann's account has been created and before the client is made. Cases that need no
  // fault pass an empty function and rely on the service's own checks.
  std::function<void(kelvo::standin::StandIn&)> setup;
  std::string email;
  std::string password;
  std::string want;
  std::optional<AuthErrorKind::Kind> kind;  // none: not an authentication error
};

class AuthFailureTest : public ApiTest, public ::testing::WithParamInterface<AuthFailureCase> {};

TEST_P(AuthFailureTest, ChangesNothing) {
  const AuthFailureCase& c = GetParam();
  // Created for sign-up cases as well: this account is what makes signup_email_exists fail without
  // a fault, and what login_wrong_password is checked against.
  service_.create_account(kEmail, kPassword);
  c.setup(service_);
  ApiClient api = make_client();
  CaptureLogs logs;
  auto result = c.signup ? api.signup(c.email, c.password) : api.login(c.email, c.password);
  EXPECT_THAT(result, HasFullMessage(c.want));
  if (c.kind) {
    ASSERT_THAT(result, FailsWith<AuthErrorKind>());
    EXPECT_EQ(result.error().find<AuthErrorKind>()->kind(), *c.kind);
  } else {
    // A reply that cannot be decoded says nothing about the account, so its error must not carry
    // an AuthErrorKind that a caller could take for a wrong password.
    EXPECT_EQ(result.error().find<AuthErrorKind>(), nullptr);
  }
  EXPECT_FALSE(api.is_authenticated());
  // The file did not exist before the call, so even an empty or partial one would show that a
  // failed attempt had reached the disk.
  EXPECT_FALSE(fs::exists(credentials_path_));
  EXPECT_FALSE(logs.any_contains(c.password));
}

// Both spellings of one key in the same object. Counting from 1, the second key's closing quote is
// character 56, which is the column in the expected error: the duplicate is refused at the key,
// before its value is read.
const std::string kBoth = R"({"success":true,"data":{"access_token":"a","accessToken":"b","refresh_token":"r"}})";

// The cases pin how a reply becomes an error kind. Login takes a 201 as a failure although it is a
// 2xx status, and sign-up takes a 409 as an existing address whatever the body says. A 400 is
// judged by its error text, and one that is not JSON falls back to "bad_request".
INSTANTIATE_TEST_SUITE_P(
    Cases, AuthFailureTest,
    ::testing::Values(
        AuthFailureCase{"login_wrong_password", false, [](auto&) {}, "ann@example.com", "wrong", "Invalid credentials",
                        AuthErrorKind::Kind::InvalidCredentials},
        AuthFailureCase{"login_created_201", false,
                        [](auto& s) { s.inject_fault("POST", "/api/auth/login", Fault::with_status(201, "odd")); },
                        "ann@example.com", "pw", "Server error: 201 Created: odd", AuthErrorKind::Kind::Server},
        AuthFailureCase{"login_unsuccessful", false,
                        [](auto& s) { s.inject_fault("POST", "/api/auth/login", Fault::unsuccessful()); },
                        "ann@example.com", "correct horse", "Server error: Unknown error", AuthErrorKind::Kind::Server},
        AuthFailureCase{"login_both_token_keys", false,
                        [](auto& s) { s.inject_fault("POST", "/api/auth/login", Fault::with_status(200, kBoth)); },
                        "ann@example.com", "pw",
                        "error decoding response body: duplicate field `access_token` at line 1 column 56",
                        std::nullopt},
        AuthFailureCase{
            "login_malformed", false,
            [](auto& s) { s.inject_fault("POST", "/api/auth/login", Fault::with_status(200, "{\"success\":")); },
            "ann@example.com", "pw", "error decoding response body: EOF while parsing a value at line 1 column 11",
            std::nullopt},
        AuthFailureCase{"signup_email_exists", true, [](auto&) {}, "ann@example.com", "long enough pw",
                        "Email already exists", AuthErrorKind::Kind::EmailExists},
        AuthFailureCase{"signup_weak_password", true, [](auto&) {}, "new@example.com", "short",
                        "Weak password: Password must be at least 8 characters", AuthErrorKind::Kind::WeakPassword},
        AuthFailureCase{"signup_bad_email", true, [](auto&) {}, "nobody", "long enough pw",
                        "Server error: Invalid email address", AuthErrorKind::Kind::Server},
        AuthFailureCase{"signup_400_not_json", true,
                        [](auto& s) { s.inject_fault("POST", "/api/auth/signup", Fault::with_status(400, "<html>")); },
                        "new@example.com", "pw", "Server error: bad_request", AuthErrorKind::Kind::Server},
        AuthFailureCase{"signup_400_password_without_message", true,
                        [](auto& s) {
                          // The lower-case word "password" inside the error code is enough to make
                          // this a weak password. As the reply has no message, the fixed text
                          // "Password too weak" fills in.
                          s.inject_fault("POST", "/api/auth/signup",
                                         Fault::with_status(400, R"({"error":"password_rule"})"));
                        },
                        "new@example.com", "pw", "Weak password: Password too weak", AuthErrorKind::Kind::WeakPassword},
        AuthFailureCase{"signup_400_capital_password", true,
                        [](auto& s) {
                          // The match is case-sensitive: "Password" does not count as a password
                          // rule, so the reply stays a plain server error with the code itself as
                          // its text.
                          s.inject_fault("POST", "/api/auth/signup",
                                         Fault::with_status(400, R"({"error":"Password"})"));
                        },
                        "new@example.com", "pw", "Server error: Password", AuthErrorKind::Kind::Server},
        AuthFailureCase{
            "signup_409_any_body", true,
            [](auto& s) { s.inject_fault("POST", "/api/auth/signup", Fault::with_status(409, "whatever")); },
            "new@example.com", "pw", "Email already exists", AuthErrorKind::Kind::EmailExists},
        AuthFailureCase{
            "signup_500", true,
            [](auto& s) { s.inject_fault("POST", "/api/auth/signup", Fault::with_status(500, "down", "text/plain")); },
            "new@example.com", "pw", "Server error: 500 Internal Server Error: down", AuthErrorKind::Kind::Server},
        AuthFailureCase{"signup_unsuccessful", true,
                        [](auto& s) { s.inject_fault("POST", "/api/auth/signup", Fault::unsuccessful("closed")); },
                        "new@example.com", "long enough pw", "Server error: closed", AuthErrorKind::Kind::Server}),
    [](const auto& info) { return std::string(info.param.name); });

// A sign-up signs in through the same steps as a login, but a new account cannot have claimed a
// subdomain yet, so the lookup request is left out.
TEST_F(ApiTest, SignupSignsInWithoutAskingForASubdomain) {
  ApiClient api = make_client();
  CaptureLogs logs;
  auto pair = api.signup("new@example.com", "long enough pw");
  ASSERT_THAT(pair, IsOk());
  EXPECT_TRUE(service_.has_account("new@example.com"));
  EXPECT_EQ(stored()->tokens, *pair);
  EXPECT_EQ(api.current_user(), "new@example.com");
  EXPECT_TRUE(service_.requests("GET", "/api/sync/subdomain").empty());
  EXPECT_EQ(logs.messages(Level::Info, kAccountLogTarget),
            std::vector<std::string>{"Signed up successfully as n***@example.com"});
  EXPECT_EQ(logs.messages(Level::Debug, kAccountLogTarget),
            std::vector<std::string>{"Signing up user: n***@example.com"});
}

TEST_F(ApiTest, LoginWhoseSaveFailsInstallsNothing) {
  service_.create_account(kEmail, kPassword);
  ApiClient api = make_client();
  // Writing the credentials file over a folder fails with error 21 (EISDIR on Linux), a failure
  // that comes after the service has already accepted the password.
  fs::create_directories(credentials_path_);  // a folder where the file belongs
  EXPECT_THAT(api.login(kEmail, kPassword), HasFullMessage("Is a directory (os error 21)"));
  // The account goes into memory only once it is on disk. Otherwise the client would look signed
  // in until the program ended and then forget it.
  EXPECT_FALSE(api.is_authenticated());
}

// ---- sign-out -----------------------------------------------------------------------------------

TEST_F(ApiTest, LogoutTellsTheServiceAndForgetsTheAccount) {
  auth::StoredCredentials record = store_signed_in();
  // Two hours is well past the 900-second lifetime, so a path that insisted on a fresh token would
  // have to refresh first. The refresh count of zero below shows that sign-out does not.
  clock_->advance(std::chrono::hours(2));  // expired tokens are sent as they are
  ApiClient api = make_client();
  CaptureLogs logs;
  ASSERT_THAT(api.logout(), IsOk());
  EXPECT_FALSE(api.is_authenticated());
  EXPECT_FALSE(fs::exists(credentials_path_));
  EXPECT_EQ(api.stored_subdomain(), std::nullopt);
  auto sent = service_.requests("POST", "/api/auth/logout");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + record.tokens.access_token);
  // The request has no body, so it must not announce a content type either.
  EXPECT_EQ(sent[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(sent[0].body, "");
  EXPECT_EQ(refresh_count(), 0u);
  // The service ended the session as a whole: the refresh token is dead too, not just the local
  // copy forgotten.
  EXPECT_FALSE(service_.refresh_token_valid(record.tokens.refresh_token));
  EXPECT_EQ(logs.messages(Level::Info, kAccountLogTarget), std::vector<std::string>{"Logged out"});
}

TEST_F(ApiTest, LogoutWhenSignedOutOrUnreachableStillSignsOut) {
  struct Case {
    const char* name;
    bool signed_in;
    std::optional<Fault> fault;
  };
  // Signing out must succeed locally whatever the service does. The three cases are no session at
  // all, a connection dropped without an answer, and a 500 reply.
  for (const Case& c : {Case{"signed_out", false, std::nullopt}, Case{"dropped", true, Fault::dropped()},
                        Case{"refused", true, Fault::with_status(500, "down")}}) {
    SCOPED_TRACE(c.name);
    // The service is shared by the cases, so the requests of the previous one have to go before
    // the count below means anything.
    service_.clear_requests();
    if (c.signed_in) store_signed_in();
    if (c.fault) service_.inject_fault("POST", "/api/auth/logout", *c.fault);
    ApiClient api = make_client();
    CaptureLogs logs;
    ASSERT_THAT(api.logout(), IsOk());
    EXPECT_FALSE(api.is_authenticated());
    EXPECT_FALSE(fs::exists(credentials_path_));
    // Without a session there is no token to end, so no request is sent; with one, a failed
    // request is not repeated.
    EXPECT_EQ(service_.requests("POST", "/api/auth/logout").size(), c.signed_in ? 1u : 0u);
    EXPECT_EQ(logs.messages(Level::Info, kAccountLogTarget), std::vector<std::string>{"Logged out"});
  }
}

TEST_F(ApiTest, LogoutThatCannotDeleteTheFileStaysSignedIn) {
  store_signed_in();
  ApiClient api = make_client();
  fs::remove(credentials_path_);
  // A folder with something in it takes the file's place, so deleting it fails with error 39
  // (ENOTEMPTY on Linux). The swap comes after make_client(), which needed the real file.
  fs::create_directories(credentials_path_ / "inside");
  EXPECT_THAT(api.logout(), HasFullMessage("Directory not empty (os error 39)"));
  // If memory were cleared while the file stayed, the next start would sign the user in again. The
  // failed sign-out therefore leaves the account in place and reports the error.
  EXPECT_TRUE(api.is_authenticated());
}

TEST_F(ApiTest, SignOutDuringARefreshWins) {
  auth::StoredCredentials record = store_signed_in();
  // The clock is put at the very second of expiry, which already counts as expired, so
  // get_access_token() has to refresh and runs into the gate.
  clock_->set_unix_seconds(static_cast<std::int64_t>(*record.tokens.access_token_expires_at));
  ApiClient api = make_client();
  service_.inject_fault("POST", "/api/auth/refresh", Fault::gated("refresh"));
  // The service ends the session before it answers the refresh; the caller learns that
  // the session is over, and nothing signs the user back in.
  std::jthread caller([&] { EXPECT_THAT(api.get_access_token(), FailsWith<auth::FatalAuthError>()); });
  // Only after this is the refresh known to be in flight. Without the wait, the sign-out could run
  // first and the race would not be tested.
  ASSERT_TRUE(service_.wait_at_gate("refresh"));
  // The result is kept and checked after the gate is open. An ASSERT that returned while the gate
  // was shut would leave the thread's destructor waiting for a reply that is still being held.
  auto logged_out = api.logout();
  service_.open_gate("refresh");
  ASSERT_THAT(logged_out, IsOk());
  // The state is read after the join, when the late refresh reply has been dealt with; read
  // earlier, the checks could pass before the reply had a chance to restore the account.
  caller.join();
  EXPECT_FALSE(api.is_authenticated());
  EXPECT_FALSE(fs::exists(credentials_path_));
}

TEST_F(ApiTest, RefreshAnsweredAfterANewSignInIsDropped) {
  auth::StoredCredentials old = store_signed_in();
  service_.create_account("bob@example.com", kPassword);
  ApiClient api = make_client();
  service_.inject_fault("POST", "/api/auth/refresh", Fault::gated("refresh"));
  // The caller's refresh reports success even though its tokens are dropped, since the client
  // holds a working account by then.
  std::jthread refresher([&] { EXPECT_THAT(api.refresh_token(), IsOk()); });
  ASSERT_TRUE(service_.wait_at_gate("refresh"));
  // The login has to finish while the refresh is still held, so it cannot wait for a refresh in
  // flight. As above, its result is checked once the gate is open.
  auto bob = api.login("bob@example.com", kPassword);
  service_.open_gate("refresh");
  ASSERT_THAT(bob, IsOk());
  refresher.join();
  EXPECT_EQ(api.current_user(), "bob@example.com");
  // Memory and file must agree on bob. Ann's late pair written over his tokens would leave his
  // address next to her session.
  EXPECT_EQ(stored()->tokens, *bob);
}

TEST_F(ApiTest, RefreshRejectedAfterANewSignInKeepsTheNewAccount) {
  store_signed_in();
  service_.create_account("bob@example.com", kPassword);
  ApiClient api = make_client();
  // The refusal is held until the new sign-in has finished, however long that takes.
  service_.inject_fault("POST", "/api/auth/refresh", Fault::with_status(401, "spent").at_gate("refresh"));
  // The 401 is about ann's refresh token. It must neither sign bob out nor reach the caller as an
  // error, because the account it refers to is no longer the current one.
  std::jthread refresher([&] { EXPECT_THAT(api.refresh_token(), IsOk()); });
  ASSERT_TRUE(service_.wait_at_gate("refresh"));
  auto bob = api.login("bob@example.com", kPassword);
  service_.open_gate("refresh");
  ASSERT_THAT(bob, IsOk());
  refresher.join();
  EXPECT_EQ(api.current_user(), "bob@example.com");
  // Stops the test if the file is gone, as the next line dereferences the record.
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->tokens, *bob);
}

// ---- identity and status ------------------------------------------------------------------------

TEST_F(ApiTest, IdentityWhenSignedOut) {
  ApiClient api = make_client();
  EXPECT_EQ(api.current_user(), std::nullopt);
  EXPECT_THAT(api.current_user_id(), HasFullMessage("Not authenticated"));
  // Being signed out is known locally, so neither question costs a request.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ApiTest, StoredUserIdNeedsNoRequest) {
  auth::StoredCredentials record = store_signed_in();
  ApiClient api = make_client();
  EXPECT_EQ(api.current_user(), kEmail);
  EXPECT_EQ(api.current_user_id().value(), *record.user_id);
  // The id saved at sign-in answers the question, so it also works without a connection.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ApiTest, MissingUserIdIsFetchedOnceAndPersisted) {
  auth::StoredCredentials record = store_signed_in();
  record.user_id.reset();
  // A second, different id is planted in the token pair. The client must ask the service rather
  // than take this one as a substitute for the missing id.
  record.tokens.user_id = "from-tokens";
  ASSERT_THAT(record.save(credentials_path_), IsOk());
  ApiClient api = make_client();
  CaptureLogs logs;
  auto id = api.current_user_id();
  ASSERT_THAT(id, IsOk());
  EXPECT_EQ(*id, *service_.user_id(kEmail));
  // The fetched id goes into the record's own field, while the pair keeps "from-tokens": filling
  // in the id must not rewrite the tokens.
  EXPECT_EQ(stored()->user_id, *id);
  EXPECT_EQ(stored()->tokens.user_id, "from-tokens");
  EXPECT_EQ(logs.messages(Level::Info, kAccountLogTarget),
            std::vector<std::string>{"Persisted user_id from status endpoint: " + *id});
  EXPECT_EQ(logs.messages(Level::Debug, kAccountLogTarget),
            (std::vector<std::string>{"user_id not in stored credentials, fetching from status endpoint",
                                      "Checking API status"}));
  EXPECT_EQ(api.current_user_id().value(), *id);
  // Still one status request after two calls, so the second answer came from the id that the first
  // had saved.
  EXPECT_EQ(service_.requests("GET", "/api/status").size(), 1u);
}

TEST_F(ApiTest, StatusWithoutUserIdOrConnectedFails) {
  struct Case {
    const char* name;
    std::function<void(kelvo::standin::StandIn&)> setup;
    std::string want;
  };
  for (const Case& c : {
           Case{"user_id_null", [](auto& s) { s.hide_user_id_in_status(true); },
                "Server did not return user_id. Your session may be invalid. Please run `kelvo login` again."},
           Case{"no_connected",
                [](auto& s) {
                  // Signed in, the reply is read from the envelope's "data". Its object closes at
                  // character 38, and that is where the missing field is noticed.
                  s.inject_fault("GET", "/api/status",
                                 Fault::with_status(200, R"({"success":true,"data":{"user_id":"u"}})"));
                },
                "error decoding response body: missing field `connected` at line 1 column 38"},
       }) {
    SCOPED_TRACE(c.name);
    auth::StoredCredentials record = store_signed_in();
    // A stored id would answer without a request and the faulty reply would never be read.
    record.user_id.reset();
    ASSERT_THAT(record.save(credentials_path_), IsOk());
    c.setup(service_);
    ApiClient api = make_client();
    EXPECT_THAT(api.current_user_id(), HasFullMessage(c.want));
    // A failed lookup leaves the record without an id, so a later call asks again.
    EXPECT_EQ(stored()->user_id, std::nullopt);
    // Undoes the first case's setting, because the service outlives the loop body.
    service_.hide_user_id_in_status(false);
  }
}

TEST_F(ApiTest, StatusWhenSignedOutIsABareRecordWithoutToken) {
  ApiClient api = make_client();
  auto status = api.check_status();
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ(*status, (StatusResponse{std::nullopt, true, std::nullopt}));
  // The request goes out without an Authorization header instead of failing with "Not
  // authenticated", so the check also works before the first sign-in.
  EXPECT_EQ(service_.requests("GET", "/api/status").at(0).header("Authorization"), std::nullopt);
  // The status is not looked at; an envelope is not a status record.
  service_.inject_fault("GET", "/api/status", Fault::with_status(503, R"({"success":true,"data":{}})"));
  // The signed-out reply is read as the status record itself, so "success" and "data" are unknown
  // keys that get skipped. The missing field is reported at the outer closing brace, character 26,
  // and the 503 plays no part.
  EXPECT_THAT(api.check_status(),
              HasFullMessage("error decoding response body: missing field `connected` at line 1 column 26"));
}

}  // namespace
}  // namespace kelvo_client::api::client::testing
