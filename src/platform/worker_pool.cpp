#include "platform/worker_pool.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace zorvane {

WorkerPool::WorkerPool(std::chrono::milliseconds idle_timeout, QuietWork quiet)
    : idle_timeout_(idle_timeout), quiet_(std::move(quiet)) {}

bool WorkerPool::Run(std::function<void()> task) {
  std::unique_lock lock(mu_);
  tasks_.push_back(std::move(task));
  // Every queued task has a thread of its own coming: an idle one woken for it, or one that
  // is starting. Otherwise start one more.
  if (tasks_.size() <= idle_ + starting_) {
    // Woken after the lock is let go, the thread need not wait for it again.
    lock.unlock();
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
  Clock::time_point idle_since = Clock::now();
  // Runs quiet_.run when it is due: no task queued or running since quiet_due_ was set.
  const auto run_quiet = [&](bool ending) {
    if (!quiet_pending_ || busy_ != 0 || !tasks_.empty()) return false;
    if (!ending && Clock::now() < quiet_due_) return false;
    quiet_pending_ = false;
    lock.unlock();
    quiet_.run();
    lock.lock();
    return true;
  };
  while (true) {
    if (tasks_.empty()) {
      if (stopped_) break;
      if (run_quiet(false)) continue;
      Clock::time_point wake = idle_since + idle_timeout_;
      if (quiet_pending_ && busy_ == 0) wake = std::min(wake, quiet_due_);
      ++idle_;
      cv_.wait_until(lock, wake, [this] { return !tasks_.empty() || stopped_; });
      --idle_;
      if (tasks_.empty() && !stopped_ && Clock::now() >= idle_since + idle_timeout_) {
        run_quiet(true);  // this thread may be the last one left to do it
        if (tasks_.empty()) break;
      }
      continue;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    ++busy_;
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before the thread waits again
    lock.lock();
    --busy_;
    idle_since = Clock::now();
    if (quiet_.run) {
      quiet_pending_ = true;
      quiet_due_ = idle_since + quiet_.after;
    }
  }
  --threads_;
}

}  // namespace zorvane
