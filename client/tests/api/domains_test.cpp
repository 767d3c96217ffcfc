// Subdomain and custom domain operations and their cache in the stored credentials.
#include "api/client.h"
#include "api_fixture.h"
#include "support/log.h"

namespace kelvo_client::api::client::testing {
namespace {

using kelvo::standin::Fault;
using support::log::CaptureLogs;
using support::log::Level;
using support::testing::HasFullMessage;
using support::testing::HasMessage;
using support::testing::IsOk;

// Checks that the subdomain and custom domain calls keep two copies of each value in step: the one
// the client holds, read through stored_subdomain() and stored_custom_domain(), and the
// credentials file, read through stored(). Signed-in tests start from signed_in_with_cache(), so a
// value that must survive a call shows up as the "cached" one. Replies come from the service's own
// endpoints or, through envelope_reply(), from a payload set by the test. A failed save is only a
// warning for a lookup but an error for a subdomain claim, and in both cases the client keeps the
// new value.
constexpr std::string_view kDomainsLogTarget = "kelvo_client::api::client";

class DomainsTest : public ApiTest {
 protected:
  // Signed in with a subdomain and custom domain already cached.
  ApiClient signed_in_with_cache() {
    auth::StoredCredentials record = store_signed_in();
    record.subdomain = "cached";
    record.custom_domain = "cached.example.com";
    // The save must come before make_client(), because the client takes its cached values from
    // this file when it is created.
    EXPECT_THAT(record.save(credentials_path_), IsOk());
    return make_client();
  }
  // Replaces the credentials file by a folder, so that the next save fails.
  void break_credentials_file() {
    // The file has to go first, since no folder can be made at a path that a regular file still
    // holds.
    fs::remove(credentials_path_);
    fs::create_directories(credentials_path_);
  }
  // Puts `data` into a successful envelope as raw JSON text without escaping it, so callers must
  // pass a complete JSON value. The 200 status takes the client past its status check and tests
  // only how it reads the payload.
  void envelope_reply(const char* method, const char* path, const std::string& data) {
    service_.inject_fault(method, path, Fault::with_status(200, R"({"success":true,"data":)" + data + "}"));
  }
};

// A missing key, a null and an object with only a url all read as "no subdomain", which is a
// success. Such an answer must not erase the cached value or touch the file, so the whole file
// text is compared before and after.
TEST_F(DomainsTest, SubdomainWithoutValueLeavesTheCache) {
  struct Case {
    const char* name;
    std::optional<std::string> data;  // none: the service's own reply (no subdomain)
  };
  for (const Case& c : {Case{"service_has_none", std::nullopt}, Case{"empty_object", "{}"},
                        Case{"null", R"({"subdomain":null})"}, Case{"url_only", R"({"url":"https://x.kelvo.test"})"}}) {
    SCOPED_TRACE(c.name);
    ApiClient api = signed_in_with_cache();
    std::string before = read_file(credentials_path_);
    if (c.data) envelope_reply("GET", "/api/sync/subdomain", *c.data);
    CaptureLogs logs;
    auto sub = api.get_subdomain();
    ASSERT_THAT(sub, IsOk());
    EXPECT_EQ(*sub, std::nullopt);
    EXPECT_EQ(api.stored_subdomain(), "cached");
    EXPECT_EQ(read_file(credentials_path_), before);
    EXPECT_EQ(logs.lines().size(), 1u);  // only "Fetching subdomain from server"
  }
}

TEST_F(DomainsTest, ReportedSubdomainIsCachedEveryTime) {
  ApiClient api = signed_in_with_cache();
  service_.set_subdomain(kEmail, "ann");
  // The second round gets the value the client already holds. With the file removed before each
  // call, finding "ann" in it again proves that the save is not skipped for an unchanged value.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    fs::remove(credentials_path_);
    CaptureLogs logs;
    EXPECT_EQ(api.get_subdomain().value(), "ann");
    EXPECT_EQ(stored()->subdomain, "ann");  // the file is written again each time
    EXPECT_EQ(logs.messages(Level::Debug, kDomainsLogTarget),
              std::vector<std::string>{"Fetching subdomain from server"});
    EXPECT_EQ(logs.messages(Level::Info, kDomainsLogTarget),
              std::vector<std::string>{"Cached subdomain from server: ann"});
  }
  envelope_reply("GET", "/api/sync/subdomain", R"({"subdomain":""})");
  EXPECT_EQ(api.get_subdomain().value(), "");
  EXPECT_EQ(stored()->subdomain, "");
}

// The lookup itself succeeded, so a failed save must not turn it into an error. The client's own
// copy moves on to "ann" while the disk keeps nothing, and the "Cached" line is logged after the
// warning-level failure as well.
TEST_F(DomainsTest, SubdomainCacheThatCannotBeWrittenIsOnlyAWarning) {
  ApiClient api = signed_in_with_cache();
  service_.set_subdomain(kEmail, "ann");
  break_credentials_file();
  CaptureLogs logs;
  EXPECT_EQ(api.get_subdomain().value(), "ann");
  EXPECT_EQ(api.stored_subdomain(), "ann");
  EXPECT_EQ(logs.messages(Level::Warn, kDomainsLogTarget),
            std::vector<std::string>{"Failed to save subdomain to credentials: Is a directory (os error 21)"});
  EXPECT_EQ(logs.messages(Level::Info, kDomainsLogTarget),
            std::vector<std::string>{"Cached subdomain from server: ann"});
}

// The request carries the caller's "Ann-Site" unchanged, while the cache and the log take
// "ann-site" from the reply. Storing the argument instead would leave a spelling that the service
// does not use.
TEST_F(DomainsTest, ClaimStoresTheServicesSpelling) {
  ApiClient api = signed_in_with_cache();
  CaptureLogs logs;
  auto claimed = api.claim_subdomain("Ann-Site");
  ASSERT_THAT(claimed, IsOk());
  EXPECT_EQ(*claimed, (SubdomainClaimResponse{"ann-site", "https://ann-site.kelvo.test"}));
  EXPECT_EQ(stored()->subdomain, "ann-site");
  EXPECT_EQ(service_.requests("POST", "/api/sync/claim-subdomain").at(0).body, R"({"subdomain":"Ann-Site"})");
  EXPECT_EQ(logs.messages(Level::Info, kDomainsLogTarget),
            (std::vector<std::string>{"Claiming subdomain: Ann-Site",
                                      "Claimed subdomain: ann-site -> https://ann-site.kelvo.test"}));
}

TEST_F(DomainsTest, ClaimFailures) {
  service_.create_account("bob@example.com", kPassword);
  service_.set_subdomain("bob@example.com", "taken");
  struct Case {
    const char* name;
    std::string subdomain;
    std::optional<std::string> data;
    std::string want;
  };
  for (const Case& c : {
           Case{"taken", "taken", std::nullopt,
                R"(Request failed: 409 Conflict - {"success":false,"data":null,"error":"Subdomain is already taken"})"},
           Case{"payload_without_url", "ann", R"({"subdomain":"ann"})",
                "error decoding response body: missing field `url` at line 1 column 42"},
       }) {
    SCOPED_TRACE(c.name);
    ApiClient api = signed_in_with_cache();
    if (c.data) envelope_reply("POST", "/api/sync/claim-subdomain", *c.data);
    EXPECT_THAT(api.claim_subdomain(c.subdomain), HasFullMessage(c.want));
    // Neither a refusal nor an unreadable success reply may replace the stored subdomain.
    EXPECT_EQ(stored()->subdomain, "cached");
  }
}

// Unlike get_subdomain(), a claim reports the failed save to its caller. The service has already
// granted the name by then, so the client's copy still changes to "ann"; the "Claimed subdomain"
// line is missing because the call ends before it.
TEST_F(DomainsTest, ClaimWhoseSaveFailsReturnsTheErrorButKeepsTheValue) {
  ApiClient api = signed_in_with_cache();
  break_credentials_file();
  CaptureLogs logs;
  EXPECT_THAT(api.claim_subdomain("ann"), HasFullMessage("Is a directory (os error 21)"));
  EXPECT_EQ(api.stored_subdomain(), "ann");
  EXPECT_EQ(logs.messages(Level::Info, kDomainsLogTarget), std::vector<std::string>{"Claiming subdomain: ann"});
}

// An account without a custom domain still gets a record, because the CNAME target is needed to
// set one up. The null domain leaves both cached copies as they were.
TEST_F(DomainsTest, CustomDomainFallbackRecordWithoutDomain) {
  ApiClient api = signed_in_with_cache();
  std::string before = read_file(credentials_path_);
  auto info = api.get_custom_domain();
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(*info, (CustomDomainInfo{std::nullopt, std::nullopt, std::nullopt, "sites.kelvo.test"}));
  // Absent values are written as explicit nulls; leaving the keys out would change the JSON text
  // that readers of this record get.
  EXPECT_EQ(support::json::to_string(*info).value(),
            R"({"domain":null,"status":null,"url":null,"cname_target":"sites.kelvo.test"})");
  EXPECT_EQ(api.stored_custom_domain(), "cached.example.com");
  EXPECT_EQ(read_file(credentials_path_), before);
}

TEST_F(DomainsTest, ReportedCustomDomainIsCached) {
  ApiClient api = signed_in_with_cache();
  service_.set_custom_domain(kEmail, "www.ann.test", "active");
  CaptureLogs logs;
  auto info = api.get_custom_domain();
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(*info, (CustomDomainInfo{"www.ann.test", "active", "https://www.ann.test", "sites.kelvo.test"}));
  EXPECT_EQ(stored()->custom_domain, "www.ann.test");
  EXPECT_EQ(logs.messages(Level::Info, kDomainsLogTarget),
            std::vector<std::string>{"Cached custom domain from server: www.ann.test"});
  // Breaking the file only now lets one client show both outcomes: the first lookup saves, and the
  // second still succeeds but warns.
  break_credentials_file();
  CaptureLogs again;
  ASSERT_THAT(api.get_custom_domain(), IsOk());
  EXPECT_EQ(again.messages(Level::Warn, kDomainsLogTarget),
            std::vector<std::string>{"Failed to save custom domain to credentials: Is a directory (os error 21)"});
}

TEST_F(DomainsTest, ClaimCustomDomain) {
  struct Case {
    const char* name;
    std::optional<std::string> data;  // none: the service's own reply
    // Expected custom domain in the file after the claim; with a null domain in the reply it is
    // the earlier cached value.
    std::optional<std::string> stored;
    std::vector<std::string> info;
  };
  for (const Case& c : {
           Case{"connected",
                std::nullopt,
                "www.ann.test",
                {"Claiming custom domain: WWW.Ann.test",
                 "Claimed custom domain: www.ann.test -> Some(\"https://www.ann.test\")"}},
           Case{"without_url",
                R"({"domain":"www.ann.test","cname_target":"t"})",
                "www.ann.test",
                {"Claiming custom domain: WWW.Ann.test", "Claimed custom domain: www.ann.test -> None"}},
           Case{"domain_null",
                R"({"domain":null,"cname_target":"t"})",
                "cached.example.com",
                {"Claiming custom domain: WWW.Ann.test"}},
       }) {
    SCOPED_TRACE(c.name);
    ApiClient api = signed_in_with_cache();
    if (c.data) envelope_reply("POST", "/api/sync/claim-custom-domain", *c.data);
    // Removing the file makes the check below prove a write. In the domain_null case
    // "cached.example.com" can then only come from the client's own copy.
    fs::remove(credentials_path_);
    CaptureLogs logs;
    ASSERT_THAT(api.claim_custom_domain("WWW.Ann.test"), IsOk());
    EXPECT_EQ(stored()->custom_domain, c.stored);  // the file is written even without a domain
    EXPECT_EQ(logs.messages(Level::Info, kDomainsLogTarget), c.info);
  }
}

// `cname_target` is the one required value here: absent and null both fail, although a null domain
// is accepted elsewhere. Lookup and claim share this rule, and a failed decode leaves the cached
// domain alone even though the reply named another one.
TEST_F(DomainsTest, CustomDomainWithoutCnameTargetIsUndecodable) {
  for (const char* data : {R"({"domain":"www.ann.test"})", R"({"domain":"www.ann.test","cname_target":null})"}) {
    SCOPED_TRACE(data);
    ApiClient api = signed_in_with_cache();
    envelope_reply("GET", "/api/sync/custom-domain", data);
    EXPECT_THAT(api.get_custom_domain(), HasMessage("error decoding response body"));
    envelope_reply("POST", "/api/sync/claim-custom-domain", data);
    EXPECT_THAT(api.claim_custom_domain("www.ann.test"), HasMessage("error decoding response body"));
    EXPECT_EQ(api.stored_custom_domain(), "cached.example.com");
  }
}

// Sign-out must clear the client's own copies too, or the next account would see the domains of
// the previous one.
TEST_F(DomainsTest, CachedValuesGoWithSignOut) {
  ApiClient api = signed_in_with_cache();
  EXPECT_EQ(api.stored_subdomain(), "cached");
  ASSERT_THAT(api.logout(), IsOk());
  EXPECT_EQ(api.stored_subdomain(), std::nullopt);
  EXPECT_EQ(api.stored_custom_domain(), std::nullopt);
}

// No session is stored before make_client(), so both calls must stop at the sign-in check. The
// empty request list proves that this happens before anything is sent.
TEST_F(DomainsTest, SignedOutOperationsFailWithoutRequest) {
  ApiClient api = make_client();
  EXPECT_THAT(api.get_subdomain(), HasFullMessage("Not authenticated"));
  EXPECT_THAT(api.claim_custom_domain("x.test"), HasFullMessage("Not authenticated"));
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace kelvo_client::api::client::testing
