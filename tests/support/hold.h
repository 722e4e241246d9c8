// Test support: a point where a thread under test stops until the test lets it go.
#pragma once

#include <condition_variable>
#include <mutex>

namespace zorvane::testing {

class Hold {
 public:
  // Called by the thread under test: stops here until Release.
  void Stop() {
    std::unique_lock lock(mu_);
    stopped_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  // Waits until a thread has stopped.
  void WaitStopped() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_; });
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool released_ = false;
};

}  // namespace zorvane::testing
