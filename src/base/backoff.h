// Exponential back-off for retrying an operation within a time budget. Time, sleeping and
// randomness are injected so callers can test the retry loop without waiting for real.
//
//   auto result = RetryWithBackoff<Stats>(BackoffPolicy{}, BackoffEnv::System(),
//       [&] { return FetchOnce(); },
//       [](const Error& err) { /* one call per failed attempt */ });
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "base/result.h"

namespace zorvane {

using Duration = std::chrono::nanoseconds;

// Where "now" comes from.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
};

// Blocks the calling thread for a while.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void Sleep(Duration duration) = 0;
};

// Uniformly distributed numbers in [0, 1).
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual double Uniform() = 0;
};

// The real ones; each is shared by the whole process and safe to use from any thread.
Clock& SystemClock();
Sleeper& SystemSleeper();
RandomSource& SystemRandom();

struct BackoffPolicy {
  Duration initial_interval = std::chrono::milliseconds(10);
  double multiplier = 1.5;
  // Each wait is drawn uniformly from [I * (1 - f), I * (1 + f)] around the current interval I.
  double randomization_factor = 0.5;
  Duration max_interval = std::chrono::seconds(60);
  // No further wait once the time since the start plus the next wait would pass this.
  Duration max_elapsed_time = std::chrono::seconds(2);
};

struct BackoffEnv {
  Clock* clock;
  Sleeper* sleeper;
  RandomSource* random;

  static BackoffEnv System() { return {&SystemClock(), &SystemSleeper(), &SystemRandom()}; }
};

// The sequence of waits of one retry loop.
class ExponentialBackoff {
 public:
  ExponentialBackoff(BackoffPolicy policy, Clock& clock, RandomSource& random);

  // Starts the elapsed-time clock afresh and goes back to the initial interval.
  void Reset();
  // The same, with the elapsed time counted from `start` (now or earlier).
  void Reset(std::chrono::steady_clock::time_point start);
  // The wait before the next attempt, or nothing when the time budget is spent.
  std::optional<Duration> NextBackoff();

 private:
  BackoffPolicy policy_;
  Clock& clock_;
  RandomSource& random_;
  std::chrono::steady_clock::time_point start_;
  Duration current_;
};

// Runs `op` (returning Result<T>) until it succeeds or the policy gives up, and then returns
// the last attempt's result. `on_failure(const Error&)` is called for every failed attempt,
// the last one included. The time budget counts from `since` (now or earlier): a caller that
// has already waited spends less time retrying. There is always at least one attempt, however
// much of the budget is gone.
template <typename T, typename Op, typename OnFailure>
Result<T> RetryWithBackoffSince(std::chrono::steady_clock::time_point since,
                                const BackoffPolicy& policy, BackoffEnv env, Op&& op,
                                OnFailure&& on_failure) {
  ExponentialBackoff backoff(policy, *env.clock, *env.random);
  backoff.Reset(since);
  while (true) {
    Result<T> result = op();
    if (result.ok()) return result;
    on_failure(result.error());
    std::optional<Duration> wait = backoff.NextBackoff();
    if (!wait) return result;
    env.sleeper->Sleep(*wait);
  }
}

// The same, with the time budget counted from the first attempt.
template <typename T, typename Op, typename OnFailure>
Result<T> RetryWithBackoff(const BackoffPolicy& policy, BackoffEnv env, Op&& op,
                           OnFailure&& on_failure) {
  return RetryWithBackoffSince<T>(env.clock->Now(), policy, env, std::forward<Op>(op),
                                  std::forward<OnFailure>(on_failure));
}

}  // namespace zorvane
