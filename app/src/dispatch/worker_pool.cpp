#include "dispatch/worker_pool.h"

#include <utility>

namespace app_lib::dispatch {

WorkerPool::~WorkerPool() {
  std::map<std::thread::id, std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  {
    std::unique_lock lock(mutex_);
    // Workers only leave the map by ending, which nobody else joins once stopping_ is set.
    workers.swap(workers_);
  }
  for (auto& [id, thread] : workers) thread.join();
}

void WorkerPool::submit(std::function<void()> task) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    reap_locked(finished);
    // Every idle worker will take one queued task; start one for each task beyond them.
    if (tasks_.size() > idle_) {
      std::thread worker([this] { work(); });
      const std::thread::id id = worker.get_id();
      workers_.emplace(id, std::move(worker));
    } else {
      wake_.notify_one();
    }
  }
  for (auto& thread : finished) thread.join();
}

void WorkerPool::reap_locked(std::vector<std::thread>& out) {
  for (const std::thread::id& id : ended_) {
    auto found = workers_.find(id);
    if (found == workers_.end()) continue;
    out.push_back(std::move(found->second));
    workers_.erase(found);
  }
  ended_.clear();
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // release what the task holds before waiting again
      lock.lock();
      continue;
    }
    if (stopping_) return;
    ++idle_;
    const bool woken = wake_.wait_for(lock, options_.keep_alive, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (woken) continue;
    if (workers_.size() - ended_.size() <= options_.min_workers) continue;
    // Joined by the next submit, or by the destructor.
    ended_.push_back(std::this_thread::get_id());
    return;
  }
}

}  // namespace app_lib::dispatch
