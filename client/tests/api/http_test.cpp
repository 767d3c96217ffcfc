// The pooled HTTP client against a small local server that redirects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>
#include <thread>

#include "api/http.h"
#include "endless_reply_host.h"
#include "common/test_support.h"
#include "support/testing.h"

namespace kelvo_client::api::client {
namespace {

using ::kelvo_client::support::testing::PrintTo;

namespace fs = std::filesystem;
using support::testing::FailsWith;
using support::testing::HasFullMessage;
using support::testing::IsOk;

// Fixture with a loopback server whose /to handler answers 302 with target_ as the Location, and
// whose /final handler answers "arrived". A test calls url() to choose the destination and get the
// address to request, then sends to it. Server, target and thread live exactly as long as one
// test, because the destructor stops the server and thread_ joins right after.
class RedirectServer : public ::testing::Test {
 protected:
  RedirectServer() {
    // Binding comes before listening so that the port the system picked is known here. url() and
    // the expected addresses are built from it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    server_.Get("/to", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", target_);
    });
    server_.Get("/final",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("arrived", "text/plain"); });
    // Starts last, once the port is bound and both handlers are in place. The wait below holds the
    // constructor back until the server runs, so a test can't send too early and the destructor's
    // stop() has a running server to act on.
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  // stop() makes listen_after_bind() return. Without it the join in thread_'s destructor would
  // wait forever, since the thread's lambda looks at no stop token.
  ~RedirectServer() override { server_.stop(); }

  // The address of a redirect to `where` (set before the request; read on the server thread
  // only while the request runs).
  std::string url(const std::string& where) {
    // The handler reads target_ when the request comes in, not when the address is built, so two
    // addresses from url() share the latest target. Call it once per request.
    target_ = where;
    return "http://127.0.0.1:" + std::to_string(port_) + "/to";
  }

  httplib::Server server_;
  int port_ = 0;
  std::string target_;
  // Declared after the members its thread uses. Members are destroyed in reverse order, so the
  // join happens while server_ and target_ still exist.
  std::jthread thread_;
};

TEST_F(RedirectServer, FollowsRedirectsWithinHttp) {
  auto http = HttpClient::create({});
  ASSERT_THAT(http, IsOk());
  // url() runs while the arguments are built, so target_ is set before send() starts. The Location
  // is absolute, with the same scheme, host and port as the first request.
  auto reply = (*http)->send({Method::Get, url("http://127.0.0.1:" + std::to_string(port_) + "/final"), {}, {}});
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->text(), "arrived");
}

TEST_F(RedirectServer, NeverFollowsARedirectToALocalFile) {
  test_support::TempDir tmp("kelvo-secret");
  const fs::path secret = tmp.path() / "secret.txt";
  // The file really exists with known content, so a client that followed the redirect would have
  // something to read. A missing file could fail for the wrong reason.
  test_support::write_file(secret, "local secret");
  auto http = HttpClient::create({});
  ASSERT_THAT(http, IsOk());
  auto reply = (*http)->send({Method::Get, url("file://" + secret.string()), {}, {}});
  // A file address has no host to compare, yet it is refused with the same text as a redirect to a
  // foreign host.
  EXPECT_THAT(reply, HasFullMessage("error sending request: redirect to another host refused"));
}

// A sign-in or refresh body (password, refresh token) may only follow a redirect that stays
// on the scheme, host and port it was sent to.
struct RedirectCase {
  std::string name;
  // A function, not a string, because the table is built before the fixture has bound its ports.
  // The test calls it with the numbers of that run.
  std::function<std::string(int port, int other_port)> location;
  bool followed;
};

// Adds POST handlers to the inherited server and a second server on another port. Each server
// keeps the bodies it receives at a redirect's destination, so a test can tell where a body went
// and not just what the client reported.
class RedirectedPost : public RedirectServer, public ::testing::WithParamInterface<RedirectCase> {
 protected:
  RedirectedPost() {
    server_.Post("/final", [this](const httplib::Request& req, httplib::Response& res) {
      bodies_.push_back(req.body);
      res.set_content("arrived", "text/plain");
    });
    server_.Post("/to", [this](const httplib::Request&, httplib::Response& res) {
      // 307 tells the client to repeat the same method and body at the new address. With 302 many
      // clients switch from POST to GET, and the body would not travel at all.
      res.status = 307;
      res.set_header("Location", target_);
    });
    other_port_ = other_.bind_to_any_port("127.0.0.1");
    // The pattern matches any path, so a POST that reaches this server is recorded whatever path
    // the redirect named.
    other_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      bodies_elsewhere_.push_back(req.body);
      res.set_content("stolen", "text/plain");
    });
    other_thread_ = std::jthread([this] { other_.listen_after_bind(); });
    while (!other_.is_running()) std::this_thread::yield();
  }
  // Runs before the base destructor: the second server stops and its thread is joined, then the
  // base stops the first one.
  ~RedirectedPost() override { other_.stop(); }

  httplib::Server other_;
  int other_port_ = 0;
  std::jthread other_thread_;
  std::vector<std::string> bodies_;            // read on the test thread after the request
  std::vector<std::string> bodies_elsewhere_;  // likewise
};

TEST_P(RedirectedPost, GoesOnlyToTheSameOrigin) {
  const RedirectCase& c = GetParam();
  auto http = HttpClient::create({});
  ASSERT_THAT(http, IsOk());
  const std::string address = url(c.location(port_, other_port_));

  auto reply = (*http)->send({Method::Post, address, {{"Content-Type", "application/json"}}, R"({"password":"pw"})"});

  // Checked ahead of the branch because it holds for followed and refused redirects alike.
  EXPECT_THAT(bodies_elsewhere_, ::testing::IsEmpty());
  if (!c.followed) {
    EXPECT_THAT(reply, HasFullMessage("error sending request: redirect to another host refused"));
    // Matters for the "other_host_name" case, where localhost may well lead to this same server:
    // an empty list shows that the refusal came before the body was sent again.
    EXPECT_THAT(bodies_, ::testing::IsEmpty());
    return;
  }
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(reply->text(), "arrived");
  // Exactly one body, unchanged. The first POST to /to is not in the list, as that handler records
  // nothing.
  EXPECT_THAT(bodies_, ::testing::ElementsAre(R"({"password":"pw"})"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RedirectedPost,
    ::testing::Values(
        RedirectCase{"same_origin_path", [](int, int) { return "/final"; }, true},
        RedirectCase{"same_origin_absolute",
                     [](int port, int) { return "http://127.0.0.1:" + std::to_string(port) + "/final"; }, true},
        RedirectCase{"other_port",
                     [](int, int other) { return "http://127.0.0.1:" + std::to_string(other) + "/final"; }, false},
        RedirectCase{"other_host_name",
                     [](int port, int) { return "http://localhost:" + std::to_string(port) + "/final"; }, false},
        RedirectCase{"other_scheme",
                     [](int port, int) { return "https://127.0.0.1:" + std::to_string(port) + "/final"; }, false}),
    [](const auto& info) { return info.param.name; });

// A reply body that never ends, or never finishes, is bounded in size and in time.
using EndlessReplyServer = EndlessReplyHost;

TEST_F(EndlessReplyServer, AFloodStopsAtTheCap) {
  // The time limit is generous so that the size cap of 1024 * 1024 = 1048576 bytes is what ends
  // the flood.
  auto http = HttpClient::create({.timeout = std::chrono::seconds(30), .max_body_bytes = 1024 * 1024});
  ASSERT_THAT(http, IsOk());
  auto reply = (*http)->send({Method::Get, url("/flood"), {}, {}});
  // The status arrived before the body broke off, so send() succeeds and reports the trouble in
  // body_error. A caller that looks only at the result would miss a truncated body.
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(reply->status, 200);
  ASSERT_TRUE(reply->body_error.has_value());
  EXPECT_EQ(reply->body_error->message(), "error reading response body: reply body larger than 1048576 bytes");
  EXPECT_LE(reply->body.size(), 1024u * 1024u);
}

TEST_F(EndlessReplyServer, ATrickleStopsAtTheTimeLimit) {
  // No size cap is set here. A trickle brings too little data to reach one soon, so the 500 ms
  // limit has to end it.
  auto http = HttpClient::create({.timeout = std::chrono::milliseconds(500)});
  ASSERT_THAT(http, IsOk());
  const auto start = std::chrono::steady_clock::now();
  auto reply = (*http)->send({Method::Get, url("/trickle"), {}, {}});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_THAT(reply, IsOk());
  ASSERT_TRUE(reply->body_error.has_value());
  // Only the start is compared, since the rest of the timeout text carries measured times that
  // vary from run to run.
  EXPECT_THAT(reply->body_error->message(), ::testing::StartsWith("error reading response body: Operation timed out"));
  // The trickle never ends; the bound is a safety net for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(20));
}

// A stop of the thread's StopScope ends its request in flight at once, whatever the time
// limit, and sends none afterwards; once the scope is gone requests run as before.
TEST_F(EndlessReplyServer, AStopEndsTheThreadsRequests) {
  // Far longer than the 5 seconds allowed below, so a quick return can't be the time limit at
  // work.
  auto http = HttpClient::create({.timeout = std::chrono::seconds(30)});
  ASSERT_THAT(http, IsOk());
  std::stop_source stop;
  {
    const StopScope scope(stop.get_token());
    // Declared after the scope and so destroyed first: the stopper is joined while the scope is
    // still in place.
    std::jthread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // whether before or during, the outcome is one
      stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT((*http)->send({Method::Get, url("/trickle"), {}, {}}),
                HasFullMessage("error sending request: request stopped"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The first send came back stopped, so the stop has surely been requested by now. This one has
    // to fail without waiting for another.
    EXPECT_THAT((*http)->send({Method::Get, url("/flood"), {}, {}}),
                HasFullMessage("error sending request: request stopped"));
  }
  // The stop source stays in its stopped state, yet it no longer counts once the scope has ended.
  // The cap of 1024 bytes makes the endless reply finish quickly.
  auto http_small = HttpClient::create({.timeout = std::chrono::seconds(30), .max_body_bytes = 1024});
  ASSERT_THAT(http_small, IsOk());
  auto reply = (*http_small)->send({Method::Get, url("/flood"), {}, {}});
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(reply->status, 200);
}

// A port on loopback that nothing listens on: bound for a moment to learn a free number.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0, which asks the system to choose a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // bind() picks the port and getsockname() writes it back into addr, using len as both input and
  // output.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    // 0 is no usable port, so it marks the failure. The caller asserts on it before building an
    // address.
    return 0;
  }
  ::close(fd);
  // The port is stored in network byte order. Port 40000 is 0x9C40, and a little-endian machine
  // would read the raw field as 0x409C, which is 16540.
  return ntohs(addr.sin_port);
}

// A request that went out and got no status back may still be acted on by the server (a
// build it is running); one that never reached it cannot. Callers tell them apart by payload.
TEST(UnansweredRequest, OnlyASentRequestWithoutAStatusIsUnanswered) {
  httplib::Server server;
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  server.Post("/hold", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    // Holds the reply back so that the request has arrived but no status goes out. The predicate
    // also covers a release that comes before the wait begins.
    released_cv.wait(lock, [&] { return released; });
    res.set_content("{}", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::jthread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  auto http = HttpClient::create({.timeout = std::chrono::milliseconds(300)});
  ASSERT_THAT(http, IsOk());
  auto held = (*http)->send({Method::Post,
                             "http://127.0.0.1:" + std::to_string(port) + "/hold",
                             {{"Content-Type", "application/json"}},
                             "{}"});
  ASSERT_FALSE(held.has_value());
  EXPECT_THAT(held.error().message(), ::testing::StartsWith("error sending request: Operation timed out"));
  // The timeout struck after the request had gone out, so the error carries the payload. The next
  // send fails at connecting and must not carry it, although both messages begin alike.
  EXPECT_THAT(held, FailsWith<RequestUnanswered>());

  const int nobody = closed_port();
  ASSERT_NE(nobody, 0);
  auto refused = (*http)->send({Method::Post,
                                "http://127.0.0.1:" + std::to_string(nobody) + "/hold",
                                {{"Content-Type", "application/json"}},
                                "{}"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), ::testing::StartsWith("error sending request: "));
  EXPECT_THAT(refused, ::testing::Not(FailsWith<RequestUnanswered>()));

  {
    // The flag changes under the mutex. Otherwise the handler could test it, find it false and go
    // to sleep just after the notification, and so miss it.
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  // Follows the release, because the server waits for its running handlers when it shuts down.
  // With the handler still held, the join of the server thread would hang.
  server.stop();
}

TEST(DecodeTextTest, CharsetOfTheContentType) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string content_type;
    std::string want;
  };
  // Results are UTF-8 whatever came in. Latin-1 E9 becomes C3 A9. In "a\xc3(b" the C3 announces a
  // second byte, but "(" can't be one, so C3 alone turns into the replacement character EF BF BD
  // and "(" is kept. FF occurs nowhere in UTF-8 and is replaced too.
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
