#include "platform/worker_pool.h"

#include <system_error>
#include <thread>

namespace zorvane {

WorkerPool::WorkerPool(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}

bool WorkerPool::Run(std::function<void()> task) {
  std::unique_lock lock(mu_);
  tasks_.push_back(std::move(task));
  // Every queued task has a thread of its own coming: an idle one woken for it, or one that
  // is starting. Otherwise start one more.
  if (tasks_.size() <= idle_ + starting_) {
    cv_.notify_one();
    return true;
  }
  ++threads_;
  ++starting_;
  try {
    std::thread([self = shared_from_this()] { self->Work(); }).detach();
  } catch (const std::system_error&) {
    --threads_;
    --starting_;
    tasks_.pop_back();
    return false;
  }
  return true;
}

void WorkerPool::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

std::size_t WorkerPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

void WorkerPool::Work() {
  std::unique_lock lock(mu_);
  --starting_;
  while (true) {
    if (tasks_.empty()) {
      if (stopped_) break;
      ++idle_;
      const bool woken = cv_.wait_for(lock, idle_timeout_,
                                      [this] { return !tasks_.empty() || stopped_; });
      --idle_;
      if (!woken) break;
      continue;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before the thread waits again
    lock.lock();
  }
  --threads_;
}

}  // namespace zorvane
