// The development address: which values of KELVO_DEV_SERVER are taken, and that the bridge
// trusts the dev server's page only while one was taken (never in a release build).
#include "shell/dev_server.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "shell/app_context.h"
#include "shell/permissions.h"
#include "support/testing.h"

namespace app_lib::shell {
namespace {

using kelvo_client::support::testing::HasMessage;
using kelvo_client::support::testing::IsOk;

// The three states of `origin` are the three outcomes of parsing: success with no server, success
// with a server, and an error.
struct DevAddressCase {
  std::string name;
  std::string value;
  std::optional<std::string> origin;  // none: nothing taken; "!": refused

  // Found by GoogleTest through argument-dependent lookup, so a failing case is printed by its
  // name instead of as a dump of its bytes.
  friend void PrintTo(const DevAddressCase& c, std::ostream* os) { *os << c.name; }
};

class DevAddressTest : public ::testing::TestWithParam<DevAddressCase> {};

TEST_P(DevAddressTest, OnlyALoopbackHttpServerIsTaken) {
  const DevAddressCase& c = GetParam();
  // The second argument says whether this is a release build; false makes the value count.
  auto parsed = parse_dev_server(c.value, false);
  // An empty optional compares unequal to "!", so the unset case falls through to the checks
  // below.
  if (c.origin == "!") {
    EXPECT_THAT(parsed, HasMessage(fmt::format("KELVO_DEV_SERVER must be an http address on this machine with a "
                                               "port, such as http://localhost:5173/ (got \"{}\")",
                                               c.value)));
    return;
  }
  ASSERT_THAT(parsed, IsOk());
  if (!c.origin) {
    // The result and the optional inside it are separate layers: parsing succeeded, and what it
    // yielded is that no server was named.
    EXPECT_EQ(*parsed, std::nullopt);
    return;
  }
  EXPECT_EQ(*parsed, (DevServer{*c.origin, *c.origin + "/"}));
}

// The host is compared as a whole, so `localhost.evil.example` fails although it begins with an
// accepted name, and a user part is refused even when the host behind the @ is localhost. The port
// must be written out and lie between 1 and 65535: 0 and 65536 are the values just outside. After
// the port at most a single slash may follow.
INSTANTIATE_TEST_SUITE_P(
    Values, DevAddressTest,
    ::testing::Values(DevAddressCase{"unset", "", std::nullopt},
                      DevAddressCase{"vite_default", "http://localhost:5173/", "http://localhost:5173"},
                      DevAddressCase{"without_slash", "http://localhost:5173", "http://localhost:5173"},
                      DevAddressCase{"ipv4_loopback", "http://127.0.0.1:5173/", "http://127.0.0.1:5173"},
                      DevAddressCase{"ipv6_loopback", "http://[::1]:5174/", "http://[::1]:5174"},
                      DevAddressCase{"other_host", "http://192.168.1.5:5173/", "!"},
                      DevAddressCase{"named_host", "http://dev.example:5173/", "!"},
                      DevAddressCase{"host_with_user", "http://evil.example@localhost:5173/", "!"},
                      DevAddressCase{"loopback_lookalike", "http://localhost.evil.example:5173/", "!"},
                      DevAddressCase{"https", "https://localhost:5173/", "!"},
                      DevAddressCase{"app_scheme", "kelvo://app/", "!"},
                      DevAddressCase{"no_port", "http://localhost/", "!"},
                      DevAddressCase{"ipv6_no_port", "http://[::1]/", "!"},
                      DevAddressCase{"port_zero", "http://localhost:0/", "!"},
                      DevAddressCase{"port_too_big", "http://localhost:65536/", "!"},
                      DevAddressCase{"port_not_number", "http://localhost:5173x/", "!"},
                      DevAddressCase{"path", "http://localhost:5173/index.html", "!"},
                      DevAddressCase{"query", "http://localhost:5173/?a=1", "!"}),
    [](const auto& info) { return info.param.name; });

TEST(DevAddressTest, AReleaseBuildTakesNone) {
  // The outer Optional matches a successful result and the nullopt an empty value inside it, so a
  // release build reports no error, merely no server.
  EXPECT_THAT(parse_dev_server("http://localhost:5173/", true), ::testing::Optional(std::nullopt));
  // Not even a value that would be refused: the variable has no meaning there.
  EXPECT_THAT(parse_dev_server("http://evil.example/", true), ::testing::Optional(std::nullopt));
}

// Joins both halves: `dev_server` and `release_build` go into the parser, and `caller` is then
// judged with what the parser yielded.
struct TrustCase {
  std::string name;
  std::optional<std::string> dev_server;  // KELVO_DEV_SERVER in a development build
  bool release_build;
  Caller caller;
  bool allowed;

  friend void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }
};

class DevTrustTest : public ::testing::TestWithParam<TrustCase> {
 protected:
  // Built once, on first use, and shared by the cases. The capability is copied out of the
  // context, so it does not depend on how long the object returned by build_app_context lives.
  static const Capability& capability() {
    static const Capability c = build_app_context()->capability;
    return c;
  }
};

TEST_P(DevTrustTest, TheDevOriginIsTrustedOnlyInADevSession) {
  const TrustCase& c = GetParam();
  // The origin comes from the real parser instead of being set by hand, which is what lets the
  // release build case show that the same address leaves nothing to accept.
  auto server = parse_dev_server(c.dev_server.value_or(""), c.release_build);
  ASSERT_THAT(server, IsOk());
  Trust trust;
  // Without a server dev_origin keeps its default, and the dev page has to be refused in that
  // state.
  if (*server) trust.dev_origin = (*server)->origin;
  // Two commands are tried so that the answer is seen to depend on the caller and not on one
  // command's entry.
  for (std::string_view name : {"app.version", "get_sync_status"}) {
    SCOPED_TRACE(name);
    // check returns the refusal text; an empty optional means the command may run.
    auto refusal = check(capability(), name, c.caller, trust);
    if (c.allowed) {
      EXPECT_EQ(refusal, std::nullopt);
    } else {
      EXPECT_EQ(refusal, fmt::format("Command {} not allowed by ACL", name));
    }
  }
}

const Caller kDevPage{"main", true, "http://localhost:5173"};

INSTANTIATE_TEST_SUITE_P(
    Sessions, DevTrustTest,
    ::testing::Values(TrustCase{"dev_page_in_dev_session", "http://localhost:5173/", false, kDevPage, true},
                      TrustCase{"dev_page_without_dev_session", std::nullopt, false, kDevPage, false},
                      TrustCase{"dev_page_in_release_build", "http://localhost:5173/", true, kDevPage, false},
                      TrustCase{"dev_subframe", "http://localhost:5173/", false,
                                Caller{"main", false, "http://localhost:5173"}, false},
                      TrustCase{"other_port", "http://localhost:5173/", false,
                                Caller{"main", true, "http://localhost:5174"}, false},
                      TrustCase{"other_loopback_name", "http://localhost:5173/", false,
                                Caller{"main", true, "http://127.0.0.1:5173"}, false},
                      TrustCase{"https_same_host", "http://localhost:5173/", false,
                                Caller{"main", true, "https://localhost:5173"}, false},
                      TrustCase{"app_page_still_trusted", "http://localhost:5173/", false,
                                Caller{"main", true, "kelvo://app"}, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace app_lib::shell
