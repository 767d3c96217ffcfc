// Account commands through the dispatcher against the stand-in: sign-in and sign-up replies
// sorted into their error texts, sign-out, who is signed in, and the access token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/app_harness.h"
#include "common/test_support.h"
#include "support/log.h"

namespace app_lib::commands {
namespace {

namespace fs = std::filesystem;
using kelvo::standin::Fault;
using kelvo_client::test_support::write_file;
using testing::Answer;
using testing::AppHarness;
using ::testing::ElementsAre;
using testing::HarnessOptions;
using ::testing::IsEmpty;
using testing::kEmail;
using testing::kPassword;
using testing::Level;

constexpr const char* kClientTarget = "kelvo_client::api::client";
constexpr const char* kMasked = "a***@kelvo.test";

// Both login and signup take these two keys, so one builder serves every case.
std::string credentials_args(std::string_view email, std::string_view password) {
  return R"({"email":)" + testing::quoted(email) + R"(,"password":)" + testing::quoted(password) + "}";
}

// The result is compared as text with the command's answer, so the key order and the absence of
// spaces are part of what the tests pin down.
std::string auth_response(std::string_view email, std::string_view user_id) {
  return R"({"email":)" + testing::quoted(email) + R"(,"user_id":)" + testing::quoted(user_id) + "}";
}

// One refused sign-in. The rows are filled in by position, so the order of the fields matters;
// since `want` follows `email`, a row has to spell out `email` even where it equals the default.
struct SignInCase {
  const char* name;
  const char* command;  // "login" or "signup"
  const char* password;
  bool existing_account;       // kEmail has an account (password kPassword) before the call
  std::optional<Fault> fault;  // on the command's route
  const char* email = testing::kEmail;
  const char* want;  // the error text the interface receives
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in a failure instead
// of the raw bytes of the struct.
void PrintTo(const SignInCase& c, std::ostream* os) { *os << c.name; }

class SignInRefusals : public ::testing::TestWithParam<SignInCase> {};

TEST_P(SignInRefusals, AnswerTheErrorTextAndStoreNothing) {
  const SignInCase& c = GetParam();
  AppHarness app;
  if (c.existing_account) app.service().create_account(kEmail, kPassword);
  // The command name doubles as the last part of the route, so "signup" faults "/api/auth/signup".
  // The fault must be in place before the command runs and leaves the later check_auth alone.
  const std::string route = std::string("/api/auth/") + c.command;
  if (c.fault) app.service().inject_fault("POST", route, *c.fault);

  EXPECT_EQ(app.invoke(c.command, credentials_args(c.email, c.password)), Answer::failure(c.want));
  // A refusal must leave no trace in either place: no credentials file on disk, and no account
  // that check_auth would still report.
  EXPECT_FALSE(fs::exists(app.credentials_file()));
  EXPECT_EQ(app.invoke("check_auth"), Answer::success("null"));
  // The search is for the plain password text, so a new row needs a password that no log line
  // would contain by chance as an ordinary word.
  EXPECT_FALSE(app.logs().any_contains(c.password)) << "a password reached a log line";
}

// The rows show that the wording of a failure decides its class more than the status does. A 500
// saying "Invalid session store" or "credential store offline" becomes "Invalid credentials", and
// one that mentions the network becomes a network error. For signup, a message that an email
// exists wins even over the code "password_rule", while that code alone is enough for "Weak
// password". A 201 is refused too, so login does not take every 2xx status as success.
INSTANTIATE_TEST_SUITE_P(
    Replies, SignInRefusals,
    ::testing::Values(
        SignInCase{"login_wrong_password", "login", "not-the-password", true, {}, kEmail, "Invalid credentials"},
        SignInCase{"login_unknown_account", "login", kPassword, false, {}, kEmail, "Invalid credentials"},
        SignInCase{"login_500_saying_invalid", "login", kPassword, true,
                   Fault::with_status(500, "Invalid session store"), kEmail, "Invalid credentials"},
        SignInCase{"login_503", "login", kPassword, true, Fault::with_status(503, "try later"), kEmail,
                   "Server error: 503 Service Unavailable: try later"},
        SignInCase{"login_201", "login", kPassword, true, Fault::with_status(201, "{}"), kEmail,
                   "Server error: 201 Created: {}"},
        SignInCase{"login_500_saying_network", "login", kPassword, true,
                   Fault::with_status(500, "upstream network down"), kEmail,
                   "Network error: 500 Internal Server Error: upstream network down"},
        SignInCase{"login_envelope_unsuccessful", "login", kPassword, true, Fault::unsuccessful("Account locked"),
                   kEmail, "Server error: Account locked"},
        SignInCase{"login_500_saying_credential", "login", kPassword, true,
                   Fault::with_status(500, "credential store offline"), kEmail, "Invalid credentials"},
        SignInCase{"signup_existing_email", "signup", kPassword, true, {}, kEmail, "Email already exists"},
        SignInCase{"signup_short_password",
                   "signup",
                   "short",
                   false,
                   {},
                   kEmail,
                   "Weak password: Password must be at least 8 characters"},
        SignInCase{"signup_invalid_email",
                   "signup",
                   kPassword,
                   false,
                   {},
                   "no-at-sign",
                   "Server error: Invalid email address"},
        SignInCase{"signup_password_code_without_message", "signup", kPassword, false,
                   Fault::with_status(400, R"({"error":"password_rule"})"), kEmail, "Weak password: Password too weak"},
        SignInCase{"signup_password_code_with_a_message_not_naming_it", "signup", kPassword, false,
                   Fault::with_status(400, R"({"error":"password_rule","message":"Use at least 12 characters"})"),
                   kEmail, "Weak password: Use at least 12 characters"},
        SignInCase{"signup_400_not_json", "signup", kPassword, false, Fault::with_status(400, "oops", "text/plain"),
                   kEmail, "Server error: bad_request"},
        SignInCase{"signup_password_code_saying_email_exists", "signup", kPassword, false,
                   Fault::with_status(400, R"({"error":"password_rule","message":"That email exists already"})"),
                   kEmail, "Email already exists"},
        SignInCase{"signup_500_saying_weak", "signup", kPassword, false, Fault::with_status(500, "weak backend"),
                   kEmail, "Weak password: 500 Internal Server Error: weak backend"},
        SignInCase{"signup_500_saying_network", "signup", kPassword, false, Fault::with_status(500, "network down"),
                   kEmail, "Network error: 500 Internal Server Error: network down"},
        SignInCase{"signup_envelope_unsuccessful", "signup", kPassword, false, Fault::unsuccessful(), kEmail,
                   "Server error: Unknown error"}),
    [](const ::testing::TestParamInfo<SignInCase>& info) { return std::string(info.param.name); });

TEST(SignIn, LoginAnswersTheAccountAndLogsTheEmailMasked) {
  AppHarness app;
  app.service().create_account(kEmail, kPassword);
  // The service assigns the id, so the test reads it from there instead of expecting a fixed
  // value.
  const std::string user_id = *app.service().user_id(kEmail);

  EXPECT_EQ(app.invoke("login", credentials_args(kEmail, kPassword)), Answer::success(auth_response(kEmail, user_id)));
  EXPECT_TRUE(fs::exists(app.credentials_file()));
  EXPECT_EQ(app.invoke("check_auth"), Answer::success(auth_response(kEmail, user_id)));
  EXPECT_THAT(app.messages(Level::Info), ElementsAre(std::string("Login attempt for: ") + kMasked,
                                                     std::string("Login successful for: ") + kMasked));
  EXPECT_FALSE(app.logs().any_contains(kEmail)) << "an email address reached a log line";
  EXPECT_FALSE(app.logs().any_contains(kPassword)) << "a password reached a log line";
}

TEST(SignIn, SignupCreatesTheAccountAndSignsIn) {
  AppHarness app;
  Answer answer = app.invoke("signup", credentials_args(kEmail, kPassword));
  // This has to be an ASSERT: the next line dereferences the id of the account, which exists only
  // if signup created it.
  ASSERT_TRUE(app.service().has_account(kEmail));
  EXPECT_EQ(answer, Answer::success(auth_response(kEmail, *app.service().user_id(kEmail))));
  EXPECT_THAT(app.messages(Level::Info), ElementsAre(std::string("Signup attempt for: ") + kMasked,
                                                     std::string("Signup successful for: ") + kMasked));
  EXPECT_FALSE(app.logs().any_contains(kEmail));
}

TEST(SignIn, ReplyWithoutUserIdAnswersNull) {
  AppHarness app;
  app.service().create_account(kEmail, kPassword);
  // The service is told to leave out the id before login runs. The answer still carries the key
  // with a null value, so the interface receives the same shape either way.
  app.service().omit_user_id(true);
  EXPECT_EQ(app.invoke("login", credentials_args(kEmail, kPassword)),
            Answer::success(R"({"email":"author@kelvo.test","user_id":null})"));
}

TEST(SignIn, FailureLogsItsDescriptionBeforeAnswering) {
  AppHarness app;
  // No account was created, so the service refuses these credentials. The error line carries the
  // same description as the answer, behind the prefix "Login failed: ".
  EXPECT_EQ(app.invoke("login", credentials_args(kEmail, kPassword)), Answer::failure("Invalid credentials"));
  EXPECT_THAT(app.messages(Level::Error), ElementsAre("Login failed: Invalid credentials"));
}

TEST(SignIn, AFailedSubdomainLookupStillSignsIn) {
  AppHarness app;
  app.service().create_account(kEmail, kPassword);
  // Only the subdomain lookup is made to fail, not the login route. Its failure must end as a
  // warning under the client's log target and must not turn the sign-in into an error.
  app.service().inject_fault("GET", "/api/sync/subdomain", Fault::with_status(500, "boom"));
  EXPECT_TRUE(app.invoke("login", credentials_args(kEmail, kPassword)).ok);
  EXPECT_THAT(app.messages(Level::Warn, kClientTarget),
              ElementsAre("Failed to fetch subdomain: Request failed: 500 Internal Server Error - boom"));
}

TEST(SignIn, MissingArgumentsNeverReachTheService) {
  AppHarness app;
  // The arguments are checked before the command does its work, so the refusal names the absent
  // key and the service records no request at all.
  EXPECT_EQ(
      app.invoke("login", R"({"email":"a@b.test"})"),
      Answer::failure("invalid args `password` for command `login`: command login missing required key password"));
  EXPECT_THAT(app.service().requests(), IsEmpty());
}

TEST(SignOut, SignedInSignsOutAndTellsTheService) {
  AppHarness app({.signed_in = true});
  EXPECT_EQ(app.invoke("logout"), Answer::success("null"));
  EXPECT_FALSE(fs::exists(app.credentials_file()));
  // Exactly one request is expected, so a logout that is sent twice would fail here although the
  // user ends up signed out.
  EXPECT_EQ(app.service().requests("POST", "/api/auth/logout").size(), 1u);
  EXPECT_EQ(app.invoke("check_auth"), Answer::success("null"));
  // The command and the client log under different targets. The first check covers the command's
  // two lines, the second the client's own line.
  EXPECT_THAT(app.messages(Level::Info), ElementsAre("Logging out", "Logged out successfully"));
  EXPECT_THAT(app.messages(Level::Info, kClientTarget), ElementsAre("Logged out"));
}

TEST(SignOut, SignedOutSendsNothingAndSucceeds) {
  AppHarness app;
  EXPECT_EQ(app.invoke("logout"), Answer::success("null"));
  // With nobody signed in there is no session to end, so no request goes out, yet the command logs
  // and answers just as it does after a real sign-out.
  EXPECT_THAT(app.service().requests(), IsEmpty());
  EXPECT_THAT(app.messages(Level::Info), ElementsAre("Logging out", "Logged out successfully"));
}

TEST(SignOut, UnreachableServiceStillSignsOut) {
  AppHarness app({.signed_in = true});
  // The connection is dropped instead of answered. Telling the service is a courtesy: logout must
  // still succeed and forget the account locally, or a user without a network could never sign
  // out.
  app.service().inject_fault("POST", "/api/auth/logout", Fault::dropped(), 2);
  EXPECT_EQ(app.invoke("logout"), Answer::success("null"));
  EXPECT_EQ(app.invoke("check_auth"), Answer::success("null"));
}

TEST(SignOut, CredentialsThatCannotBeRemovedKeepTheAccount) {
  AppHarness app({.signed_in = true});
  // A non-empty folder where the file was: its removal fails whatever the user's rights.
  fs::remove(app.credentials_file());
  // Writing a file below the credentials path turns that path into a folder with something in it,
  // which a plain file removal cannot delete.
  write_file(app.credentials_file() / "keep", "x");

  // The expected text holds the Linux message and number for a folder that is not empty, so this
  // line ties the test to that platform.
  EXPECT_EQ(app.invoke("logout"), Answer::failure("Internal error: Directory not empty (os error 39)"));
  // The success line must be missing here, and so must the client's "Logged out", because the
  // sign-out stopped at the removal.
  EXPECT_THAT(app.messages(Level::Info), ElementsAre("Logging out"));
  EXPECT_THAT(app.messages(Level::Info, kClientTarget), IsEmpty());
  // The path now holds a folder, so this answer can only come from the account kept in memory. A
  // failed removal must not clear it, or the program would show a sign-out that the disk does not
  // reflect.
  EXPECT_EQ(app.invoke("check_auth"), Answer::success(auth_response(kEmail, *app.service().user_id(kEmail))));
}

TEST(WhoIsSignedIn, SignedOutAnswersNullWithoutARequest) {
  AppHarness app;
  EXPECT_EQ(app.invoke("check_auth"), Answer::success("null"));
  // Signed out is an ordinary state for both commands: they answer null with success, not an error
  // that the interface would have to sort out.
  EXPECT_EQ(app.invoke("get_access_token"), Answer::success("null"));
  EXPECT_THAT(app.service().requests(), IsEmpty());
}

TEST(WhoIsSignedIn, StoredUserIdIsAnsweredWithoutARequest) {
  AppHarness app({.signed_in = true});
  EXPECT_EQ(app.invoke("check_auth"), Answer::success(auth_response(kEmail, *app.service().user_id(kEmail))));
  // The id comes from the stored credentials, so asking who is signed in works without a network.
  EXPECT_THAT(app.service().requests(), IsEmpty());
  EXPECT_THAT(app.messages(Level::Info), IsEmpty());
}

TEST(WhoIsSignedIn, UserIdTheServiceCannotGiveIsNull) {
  AppHarness app;
  app.service().create_account(kEmail, kPassword);
  app.service().omit_user_id(true);
  ASSERT_TRUE(app.invoke("login", credentials_args(kEmail, kPassword)).ok);
  // The login stored no id, and now the status route fails as well. check_auth must still name the
  // account, with a null id, instead of passing the 500 on as an error.
  app.service().inject_fault("GET", "/api/status", Fault::with_status(500, "down"));
  EXPECT_EQ(app.invoke("check_auth"), Answer::success(R"({"email":"author@kelvo.test","user_id":null})"));
}

TEST(AccessToken, SignedInAnswersTheStoredToken) {
  AppHarness app;
  app.service().create_account(kEmail, kPassword);
  ASSERT_TRUE(app.invoke("login", credentials_args(kEmail, kPassword)).ok);
  Answer token = app.invoke("get_access_token");
  ASSERT_TRUE(token.ok);
  // The answer is JSON text, so the token arrives in quotes. Dropping the first and last character
  // gives the bare token: from a text of 5 characters, substr(1, 3) keeps the middle 3.
  EXPECT_TRUE(app.service().access_token_valid(token.text.substr(1, token.text.size() - 2))) << token.text;
  // A token that is still good for long enough is handed out as it is, with no refresh request. It
  // must not show up in the logs either.
  EXPECT_THAT(app.service().requests("POST", "/api/auth/refresh"), IsEmpty());
  EXPECT_FALSE(app.logs().any_contains(token.text.substr(1, token.text.size() - 2)));
}

TEST(AccessToken, TokenAboutToExpireIsRefreshedFirst) {
  AppHarness app;
  app.service().create_account(kEmail, kPassword);
  // The lifetime is set before login because it applies to the token that login receives. At 30
  // the token counts as about to expire, which makes get_access_token refresh it first.
  app.service().set_access_token_lifetime(30);
  ASSERT_TRUE(app.invoke("login", credentials_args(kEmail, kPassword)).ok);
  // Clears what login sent, so that the count below covers only what get_access_token itself
  // causes.
  app.service().clear_requests();

  Answer token = app.invoke("get_access_token");
  ASSERT_TRUE(token.ok);
  EXPECT_EQ(app.service().requests("POST", "/api/auth/refresh").size(), 1u);
  EXPECT_TRUE(app.service().access_token_valid(token.text.substr(1, token.text.size() - 2))) << token.text;
}

TEST(AccessToken, RefusedRefreshAnswersNullAndSignsOut) {
  AppHarness app;
  app.service().create_account(kEmail, kPassword);
  app.service().set_access_token_lifetime(30);
  ASSERT_TRUE(app.invoke("login", credentials_args(kEmail, kPassword)).ok);
  // This comes after login, so the client holds a refresh token that the service will no longer
  // accept when the short-lived access token needs replacing.
  app.service().expire_refresh_tokens(kEmail);

  // A refused refresh ends the session: the answer is null instead of an error, the account is
  // gone from memory, and the credentials file is removed, so a restart does not bring it back.
  EXPECT_EQ(app.invoke("get_access_token"), Answer::success("null"));
  EXPECT_EQ(app.invoke("check_auth"), Answer::success("null"));
  EXPECT_FALSE(fs::exists(app.credentials_file()));
}

}  // namespace
}  // namespace app_lib::commands
