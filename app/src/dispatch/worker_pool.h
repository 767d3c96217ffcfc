// dispatch/worker_pool.h - threads that run submitted tasks and grow when all are busy.
//
//   WorkerPool pool;
//   pool.submit([] { run_one_command(); });
//
// A task never waits for a free worker: when every worker is busy (or none exists yet), the
// submit starts another thread, so a command that waits 30 s on the network never holds up
// a status poll. A worker idle for `keep_alive` ends, down to `min_workers`.
//
// Threads: submit() from any thread. The destructor stops taking tasks, lets the workers
// finish every task already submitted (each still answers its caller) and joins them; it
// must not run on a worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace app_lib::dispatch {

class WorkerPool {
 public:
  struct Options {
    std::size_t min_workers = 0;
    std::chrono::milliseconds keep_alive{30'000};
  };

  WorkerPool() : WorkerPool(Options{}) {}
  explicit WorkerPool(Options options) : options_(options) {}
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; starts a worker unless an idle one will take it. A task must not throw.
  void submit(std::function<void()> task);

 private:
  void work();
  // Joins workers that have ended. Called with mutex_ held.
  void reap_locked(std::vector<std::thread>& out);

  const Options options_;
  // Guards every member below.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::map<std::thread::id, std::thread> workers_;
  std::vector<std::thread::id> ended_;  // workers that returned, to be joined
  std::size_t idle_ = 0;                // workers waiting for a task
  bool stopping_ = false;
};

}  // namespace app_lib::dispatch
