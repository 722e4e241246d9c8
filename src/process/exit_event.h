// A one-shot event without payload: fired once, waited for by any number of threads.
#pragma once

#include <condition_variable>
#include <mutex>

namespace zorvane::process {

class ExitEvent {
 public:
  // Fires the event; later calls do nothing. Any thread.
  void Fire() {
    std::call_once(callback_, [this] {
      {
        std::lock_guard lock(mu_);
        fired_ = true;
      }
      cv_.notify_all();
    });
  }

  // Blocks until the event has fired.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return fired_; });
  }

  bool Fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  std::once_flag callback_;  // the once-guard: the event fires at most once
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

}  // namespace zorvane::process
