// Subdomain and custom-domain commands through the dispatcher against the stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/app_harness.h"
#include "common/test_support.h"
#include "standin/standin.h"

namespace app_lib::commands {
namespace {

namespace fs = std::filesystem;
using kelvo::standin::Fault;
using kelvo_client::test_support::read_file;
using testing::Answer;
using testing::AppHarness;
using ::testing::ElementsAre;
using testing::HarnessOptions;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kEmail;
using testing::Level;
using ::testing::Not;

// The name in lower case as the service returns it, whatever spelling the claim was sent with.
constexpr const char* kClaimedSite = R"({"subdomain":"mysite","url":"https://mysite.kelvo.test"})";
// The full record from the service, expected from a fetch and from a claim alike.
constexpr const char* kConnectedDomain =
    R"({"domain":"www.mysite.test","status":"pending","url":"https://www.mysite.test",)"
    R"("cname_target":"sites.kelvo.test"})";
// The answer when the fetch fails but a domain is cached. Only the domain is remembered, so status
// and url are null. The target ends in ".example" where the service's own ends in ".test", which
// lets a test tell the two sources apart.
constexpr const char* kFallbackDomain =
    R"({"domain":"www.mysite.test","status":null,"url":null,"cname_target":"sites.kelvo.example"})";

struct SignedOutCase {
  const char* command;
  const char* args;
  Answer want;
};

// Without an account a read has nothing to report and answers null as a success, while a claim is
// an error. Neither may reach the service or leave a line in the log.
TEST(SignedOut, ReadsAnswerNullAndClaimsAreRefusedWithoutARequest) {
  for (const SignedOutCase& c :
       {SignedOutCase{"get_subdomain", "{}", Answer::success("null")},
        SignedOutCase{"get_custom_domain", "{}", Answer::success("null")},
        SignedOutCase{"claim_subdomain", R"({"subdomain":"mysite"})", Answer::failure("Not authenticated")},
        SignedOutCase{"claim_custom_domain", R"({"domain":"www.mysite.test"})",
                      Answer::failure("Not authenticated")}}) {
    SCOPED_TRACE(c.command);
    // The default harness is signed out, and a new one per row keeps requests and messages apart.
    AppHarness app;
    EXPECT_EQ(app.invoke(c.command, c.args), c.want);
    EXPECT_THAT(app.service().requests(), IsEmpty());
    for (Level level : {Level::Error, Level::Warn, Level::Info}) EXPECT_THAT(app.messages(level), IsEmpty());
  }
}

// The first read asks the service and writes the name to the credentials file. Later reads are
// answered from there.
TEST(Subdomain, FetchedOnceThenAnsweredFromTheCredentials) {
  AppHarness app({.signed_in = true});
  app.service().set_subdomain(kEmail, "mysite");
  EXPECT_EQ(app.invoke("get_subdomain"), Answer::success(R"("mysite")"));
  EXPECT_THAT(read_file(app.credentials_file()), HasSubstr(R"("subdomain": "mysite")"));

  app.service().clear_requests();
  // If the second read asked the service after all, it would run into this fault and answer null
  // instead of the name.
  app.service().inject_fault("GET", "/api/sync/subdomain", Fault::with_status(500, "boom"));
  EXPECT_EQ(app.invoke("get_subdomain"), Answer::success(R"("mysite")"));
  EXPECT_THAT(app.service().requests(), IsEmpty());
  for (Level level : {Level::Error, Level::Warn, Level::Info}) EXPECT_THAT(app.messages(level), IsEmpty());
}

// The absence of a name is not cached: the credentials file must stay the same byte for byte.
TEST(Subdomain, NoneOnTheServiceAnswersNullAndWritesNothing) {
  AppHarness app({.signed_in = true});
  const std::string before = read_file(app.credentials_file());
  EXPECT_EQ(app.invoke("get_subdomain"), Answer::success("null"));
  EXPECT_EQ(read_file(app.credentials_file()), before);
}

// A failed fetch is not a failure of the command. The caller gets the same null as for an account
// without a name, and only the warning tells the two apart.
TEST(Subdomain, FailedFetchAnswersNullWithAWarning) {
  AppHarness app({.signed_in = true});
  app.service().inject_fault("GET", "/api/sync/subdomain", Fault::with_status(500, "boom"));
  EXPECT_EQ(app.invoke("get_subdomain"), Answer::success("null"));
  EXPECT_THAT(app.messages(Level::Warn),
              ElementsAre("Failed to fetch subdomain from server: Request failed: 500 Internal Server Error - boom"));
}

// The argument is sent as typed, with its blanks and capitals; cleaning it up is left to the
// service. What gets cached is the name in the reply, "mysite", not " MySite ".
TEST(Subdomain, ClaimKeepsTheServicesSpelling) {
  AppHarness app({.signed_in = true});
  EXPECT_EQ(app.invoke("claim_subdomain", R"({"subdomain":" MySite "})"), Answer::success(kClaimedSite));
  // Two blanks follow the colon: one belongs to the message and one to the argument.
  EXPECT_THAT(app.messages(Level::Info), ElementsAre("Claiming subdomain:  MySite "));
  ASSERT_EQ(app.service().requests("POST", "/api/sync/claim-subdomain").size(), 1u);
  EXPECT_EQ(app.service().requests("POST", "/api/sync/claim-subdomain")[0].body, R"({"subdomain":" MySite "})");

  // With the requests cleared, an empty list afterwards proves that the name came from the cache
  // filled by the claim.
  app.service().clear_requests();
  EXPECT_EQ(app.invoke("get_subdomain"), Answer::success(R"("mysite")"));
  EXPECT_THAT(app.service().requests(), IsEmpty());
}

TEST(Subdomain, RefusedClaimIsAServerErrorAndKeepsTheCachedName) {
  AppHarness app({.signed_in = true});
  // A second account has to own the name for the service to answer with a conflict.
  app.service().create_account("other@kelvo.test", "password456");
  app.service().set_subdomain("other@kelvo.test", "taken");
  // An ASSERT, because the last check means nothing unless this claim has succeeded and stored
  // "mysite".
  ASSERT_EQ(app.invoke("claim_subdomain", R"({"subdomain":"mysite"})"), Answer::success(kClaimedSite));

  EXPECT_EQ(app.invoke("claim_subdomain", R"({"subdomain":"taken"})"),
            Answer::failure(R"(Server error: Request failed: 409 Conflict - )"
                            R"({"success":false,"data":null,"error":"Subdomain is already taken"})"));
  EXPECT_EQ(app.invoke("get_subdomain"), Answer::success(R"("mysite")"));
}

// The number 7 is rejected while the arguments are decoded, so the command does not get as far as
// sending a request.
TEST(Subdomain, ClaimWithoutItsArgumentIsRefusedByTheBridge) {
  AppHarness app({.signed_in = true});
  EXPECT_EQ(app.invoke("claim_subdomain", R"({"subdomain":7})"),
            Answer::failure("invalid args `subdomain` for command `claim_subdomain`: "
                            "invalid type: integer `7`, expected a string"));
  EXPECT_THAT(app.service().requests(), IsEmpty());
}

TEST(CustomDomain, AnswersTheServicesRecord) {
  AppHarness app({.signed_in = true});
  app.service().set_custom_domain(kEmail, "www.mysite.test");
  EXPECT_EQ(app.invoke("get_custom_domain"), Answer::success(kConnectedDomain));
}

// An account without a domain still gets a record, with the target it needs for the setup. That
// differs from the bare null given when signed out or when a fetch fails with nothing cached.
TEST(CustomDomain, RecordWithoutADomainIsAnsweredAsItCame) {
  AppHarness app({.signed_in = true});
  EXPECT_EQ(app.invoke("get_custom_domain"),
            Answer::success(R"({"domain":null,"status":null,"url":null,"cname_target":"sites.kelvo.test"})"));
}

// One way for the fetch to fail, with the answer and the single warning it must produce.
struct FallbackCase {
  const char* name;
  bool cached;  // a successful fetch cached the domain first
  Fault fault;
  Answer want;
  std::string warning;
};

// Makes a failing case print its name instead of its bytes.
void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

class CustomDomainFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(CustomDomainFallback, FailedFetchAnswersTheCachedDomainOrNull) {
  const FallbackCase& c = GetParam();
  AppHarness app({.signed_in = true});
  // Fills the cache through a real fetch. This has to come before the fault is injected, or the
  // fetch itself would fail and nothing would be cached.
  if (c.cached) {
    app.service().set_custom_domain(kEmail, "www.mysite.test");
    ASSERT_EQ(app.invoke("get_custom_domain"), Answer::success(kConnectedDomain));
  }
  app.service().inject_fault("GET", "/api/sync/custom-domain", c.fault);
  EXPECT_EQ(app.invoke("get_custom_domain"), c.want);
  EXPECT_THAT(app.messages(Level::Warn), ElementsAre(c.warning));
}

// The third row is a reply with status 200 and "success":true whose data lacks "cname_target". It
// cannot be decoded, so it counts as a failed fetch and the cached domain is used, just as after a
// 500.
INSTANTIATE_TEST_SUITE_P(
    Failures, CustomDomainFallback,
    ::testing::Values(
        FallbackCase{"service_error_cached", true, Fault::with_status(500, "boom"), Answer::success(kFallbackDomain),
                     "Failed to fetch custom domain from server: Request failed: 500 Internal Server Error - boom"},
        FallbackCase{"service_error_nothing_cached", false, Fault::with_status(500, "boom"), Answer::success("null"),
                     "Failed to fetch custom domain from server: Request failed: 500 Internal Server Error - boom"},
        FallbackCase{"reply_without_cname_target", true,
                     Fault::with_status(200, R"({"success":true,"data":{"domain":"www.mysite.test"},"error":null})"),
                     Answer::success(kFallbackDomain),
                     "Failed to fetch custom domain from server: error decoding response body"}),
    [](const ::testing::TestParamInfo<FallbackCase>& info) { return std::string(info.param.name); });

TEST(CustomDomain, ClaimAnswersTheRecordAndCachesItsDomain) {
  AppHarness app({.signed_in = true});
  EXPECT_EQ(app.invoke("claim_custom_domain", R"({"domain":"WWW.MySite.test"})"), Answer::success(kConnectedDomain));
  EXPECT_THAT(app.messages(Level::Info), ElementsAre("Claiming custom domain: WWW.MySite.test"));

  app.service().inject_fault("GET", "/api/sync/custom-domain", Fault::with_status(503, "down"));
  EXPECT_EQ(app.invoke("get_custom_domain"), Answer::success(kFallbackDomain));
}

// The service's refusal is passed on with its body, and the refused name must not end up in the
// credentials file.
TEST(CustomDomain, RefusedClaimIsAServerError) {
  AppHarness app({.signed_in = true});
  EXPECT_EQ(app.invoke("claim_custom_domain", R"({"domain":"no-dot"})"),
            Answer::failure(R"(Server error: Request failed: 400 Bad Request - )"
                            R"({"success":false,"data":null,"error":"Invalid domain"})"));
  EXPECT_THAT(read_file(app.credentials_file()), Not(HasSubstr("no-dot")));
}

}  // namespace
}  // namespace app_lib::commands
