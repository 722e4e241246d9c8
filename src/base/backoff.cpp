/*
 * Provides the process-wide clock, sleeper and random source, and works out the waits of an
 * exponential back-off from the clock and random source it is given. NextBackoff only computes a
 * wait; sleeping is left to the caller. Reset has to come before the first NextBackoff, since the
 * constructor does not set the start time.
 */
#include "base/backoff.h"

#include <mutex>
#include <random>
#include <thread>

namespace zorvane {
namespace {

class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
};

class RealSleeper final : public Sleeper {
 public:
  void Sleep(Duration duration) override { std::this_thread::sleep_for(duration); }
};

class RealRandom final : public RandomSource {
 public:
  RealRandom() : engine_(std::random_device{}()) {}
  double Uniform() override {
    // Each draw changes the engine's state, and SystemRandom hands the same engine to every
    // thread.
    std::lock_guard lock(mu_);
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine_);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 engine_;
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

Sleeper& SystemSleeper() {
  static RealSleeper sleeper;
  return sleeper;
}

RandomSource& SystemRandom() {
  static RealRandom random;
  return random;
}

ExponentialBackoff::ExponentialBackoff(BackoffPolicy policy, Clock& clock, RandomSource& random)
    : policy_(policy), clock_(clock), random_(random), current_(policy.initial_interval) {}

void ExponentialBackoff::Reset() { Reset(clock_.Now()); }

void ExponentialBackoff::Reset(std::chrono::steady_clock::time_point start) {
  start_ = start;
  current_ = policy_.initial_interval;
}

std::optional<Duration> ExponentialBackoff::NextBackoff() {
  const Duration elapsed = clock_.Now() - start_;

  const double interval = static_cast<double>(current_.count());
  const double delta = policy_.randomization_factor * interval;
  const double low = interval - delta;
  // With an interval of 10 ms and a factor of 0.5, low is 5 ms and the draw adds up to 10 ms.
  const double wait_ns = low + random_.Uniform() * (2 * delta);
  const Duration wait(static_cast<Duration::rep>(wait_ns));

  const double max = static_cast<double>(policy_.max_interval.count());
  // Dividing the maximum keeps the product from overshooting it: with 60 s and 1.5, any interval
  // from 40 s on becomes 60 s.
  if (interval >= max / policy_.multiplier) {
    current_ = policy_.max_interval;
  } else {
    current_ = Duration(static_cast<Duration::rep>(interval * policy_.multiplier));
  }

  // A zero budget means no limit.
  if (policy_.max_elapsed_time.count() != 0 && elapsed + wait > policy_.max_elapsed_time) {
    return std::nullopt;
  }
  return wait;
}

}  // namespace zorvane
