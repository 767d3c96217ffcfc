// A large site page on its way from the service to the interface: the reply's bytes, the page,
// its cached row, its JSON answer and the bridge's reply text. At no time does the process hold
// more than two copies of it. The stand-in runs in a child process, so that its own copies of
// the page do not count here; the peak is the kernel's (VmHWM), set back just before.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "common/standin_session.h"
#include "common/test_support.h"
#include "config/config.h"
#include "core/app_state.h"
#include "dispatch/dispatcher.h"
#include "shell/bridge.h"
#include "standin/standin.h"
#include "support/json.h"

namespace app_lib::dispatch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvo_client::test_support::ScopedEnv;
using kelvo_client::test_support::TempDir;

constexpr const char* kEmail = "author@kelvo.test";
constexpr std::size_t kMiB = 1024 * 1024;
// The page: 64 MiB of HTML, with quotes and line breaks for the JSON to escape and letters
// beyond ASCII.
constexpr std::size_t kPageBytes = 64 * kMiB;
// What the process may hold beyond two copies of the page's JSON form: threads, SQLite's
// cache, the allocator's rounding.
constexpr std::size_t kSlack = 16 * kMiB;

std::string page_of(std::size_t size) {
  const std::string line =
      "<p class=\"note\">Grüße aus dem Garten: Tomaten, Bohnen und ein störrischer Feigenbaum, día 42.</p>\n";
  std::string page = "<!doctype html>\n";
  page.reserve(size);
  while (page.size() + line.size() <= size) page += line;
  page.append(size - page.size(), ' ');
  return page;
}

std::size_t status_bytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line[field.size()] == ':') return std::stoul(line.substr(field.size() + 1)) * 1024;
  }
  ADD_FAILURE() << "no " << field << " in /proc/self/status";
  return 0;
}

// From here on VmHWM counts from what the process holds now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The stand-in with the account and its pages, in a child forked before this process starts
// any thread; it serves until this side closes its pipe.
class ServiceProcess {
 public:
  explicit ServiceProcess(std::size_t page_bytes) {
    int to_parent[2];
    int to_child[2];
    if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) ADD_FAILURE() << "pipe failed";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(to_parent[0]);
      ::close(to_child[1]);
      kelvo::standin::StandIn service;
      kelvo::standin::IssuedTokens tokens = service.create_account(kEmail, "password123");
      service.set_site_pages(
          kEmail, {{"small.html", {"<p>small</p>", std::nullopt}}, {"big.html", {page_of(page_bytes), std::nullopt}}});
      std::string told = service.base_url() + "\n" + tokens.access_token + "\n" + tokens.refresh_token + "\n" +
                         std::to_string(tokens.expires_at) + "\n" + tokens.user_id + "\n";
      if (::write(to_parent[1], told.data(), told.size()) != static_cast<ssize_t>(told.size())) ::_exit(1);
      char byte;
      while (::read(to_child[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(to_parent[1]);
    ::close(to_child[0]);
    stop_ = to_child[1];
    std::string told;
    char buffer[256];
    ssize_t n;
    while (std::count(told.begin(), told.end(), '\n') < 5 && (n = ::read(to_parent[0], buffer, sizeof buffer)) > 0) {
      told.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(to_parent[0]);
    std::istringstream lines(told);
    std::string expires_at;
    std::getline(lines, base_url_);
    std::getline(lines, tokens_.access_token);
    std::getline(lines, tokens_.refresh_token);
    std::getline(lines, expires_at);
    std::getline(lines, tokens_.user_id);
    tokens_.expires_at = expires_at.empty() ? 0 : std::stoull(expires_at);
  }
  ~ServiceProcess() {
    ::close(stop_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  const std::string& base_url() const { return base_url_; }
  const kelvo::standin::IssuedTokens& tokens() const { return tokens_; }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  std::string base_url_;
  kelvo::standin::IssuedTokens tokens_;
};

// The bridge's reply text for one call, as the window hands it to the page.
std::string bridge_reply(Dispatcher& dispatcher, std::string name, std::string args) {
  auto promise = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answer = promise->get_future();
  dispatcher.invoke(std::move(name), std::move(args), [promise](bool ok, std::string text) {
    promise->set_value(ok ? shell::ok_reply(std::move(text)) : shell::error_reply(text));
  });
  if (answer.wait_for(120s) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return "";
  }
  return answer.get();
}

TEST(LargePage, IsHeldAtMostTwiceOnItsWayToTheInterface) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: the peak says nothing here";
#endif
  ServiceProcess service(kPageBytes);
  ASSERT_FALSE(service.base_url().empty());
  TempDir home("kelvo-page-memory");
  ScopedEnv config_home("XDG_CONFIG_HOME", (home.path() / "config").string());
  ScopedEnv data_home("XDG_DATA_HOME", (home.path() / "data").string());
  kelvo_client::config::Config settings = kelvo_client::config::Config::defaults();
  settings.api_base_url = service.base_url();
  ASSERT_TRUE(settings.save());
  ASSERT_TRUE(kelvo_client::test_support::stored_session(kEmail, service.tokens())
                  .save(home.path() / "data" / "kelvo-client" / "credentials.json"));
  auto state = core::AppState::create();
  ASSERT_TRUE(state) << state.error().full();
  Dispatcher dispatcher(*state);
  // The first call starts the workers, the index and the connection pool.
  ASSERT_EQ(bridge_reply(dispatcher, "get_site_page", R"({"path":"small.html"})"),
            R"({"ok":true,"value":"<p>small</p>"})");

  const std::string page = page_of(kPageBytes);
  auto json = kelvo_client::support::json::to_string(page);
  ASSERT_TRUE(json);
  const std::string want = shell::ok_reply(*json);
  const std::size_t limit = 2 * json->size() + kSlack;
  // First without a cached row, then with the clean row the first read stored.
  for (std::string_view read : {"without a cached row", "over its clean cached row"}) {
    SCOPED_TRACE(read);
    reset_peak();
    const std::size_t before = status_bytes("VmRSS");
    std::string reply = bridge_reply(dispatcher, "get_site_page", R"({"path":"big.html"})");
    const std::size_t growth = status_bytes("VmHWM") - before;
    std::printf("a page of %zu MiB (%zu MiB as JSON) read %s: peak growth %zu MiB (limit %zu MiB)\n",
                page.size() / kMiB, json->size() / kMiB, std::string(read).c_str(), growth / kMiB, limit / kMiB);
    EXPECT_LE(growth, limit);
    EXPECT_EQ(reply.size(), want.size());
    EXPECT_TRUE(reply == want) << "the reply is not the page";
  }
}

}  // namespace
}  // namespace app_lib::dispatch
