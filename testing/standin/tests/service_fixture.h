// A plain HTTP client against a fresh stand-in, for the stand-in's own tests.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>

#include "standin/standin.h"

namespace kelvo::standin::testing {

// The account most of the stand-in's own tests sign up.
inline constexpr const char* kEmail = "ada@example.test";

struct Answer {
  int status = 0;  // 0: no reply (connection failed)
  std::string body;
  httplib::Error error = httplib::Error::Success;

  Json json() const { return Json::parse(body, nullptr, false); }
};

class ServiceTest : public ::testing::Test {
 protected:
  explicit ServiceTest(Options options = {}) : service_(std::move(options)) {}

  Answer call(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt,
              const std::optional<std::string>& token = std::nullopt) {
    httplib::Headers headers;
    if (token) headers.emplace("Authorization", "Bearer " + *token);
    std::string text = body ? body->dump() : std::string{};
    return send(method, path, headers, text, body ? "application/json" : "");
  }

  Answer send(const std::string& method, const std::string& path, const httplib::Headers& headers,
              const std::string& body, const std::string& content_type) {
    httplib::Client client("127.0.0.1", service_.port());
    client.set_read_timeout(std::chrono::seconds(30));  // a safety net for a loaded machine
    httplib::Result result = [&] {
      if (method == "GET") return client.Get(path, headers);
      if (method == "PUT") return client.Put(path, headers, body, content_type);
      return client.Post(path, headers, body, content_type);
    }();
    if (!result) return {0, {}, result.error()};
    return {result->status, result->body, httplib::Error::Success};
  }

  // Address relative to the stand-in, as the path of an absolute upload address.
  static std::string path_of(const std::string& url) {
    auto at = url.find("/upload/");
    return at == std::string::npos ? url : url.substr(at);
  }

  StandIn service_;
};

}  // namespace kelvo::standin::testing
