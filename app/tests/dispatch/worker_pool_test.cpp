#include "dispatch/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <vector>

namespace app_lib::dispatch {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, GrowsSoThatEveryTaskRunsAtOnce) {
  // Each task waits until all of them run: with a fixed number of workers this never ends.
  constexpr int kTasks = 12;
  std::latch all_running(kTasks);
  std::vector<std::future<void>> done;
  {
    WorkerPool pool;
    for (int i = 0; i < kTasks; ++i) {
      auto finished = std::make_shared<std::promise<void>>();
      done.push_back(finished->get_future());
      pool.submit([&all_running, finished] {
        all_running.arrive_and_wait();
        finished->set_value();
      });
    }
    for (auto& f : done) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  }
}

TEST(WorkerPool, DestructionRunsEveryQueuedTask) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool;
    for (int i = 0; i < 20; ++i) pool.submit([&ran] { ran++; });
  }
  EXPECT_EQ(ran.load(), 20);
}

TEST(WorkerPool, TasksStillRunWhileIdleWorkersEnd) {
  // Workers end after 1 ms without work, so submits race with workers ending.
  WorkerPool pool(WorkerPool::Options{.min_workers = 0, .keep_alive = 1ms});
  for (int i = 0; i < 50; ++i) {
    auto finished = std::make_shared<std::promise<void>>();
    pool.submit([finished] { finished->set_value(); });
    ASSERT_EQ(finished->get_future().wait_for(10s), std::future_status::ready) << "task " << i;
  }
}

}  // namespace
}  // namespace app_lib::dispatch
