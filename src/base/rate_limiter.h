// A token bucket that limits how often something may happen: it starts full with `size`
// tokens, a refill task adds one token per tick of its ticker (one tick per interval) while
// there is room, and Get takes one token without ever waiting.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/duration.h"
#include "base/result.h"

namespace zorvane {

// The time source of the refill task.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until the next tick; false when `stop` was requested first.
  virtual bool Wait(std::stop_token stop) = 0;
};

// Ticks every `interval` of the steady clock, counted from its creation; a tick that the
// waiter misses is delivered at once by the next Wait.
class IntervalTicker : public Ticker {
 public:
  explicit IntervalTicker(Duration interval);
  bool Wait(std::stop_token stop) override;

 private:
  Duration interval_;
  std::chrono::steady_clock::time_point next_;
  std::mutex mu_;
  std::condition_variable_any cv_;
};

class RateLimiter {
 public:
  // The refill task ends with the limiter.
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token; "rate limited" when there is none.
  Status Get();

  Duration limit() const { return limit_; }

 private:
  friend Result<std::unique_ptr<RateLimiter>> NewRateLimiter(Duration, std::int64_t,
                                                             std::unique_ptr<Ticker>);
  RateLimiter(Duration limit, std::int64_t size, std::unique_ptr<Ticker> ticker);
  void Refill(std::stop_token stop);

  const Duration limit_;
  const std::int64_t size_;
  std::mutex mu_;
  std::int64_t tokens_;  // guarded by mu_
  std::unique_ptr<Ticker> ticker_;
  std::jthread refill_;
};

// The shortest refill interval a limiter accepts.
inline constexpr Duration kMinRateLimitInterval = std::chrono::milliseconds(1);

// Errors, tested in this order: "limit must be greater than zero" for a size of zero or less,
// "invalid limit" for an interval of zero or less, "interval 1ns is below the minimum of 1ms"
// for one below kMinRateLimitInterval. `ticker` replaces the interval's own ticker
// (tests drive the refill with it).
Result<std::unique_ptr<RateLimiter>> NewRateLimiter(Duration interval, std::int64_t size,
                                                    std::unique_ptr<Ticker> ticker = nullptr);

}  // namespace zorvane
