#include "platform/worker_pool.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace zorvane {

WorkerPool::WorkerPool(std::chrono::milliseconds idle_timeout, QuietWork quiet,
                       std::size_t max_threads)
    : idle_timeout_(idle_timeout),
      quiet_(std::move(quiet)),
      max_threads_(std::max<std::size_t>(max_threads, 1)) {}

bool WorkerPool::Run(std::function<void()> task) {
  std::unique_lock lock(mu_);
  tasks_.push_back(std::move(task));
  // Every queued task has a thread of its own coming: an idle one woken for it, or one that
  // is starting. Otherwise start one more, unless the pool is full: then the task waits for
  // one of the running threads, which takes the queued tasks in turn when done.
  if (tasks_.size() <= idle_ + starting_ || threads_ >= max_threads_) {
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
    // A running thread takes it in turn; with none, nobody would.
    if (threads_ > 0) return true;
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

bool WorkerPool::WaitUntilIdle(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_until(lock, until, [&] { return busy_ == 0 && tasks_.empty(); });
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

std::size_t WorkerPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

WorkerPool::Hold WorkerPool::KeepBusy() {
  std::lock_guard lock(mu_);
  ++busy_;
  return Hold(shared_from_this());
}

void WorkerPool::Hold::Release() {
  if (!pool_) return;
  {
    std::lock_guard lock(pool_->mu_);
    pool_->EndBusy();
  }
  // An idle thread may be waiting past the time the quiet work is now due.
  pool_->cv_.notify_one();
  pool_.reset();
}

WorkerPool::Hold& WorkerPool::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
  }
  return *this;
}

WorkerPool::Hold::~Hold() { Release(); }

void WorkerPool::EndBusy() {
  --busy_;
  if (busy_ == 0 && tasks_.empty()) idle_cv_.notify_all();
  if (quiet_.run) {
    quiet_pending_ = true;
    quiet_due_ = Clock::now() + quiet_.after;
  }
}

void WorkerPool::Work() {
  std::unique_lock lock(mu_);
  --starting_;
  Clock::time_point idle_since = Clock::now();
  const auto run_quiet = [&] {
    quiet_pending_ = false;
    lock.unlock();
    quiet_.run();
    lock.lock();
  };
  while (true) {
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      ++busy_;
      lock.unlock();
      task();
      task = nullptr;  // what the task holds goes before the thread waits again
      lock.lock();
      EndBusy();
      idle_since = Clock::now();
      continue;
    }
    if (stopped_) break;
    // Every wake-up, expected or not, comes back here and looks at everything anew.
    const Clock::time_point now = Clock::now();
    const bool quiet_waits = quiet_pending_ && busy_ == 0;
    if (quiet_waits && now >= quiet_due_) {
      run_quiet();
      continue;
    }
    if (now >= idle_since + idle_timeout_) {
      // Other threads leave the quiet work to the one waiting for it; the last one left does
      // it before it goes, even if early.
      if (quiet_waits && threads_ == 1) {
        run_quiet();
        continue;
      }
      break;
    }
    Clock::time_point wake = idle_since + idle_timeout_;
    if (quiet_waits) wake = std::min(wake, quiet_due_);
    ++idle_;
    cv_.wait_until(lock, wake);
    --idle_;
  }
  --threads_;
}

}  // namespace zorvane
