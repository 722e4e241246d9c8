/*
 * Runs a token bucket with one background thread: Refill adds a token per tick and Get removes
 * one, both under the limiter's mutex. The ticker decides the pace and also ends the thread, by
 * returning false once a stop is requested.
 */
#include "base/rate_limiter.h"

namespace zorvane {

IntervalTicker::IntervalTicker(Duration interval)
    : interval_(interval), next_(std::chrono::steady_clock::now() + interval) {}

bool IntervalTicker::Wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The predicate is never true, so only the deadline or a stop request ends the wait; spurious
  // wake-ups do not count.
  cv_.wait_until(lock, stop, next_, [] { return false; });
  if (stop.stop_requested()) return false;
  // Advancing from the planned time, not from now, keeps late wake-ups from shifting the schedule.
  next_ += interval_;
  return true;
}

RateLimiter::RateLimiter(Duration limit, std::int64_t size, std::unique_ptr<Ticker> ticker)
    : limit_(limit), size_(size), tokens_(size), ticker_(std::move(ticker)) {
  // Started last, when the members Refill uses are initialised.
  refill_ = std::jthread([this](std::stop_token stop) { Refill(stop); });
}

RateLimiter::~RateLimiter() {
  // Must precede the join, which would otherwise wait for a loop that never ends.
  refill_.request_stop();
  if (refill_.joinable()) refill_.join();
}

Status RateLimiter::Get() {
  std::lock_guard lock(mu_);
  if (tokens_ == 0) return Error("rate limited");
  --tokens_;
  return Ok();
}

void RateLimiter::Refill(std::stop_token stop) {
  while (ticker_->Wait(stop)) {
    std::lock_guard lock(mu_);
    if (tokens_ < size_) ++tokens_;
  }
}

Result<std::unique_ptr<RateLimiter>> NewRateLimiter(Duration interval, std::int64_t size,
                                                    std::unique_ptr<Ticker> ticker) {
  if (size <= 0) return Error("limit must be greater than zero");
  if (interval <= Duration::zero()) return Error("invalid limit");
  // A shorter one refills faster than anything is served and only keeps a core busy.
  if (interval < kMinRateLimitInterval) {
    return Errorf("interval {} is below the minimum of {}", FormatDuration(interval),
                  FormatDuration(kMinRateLimitInterval));
  }
  if (!ticker) ticker = std::make_unique<IntervalTicker>(interval);
  return std::unique_ptr<RateLimiter>(new RateLimiter(interval, size, std::move(ticker)));
}

}  // namespace zorvane
