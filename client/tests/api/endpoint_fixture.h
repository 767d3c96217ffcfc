// A signed-in ApiClient against a fresh stand-in over loopback HTTP, for the endpoint tests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "auth/credentials.h"
#include "common/standin_session.h"
#include "common/test_support.h"
#include "standin/standin.h"
#include "support/log.h"
#include "support/testing.h"

namespace kelvo_client::api::client::testing {

namespace fs = std::filesystem;
using kelvo::standin::Fault;
using kelvo::standin::Json;
using kelvo::standin::RecordedRequest;
using kelvo::standin::StandIn;
using support::log::Level;
using support::testing::HasFullMessage;
using support::testing::HasMessage;
using support::testing::IsOk;

using test_support::TempDir;
using test_support::write_file;

class EndpointTest : public ::testing::Test {
 protected:
  static constexpr const char* kEmail = "ada@example.test";

  void SetUp() override {
    auto tokens = service_.create_account(kEmail, "password123");
    access_token_ = tokens.access_token;
    credentials_path_ = dir_.path() / "data" / "credentials.json";
    ASSERT_THAT(test_support::stored_session(kEmail, tokens).save(credentials_path_), IsOk());
    // Some replies here are tens of megabytes that the stand-in writes while the test reads:
    // on a loaded machine that takes longer than the product's per-exchange limit, which these
    // tests do not test.
    auto created = ApiClient::create(service_.base_url(), credentials_path_,
                                     ApiClientOptions{.clock = nullptr, .timeout = std::chrono::minutes(5)});
    ASSERT_THAT(created, IsOk());
    api_.emplace(std::move(*created));
  }

  // The one request of that route; fails the test when there is not exactly one.
  RecordedRequest only_request(std::string_view method, std::string_view path) {
    auto all = service_.requests(method, path);
    EXPECT_EQ(all.size(), 1u) << method << " " << path;
    return all.empty() ? RecordedRequest{} : all.front();
  }

  // The next request of that route gets a 200 reply with `body` (the endpoint does not run).
  void reply_with(const std::string& method, const std::string& path, std::string body) {
    service_.inject_fault(method, path, Fault::with_status(200, std::move(body)));
  }

  ApiClient& api() { return *api_; }

  TempDir dir_{"kelvo-endpoints"};
  StandIn service_;
  std::string access_token_;
  fs::path credentials_path_;
  std::optional<ApiClient> api_;
  support::log::CaptureLogs logs_;
};

// An envelope around a payload text.
inline std::string envelope(std::string_view data) {
  return std::string(R"({"success":true,"data":)") + std::string(data) + "}";
}

}  // namespace kelvo_client::api::client::testing
