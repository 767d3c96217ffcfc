// Hostile upload hosts. The presigned upload never follows a redirect: the address is the
// whole permission, and a redirect could lead the bytes elsewhere or, with file://, onto the
// local disk. A reply that never ends or never finishes is bounded in size and in time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "api/upload.h"
#include "endless_reply_host.h"
#include "endpoint_fixture.h"

namespace kelvo_client::api::client::testing {
namespace {

class RedirectingUploadHost : public ::testing::Test {
 protected:
  RedirectingUploadHost() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    server_.Put("/up", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", target_);
    });
    server_.Put("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
      reached_elsewhere_ = true;
      res.status = 200;
    });
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~RedirectingUploadHost() override { server_.stop(); }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  TempDir dir_;
  httplib::Server server_;
  int port_ = 0;
  std::string target_;  // set before the request, read on the server thread during it
  std::atomic<bool> reached_elsewhere_ = false;
  std::jthread thread_;
};

TEST_F(RedirectingUploadHost, RedirectIsReportedNotFollowed) {
  fs::path file = dir_.path() / "a.txt";
  write_file(file, "a");
  fs::path local_target = dir_.path() / "written-by-redirect";
  const std::string targets[] = {base() + "/elsewhere", "file://" + local_target.string()};
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    target_ = target;
    auto result = upload_to_presigned(base() + "/up", file, kelvo::standin::sha256_hex("a"));
    EXPECT_THAT(result, HasFullMessage("File upload failed: 307 Temporary Redirect - "));
  }
  EXPECT_FALSE(reached_elsewhere_);
  EXPECT_FALSE(fs::exists(local_target));
}

class EndlessReplyUploadHost : public EndlessReplyHost {
 protected:
  support::Status upload(const std::string& path, std::chrono::milliseconds reply_limit) {
    fs::path file = dir_.path() / "a.txt";
    write_file(file, "a");
    UploadOptions options;
    options.reply_limit = reply_limit;
    return upload_to_presigned(url(path), file, kelvo::standin::sha256_hex("a"), options);
  }

  TempDir dir_;
};

TEST_F(EndlessReplyUploadHost, AFloodStopsAtTheCap) {
  EXPECT_THAT(upload("/flood", std::chrono::seconds(30)),
              HasFullMessage("error reading response body: reply body larger than 65536 bytes"));
}

TEST_F(EndlessReplyUploadHost, ATrickleStopsAtTheReplyLimit) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(upload("/trickle", std::chrono::milliseconds(300)),
              HasFullMessage("error sending request: no complete reply within 300 ms"));
  // The trickle never ends; the bound is a safety net for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace kelvo_client::api::client::testing
