// The pooled HTTP client against a small local server that redirects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <thread>

#include "api/http.h"
#include "common/test_support.h"
#include "support/testing.h"

namespace kelvo_client::api::client {
namespace {

namespace fs = std::filesystem;
using support::testing::IsOk;

class RedirectServer : public ::testing::Test {
 protected:
  RedirectServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    server_.Get("/to", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", target_);
    });
    server_.Get("/final", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("arrived", "text/plain");
    });
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~RedirectServer() override { server_.stop(); }

  // The address of a redirect to `where` (set before the request; read on the server thread
  // only while the request runs).
  std::string url(const std::string& where) {
    target_ = where;
    return "http://127.0.0.1:" + std::to_string(port_) + "/to";
  }

  httplib::Server server_;
  int port_ = 0;
  std::string target_;
  std::jthread thread_;
};

TEST_F(RedirectServer, FollowsRedirectsWithinHttp) {
  auto http = HttpClient::create({});
  ASSERT_THAT(http, IsOk());
  auto reply = (*http)->send({Method::Get, url("http://127.0.0.1:" + std::to_string(port_) + "/final"), {}, {}});
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->text(), "arrived");
}

TEST_F(RedirectServer, NeverFollowsARedirectToALocalFile) {
  test_support::TempDir tmp("kelvo-secret");
  const fs::path secret = tmp.path() / "secret.txt";
  test_support::write_file(secret, "local secret");
  auto http = HttpClient::create({});
  ASSERT_THAT(http, IsOk());
  auto reply = (*http)->send({Method::Get, url("file://" + secret.string()), {}, {}});
  // The redirect is not followed: its own reply stands, marked as not read to the end.
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(reply->status, 302);
  EXPECT_THAT(reply->body, ::testing::Not(::testing::HasSubstr("local secret")));
  ASSERT_TRUE(reply->body_error.has_value());
  EXPECT_THAT(reply->body_error->message(), ::testing::HasSubstr("file"));
}

TEST(DecodeTextTest, CharsetOfTheContentType) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string content_type;
    std::string want;
  };
  for (const Case& c : {
           Case{"none_is_utf8", "caf\xc3\xa9", "", "caf\xc3\xa9"},
           Case{"quoted_latin1", "caf\xe9", "text/plain; charset=\"latin1\"", "caf\xc3\xa9"},
           Case{"utf8_malformed", "a\xc3(b", "text/plain;charset=UTF-8", "a\xef\xbf\xbd(b"},
           Case{"unknown_charset_as_utf8", "ok\xff", "text/plain; charset=x-made-up", "ok\xef\xbf\xbd"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_text(c.bytes, c.content_type), c.want);
  }
}

}  // namespace
}  // namespace kelvo_client::api::client
