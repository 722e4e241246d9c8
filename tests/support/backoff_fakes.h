// Test doubles for the retry back-off (base/backoff.h): a clock that stands still until someone
// sleeps or a test moves it on, and a random source that always draws the same number. Shared
// by the back-off's own tests and the collection's.
#pragma once

#include <mutex>
#include <vector>

#include "base/backoff.h"

namespace zorvane::fakes {

class FakeTime : public Clock, public Sleeper {
 public:
  std::chrono::steady_clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Sleep(Duration d) override {
    std::lock_guard lock(mu_);
    now_ += d;
    slept_.push_back(d);
  }
  // As if an attempt took d.
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  // Every sleep so far, in order.
  std::vector<Duration> Slept() {
    std::lock_guard lock(mu_);
    return slept_;
  }
  int Sleeps() {
    std::lock_guard lock(mu_);
    return static_cast<int>(slept_.size());
  }

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point now_{};
  std::vector<Duration> slept_;
};

class FixedRandom : public RandomSource {
 public:
  explicit FixedRandom(double v) : v_(v) {}
  double Uniform() override { return v_; }

 private:
  double v_;
};

}  // namespace zorvane::fakes
