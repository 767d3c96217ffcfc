// A fresh stand-in service, a fake clock shared with it, and a temporary credentials path.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "api/client.h"
#include "common/standin_session.h"
#include "common/test_support.h"
#include "auth/credentials.h"
#include "standin/standin.h"
#include "support/clock.h"
#include "support/testing.h"

namespace kelvo_client::api::client::testing {

namespace fs = std::filesystem;

using test_support::read_file;

// Gives a test its own service, clock and credentials path, so nothing carries over between tests.
// The clock drives both the service's token times and the client's view of them, so moving it ages
// tokens on both sides at once. A test usually calls store_signed_in() first if it needs a
// session, then make_client(), and afterwards compares stored() with what the client reports.
class ApiTest : public ::testing::Test {
 protected:
  static constexpr const char* kEmail = "ann@example.com";
  static constexpr const char* kPassword = "correct horse";

  ApiTest()
      : clock_(std::make_shared<support::FakeClock>(1'700'000'000)),
        service_(standin_options(clock_)),
        dir_(tmp_.path()),
        credentials_path_(dir_ / "data" / "credentials.json") {}

  static kelvo::standin::Options standin_options(std::shared_ptr<support::FakeClock> clock) {
    kelvo::standin::Options o;
    // The function holds its own share of the clock, so it stays valid for as long as the service
    // keeps it.
    o.now = [clock] { return static_cast<std::uint64_t>(clock->unix_seconds()); };
    return o;
  }

  ApiClient make_client(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto client = ApiClient::create(service_.base_url(), credentials_path_, ApiClientOptions{clock_, timeout});
    EXPECT_THAT(client, support::testing::IsOk());
    return std::move(*client);
  }

  // An account on the service and its tokens stored as a sign-in would have left them.
  auth::StoredCredentials store_signed_in(const std::string& email = kEmail) {
    // Creating the account only when it is absent lets a test call this repeatedly, as the
    // sign-out loop does.
    if (!service_.has_account(email)) service_.create_account(email, kPassword);
    auth::StoredCredentials record = test_support::stored_session(email, service_.issue_tokens(email));
    EXPECT_THAT(record.save(credentials_path_), support::testing::IsOk());
    return record;
  }

  std::optional<auth::StoredCredentials> stored() const {
    auto loaded = auth::StoredCredentials::load(credentials_path_);
    EXPECT_THAT(loaded, support::testing::IsOk());
    // None means that no record is stored. A file that cannot be loaded gives none as well, but
    // has already failed the test above.
    return loaded ? *loaded : std::nullopt;
  }

  std::size_t refresh_count() const { return service_.requests("POST", "/api/auth/refresh").size(); }

  // Members are built in the order of declaration: the clock must come before the service that
  // reads it, and the temporary folder before the paths made from it.
  std::shared_ptr<support::FakeClock> clock_;
  kelvo::standin::StandIn service_;
  test_support::TempDir tmp_{"kelvo-api"};
  fs::path dir_;
  fs::path credentials_path_;
};

}  // namespace kelvo_client::api::client::testing
