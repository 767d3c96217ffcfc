// The application's command table, and calls running side by side on the growing pool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/app_harness.h"

namespace app_lib::dispatch {
namespace {

using core::AppState;
using core::CommandResult;
using testing::AppHarness;
using testing::HarnessOptions;
using namespace std::chrono_literals;

TEST(CommandTable, HoldsTheInterfaceCommandsByExactName) {
  // The whole table is compared with this list, so a command that is added, removed or renamed in
  // the application fails here until the list follows.
  const std::set<std::string> want = {"login",
                                      "signup",
                                      "logout",
                                      "check_auth",
                                      "get_access_token",
                                      "get_sync_status",
                                      "get_manifest",
                                      "get_show_debug_logs",
                                      "set_show_debug_logs",
                                      "select_folder",
                                      "get_current_folder",
                                      "reveal_folder",
                                      "start_watch",
                                      "stop_watch",
                                      "trigger_sync",
                                      "get_project_structure",
                                      "set_global_instructions",
                                      "set_folder_instructions",
                                      "set_file_instructions",
                                      "ignore_file",
                                      "unignore_file",
                                      "add_ignore_pattern",
                                      "remove_ignore_pattern",
                                      "sync_project_structure",
                                      "get_subdomain",
                                      "claim_subdomain",
                                      "get_custom_domain",
                                      "claim_custom_domain",
                                      "read_local_source_file",
                                      "write_local_source_file",
                                      "trigger_build",
                                      "publish_site",
                                      "force_rebuild",
                                      "get_components",
                                      "get_component",
                                      "get_plimb_config",
                                      "get_site_page",
                                      "cache_site_page",
                                      "get_html_pages",
                                      "get_html_page",
                                      "save_html_page",
                                      "reverse_map_html",
                                      "write_source_file",
                                      "apply_local_reverse_map"};
  // A multiset keeps a name that is listed twice: such a table would give 45 entries and fail the
  // count, while the set comparison below would fold the two into one and still pass.
  std::multiset<std::string> got;
  for (const CommandEntry& entry : command_table()) {
    got.emplace(entry.name);
    // Both bounds are inclusive: a name of exactly the shortest or longest permitted length
    // passes.
    EXPECT_GE(entry.name.size(), kMinNameLength) << entry.name;
    EXPECT_LE(entry.name.size(), kMaxNameLength) << entry.name;
  }
  EXPECT_EQ(got.size(), 44u);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
}

// Slow commands wait at a gate the test opens; they count themselves in first.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  bool open = false;
};
// A command receives only the AppState, so slow() reaches the running test's gate through this
// pointer. It is null outside SetUp and TearDown, and slow() dereferences it unchecked.
Gate* gate = nullptr;

CommandResult<std::string> slow(AppState&) {
  std::unique_lock lock(gate->mutex);
  ++gate->entered;
  // The test thread and the blocked commands wait on the same condition variable. Waking just one
  // waiter could pick another blocked command, and the test would miss the new count.
  gate->changed.notify_all();
  // Waiting releases the mutex, which lets further slow calls enter and count themselves. A call
  // that arrives once the gate is open finds the predicate true and returns without blocking.
  gate->changed.wait(lock, [] { return gate->open; });
  return std::string("slow");
}

CommandResult<std::string> fast(AppState&) { return std::string("fast"); }

// Handed to the harness in place of the application's commands. The strings these return reach the
// caller as JSON, so fast becomes "fast" with its quotes.
const CommandEntry kSlowTable[] = {
    {"slow_command", [](Call& c) { return c.run(&slow); }},
    {"fast_command", [](Call& c) { return c.run(&fast); }},
};

class SideBySide : public ::testing::Test {
 protected:
  // The harness already exists here, since member initializers run before SetUp; no command may be
  // invoked until the pointer is set.
  void SetUp() override { gate = &gate_; }
  void TearDown() override {
    open_gate();  // never leave workers blocked, even when an assertion failed
    // The harness goes while the pointer is still set, because a call that is only now starting
    // would otherwise dereference null.
    app_.reset();
    gate = nullptr;
  }
  void open_gate() {
    std::lock_guard lock(gate_.mutex);
    gate_.open = true;
    gate_.changed.notify_all();
  }
  // Returns false if fewer than n calls have entered after 30 s. The count never goes down, so it
  // equals the number of calls blocked at once only while the gate is shut.
  bool wait_entered(int n) {
    std::unique_lock lock(gate_.mutex);
    return gate_.changed.wait_for(lock, 30s, [&] { return gate_.entered >= n; });
  }

  Gate gate_;
  std::unique_ptr<AppHarness> app_ = std::make_unique<AppHarness>(HarnessOptions{.table = kSlowTable});
};

TEST_F(SideBySide, FiftySlowCommandsDoNotDelayAFastOne) {
  std::vector<std::shared_future<Answer>> slow_answers;
  for (int i = 0; i < 50; ++i) slow_answers.push_back(app_->invoke_async("slow_command"));
  // No slow call can return while the gate is shut, so a count of 50 means 50 calls are in
  // progress together. A pool capped at 49 workers would time out here.
  ASSERT_TRUE(wait_entered(50)) << "the pool did not run 50 calls at once";

  EXPECT_EQ(app_->invoke("fast_command", "{}", 30s), Answer::success(R"("fast")"));
  // A zero wait only polls. None being ready shows that the fast answer came while all 50 were
  // still held, not after some had finished and freed a worker.
  for (const auto& answer : slow_answers) EXPECT_NE(answer.wait_for(0s), std::future_status::ready);

  open_gate();
  for (const auto& answer : slow_answers) {
    // Checked before get(), which would block without limit on an answer that never comes.
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get(), Answer::success(R"("slow")"));
  }
}

TEST_F(SideBySide, CallsOfOneCommandRunTogetherAndEachGetsItsAnswer) {
  auto first = app_->invoke_async("slow_command");
  auto second = app_->invoke_async("slow_command");
  // If calls of the same command took turns, the second could not enter until the first returned,
  // and this would time out with a count of 1.
  ASSERT_TRUE(wait_entered(2));
  open_gate();
  for (const auto& answer : {first, second}) {
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get(), Answer::success(R"("slow")"));
  }
}

}  // namespace
}  // namespace app_lib::dispatch
