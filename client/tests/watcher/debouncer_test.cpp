/*
 * Drives a Debouncer with a 500 ms quiet period and a 2000 ms maximum delay through a fake clock,
 * so nothing here sleeps. The tests record changes with add, jump to a moment with at and drain
 * what is due with take. Moments are chosen on a deadline or 1 ms before it, which pins the limits
 * exactly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/clock.h"
#include "watcher/debouncer.h"

namespace kelvo_client::watcher {
namespace {

using namespace std::chrono_literals;

class DebouncerTest : public ::testing::Test {
 protected:
  void add(const std::string& p, bool dir = false) { d_.add(p, dir, clock_.steady_now()); }
  void at(std::chrono::milliseconds since_start) {
    // Tests give times since their start, so the clock moves by the difference: at(100ms) and then
    // at(400ms) advances it 300 ms.
    clock_.advance(since_start - elapsed_);
    elapsed_ = since_start;
  }
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (const auto& due : d_.take_due(clock_.steady_now())) out.push_back(due.path.string());
    return out;
  }

  support::FakeClock clock_;
  std::chrono::milliseconds elapsed_{0};
  Debouncer d_{500ms, 2000ms};
};

TEST_F(DebouncerTest, DeliversAfterTheQuietPeriod) {
  EXPECT_EQ(d_.next_deadline(), std::nullopt);
  add("/r/a.md");
  EXPECT_EQ(d_.next_deadline(), clock_.steady_now() + 500ms);
  at(499ms);
  EXPECT_THAT(take(), ::testing::IsEmpty());
  at(500ms);
  EXPECT_THAT(take(), ::testing::ElementsAre("/r/a.md"));
  EXPECT_EQ(d_.next_deadline(), std::nullopt);
  EXPECT_THAT(take(), ::testing::IsEmpty());
}

TEST_F(DebouncerTest, BurstComesOutAsOneListInFirstChangeOrder) {
  add("/r/a.md");
  at(100ms);
  add("/r/b.md");
  at(400ms);
  add("/r/a.md");
  // The add at 400 ms restarts the wait for both paths: 400 + 500 = 900, though b.md has been
  // quiet since 100 ms.
  at(899ms);
  EXPECT_THAT(take(), ::testing::IsEmpty());
  at(900ms);
  EXPECT_THAT(take(), ::testing::ElementsAre("/r/a.md", "/r/b.md"));
}

TEST_F(DebouncerTest, BusyTreeReleasesQuietPathsAfterMaxDelay) {
  add("/r/a.md");
  // b.md changes every 300 ms and never lets the tree go quiet.
  for (auto t = 300ms; t <= 1800ms; t += 300ms) {
    at(t);
    add("/r/b.md");
    EXPECT_THAT(take(), ::testing::IsEmpty()) << t.count();
  }
  // Only a.md, first changed at 0 ms, has waited 2000 ms here.
  at(2000ms);
  EXPECT_THAT(take(), ::testing::ElementsAre("/r/a.md"));
  at(2100ms);
  add("/r/b.md");
  EXPECT_EQ(d_.next_deadline(), clock_.steady_now() + 200ms);  // b.md's first change at 300 ms + 2 s
  at(2299ms);
  EXPECT_THAT(take(), ::testing::IsEmpty());
  at(2300ms);
  EXPECT_THAT(take(), ::testing::ElementsAre("/r/b.md"));
}

TEST_F(DebouncerTest, KeepsTheLastKindSeen) {
  add("/r/x", true);
  add("/r/x", false);
  at(500ms);
  const auto due = d_.take_due(clock_.steady_now());
  ASSERT_EQ(due.size(), 1u);
  EXPECT_FALSE(due[0].seen_as_dir);
}

}  // namespace
}  // namespace kelvo_client::watcher
