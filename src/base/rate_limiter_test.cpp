#include "base/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace zorvane {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Ticks only when the test says so; Tick returns once the refill task has handled every tick
// and waits for the next.
class ManualTicker : public Ticker {
 public:
  bool Wait(std::stop_token stop) override {
    std::unique_lock lock(mu_);
    waiting_ = true;
    cv_.notify_all();
    const bool ticked = cv_.wait(lock, stop, [&] { return pending_ > 0; });
    waiting_ = false;
    if (!ticked) return false;
    --pending_;
    return true;
  }

  void Tick(int n = 1) {
    std::unique_lock lock(mu_);
    pending_ += n;
    cv_.notify_all();
    cv_.wait(lock, [&] { return pending_ == 0 && waiting_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int pending_ = 0;
  bool waiting_ = false;
};

struct Limiter {
  ManualTicker* ticker;
  std::unique_ptr<RateLimiter> limiter;
};

Limiter MakeLimiter(std::int64_t size) {
  auto ticker = std::make_unique<ManualTicker>();
  ManualTicker* raw = ticker.get();
  auto limiter = NewRateLimiter(minutes(1), size, std::move(ticker));
  EXPECT_TRUE(limiter.ok());
  return {raw, std::move(*limiter)};
}

int Take(RateLimiter& limiter, int attempts) {
  int got = 0;
  for (int i = 0; i < attempts; ++i) got += limiter.Get().ok() ? 1 : 0;
  return got;
}

TEST(RateLimiter, RejectsBadSizeBeforeBadOrTooShortInterval) {
  const struct {
    Duration interval;
    std::int64_t size;
    const char* message;
  } cases[] = {
      {seconds(1), 0, "limit must be greater than zero"},
      {seconds(1), -5, "limit must be greater than zero"},
      {Duration::zero(), 0, "limit must be greater than zero"},
      {Duration::zero(), 1, "invalid limit"},
      {seconds(-1), 100, "invalid limit"},
      // Refilling faster than anything could be served would only spin a core.
      {std::chrono::nanoseconds(1), 1, "interval 1ns is below the minimum of 1ms"},
      {std::chrono::microseconds(999), 100, "interval 999µs is below the minimum of 1ms"},
  };
  for (const auto& c : cases) {
    auto got = NewRateLimiter(c.interval, c.size);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(RateLimiter, BurstOfSizeThenOnePerTick) {
  auto [ticker, limiter] = MakeLimiter(2);
  EXPECT_EQ(limiter->limit(), minutes(1));
  EXPECT_TRUE(limiter->Get().ok());
  EXPECT_TRUE(limiter->Get().ok());
  Status third = limiter->Get();
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().message(), "rate limited");

  for (int tick = 0; tick < 3; ++tick) {
    ticker->Tick();
    EXPECT_EQ(Take(*limiter, 5), 1);
  }
}

TEST(RateLimiter, SilenceNeverPilesUpBeyondSize) {
  auto [ticker, limiter] = MakeLimiter(2);
  ticker->Tick(60);  // an hour at one tick a minute
  EXPECT_EQ(Take(*limiter, 10), 2);

  // Refused requests take nothing: after a drained burst one tick gives exactly one token.
  ticker->Tick();
  EXPECT_EQ(Take(*limiter, 10), 1);
}

TEST(RateLimiter, EachTokenGoesToOneTaker) {
  auto [ticker, limiter] = MakeLimiter(1000);
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, l = limiter.get()] { served += Take(*l, 200); });
  }
  ticker->Tick(3);  // refills race with the takers; a tick that finds the bucket full is lost
  for (auto& t : threads) t.join();
  const int total = served.load() + Take(*limiter, 10);
  EXPECT_GE(total, 1000);
  EXPECT_LE(total, 1003);
}

TEST(RateLimiter, IntervalTickerRefillsAndStopsWithTheLimiter) {
  auto limiter = NewRateLimiter(std::chrono::milliseconds(1), 1);
  ASSERT_TRUE(limiter.ok());
  ASSERT_TRUE((*limiter)->Get().ok());
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (!(*limiter)->Get().ok()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no refill";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // A limiter whose next tick is an hour away still ends at once.
  auto slow = NewRateLimiter(std::chrono::hours(1), 1);
  ASSERT_TRUE(slow.ok());
  slow->reset();
}

}  // namespace
}  // namespace zorvane
