/*
 * Tests the retry loop and its wait schedule on a fake clock, so the two-second budget passes
 * without real waiting. CountAttemptsAlwaysFailing runs an operation that fails until the default
 * policy gives up, and the budget tests check the number of attempts it returns. Fixed or seeded
 * random draws set the length of the waits, which keeps the counts repeatable.
 */
#include "base/backoff.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/backoff_fakes.h"

namespace zorvane {
namespace {

using namespace std::chrono_literals;

using fakes::FakeTime;
using fakes::FixedRandom;

// Seeded draws, so a seed named in a failure message can be run again. The distribution is rebuilt
// at each call; the sequence advances through engine_ alone.
class SeededRandom : public RandomSource {
 public:
  explicit SeededRandom(unsigned seed) : engine_(seed) {}
  double Uniform() override { return std::uniform_real_distribution<double>(0, 1)(engine_); }

 private:
  std::mt19937 engine_;
};

// `already_waited`: the budget counts from that long before the first attempt.
int CountAttemptsAlwaysFailing(RandomSource& random, FakeTime& time, Duration attempt_cost = 0ns,
                               Duration already_waited = 0ns) {
  int attempts = 0;
  int failures_seen = 0;
  Result<int> r = RetryWithBackoffSince<int>(
      time.Now() - already_waited, BackoffPolicy{}, BackoffEnv{&time, &time, &random},
      [&]() -> Result<int> {
        ++attempts;
        // The cost must pass inside the attempt, on the clock the budget is measured with. At 0ns
        // the sleeps alone use the budget up.
        time.Advance(attempt_cost);
        return Errorf("attempt {} failed", attempts);
      },
      [&](const Error&) { ++failures_seen; });
  EXPECT_FALSE(r.ok());
  // The message carries the attempt number, so this holds only if the last error is returned, not
  // the first.
  EXPECT_EQ(r.error().message(), fmt::format("attempt {} failed", attempts));
  // The failure callback runs for the final failure too, although no wait follows it.
  EXPECT_EQ(failures_seen, attempts);
  return attempts;
}

TEST(Backoff, WaitsGrowByHalfAndAreRandomisedAroundTheInterval) {
  FakeTime time;
  FixedRandom low(0.0), mid(0.5);
  ExponentialBackoff b(BackoffPolicy{}, time, low);
  b.Reset();
  EXPECT_EQ(b.NextBackoff(), Duration(5ms));      // 0.5 * 10 ms
  EXPECT_EQ(b.NextBackoff(), Duration(7500us));   // 0.5 * 15 ms
  EXPECT_EQ(b.NextBackoff(), Duration(11250us));  // 0.5 * 22.5 ms

  // A draw of 0.5 gives the interval itself, where 0.0 gave half of it.
  ExponentialBackoff m(BackoffPolicy{}, time, mid);
  m.Reset();
  EXPECT_EQ(m.NextBackoff(), Duration(10ms));
  EXPECT_EQ(m.NextBackoff(), Duration(15ms));
}

TEST(Backoff, IntervalStopsAtTheMaximum) {
  FakeTime time;
  FixedRandom mid(0.5);
  BackoffPolicy p;
  p.max_interval = 40ms;
  p.max_elapsed_time = 0ns;  // no budget: never stops
  ExponentialBackoff b(p, time, mid);
  b.Reset();
  std::vector<Duration> got;
  // The unchecked dereference relies on the zero budget: a spent budget would leave no wait to
  // read.
  for (int i = 0; i < 6; ++i) got.push_back(*b.NextBackoff());
  // 10, 15, 22.5, then 33.75 >= 40/1.5 so the interval becomes 40 and stays there.
  EXPECT_EQ(got, (std::vector<Duration>{10ms, 15ms, 22500us, 33750us, 40ms, 40ms}));
}

TEST(Backoff, AttemptCountWithinTheTwoSecondBudget) {
  struct Case {
    double random;
    int attempts;
  };
  // Longest waits give 11 attempts, the mean 12, the shortest 14.
  for (auto [random, attempts] : {Case{0.999999, 11}, Case{0.5, 12}, Case{0.0, 14}}) {
    FakeTime time;
    FixedRandom r(random);
    EXPECT_EQ(CountAttemptsAlwaysFailing(r, time), attempts) << "random " << random;
    Duration total{};
    for (Duration d : time.Slept()) total += d;
    EXPECT_LE(total, 2s);
    EXPECT_GT(total, 1s);
  }
  // Random draws land in 11 to 13 attempts.
  for (unsigned seed = 1; seed <= 200; ++seed) {
    FakeTime time;
    SeededRandom r(seed);
    int n = CountAttemptsAlwaysFailing(r, time);
    EXPECT_GE(n, 11) << "seed " << seed;
    EXPECT_LE(n, 13) << "seed " << seed;
  }
}

TEST(Backoff, SlowAttemptsUseUpTheBudgetSooner) {
  FakeTime time;
  FixedRandom mid(0.5);
  // Attempts end at 500, 1010, 1525 and 2047.5 ms, with waits of 10, 15 and 22.5 ms between them;
  // the fourth ends past 2 s.
  EXPECT_EQ(CountAttemptsAlwaysFailing(mid, time, 500ms), 4);
}

TEST(Backoff, ABudgetCountedFromEarlierLeavesFewerAttemptsButAlwaysOne) {
  struct Case {
    Duration already_waited;
    int attempts;
  };
  // Attempts of 500 ms: 4 from the first attempt; from 1 s before it, one at 1 s and one at
  // 1.51 s; with the budget spent, the one attempt alone.
  for (auto [waited, attempts] : {Case{0ns, 4}, Case{1s, 2}, Case{2s, 1}, Case{10s, 1}}) {
    FakeTime time;
    FixedRandom mid(0.5);
    EXPECT_EQ(CountAttemptsAlwaysFailing(mid, time, 500ms, waited), attempts)
        << std::chrono::duration<double>(waited).count() << "s";
    // Waits lie only between attempts, so a budget spent beforehand means no sleep at all.
    EXPECT_EQ(time.Sleeps(), attempts - 1);
  }
}

TEST(Backoff, SuccessReturnsAtOnceWithoutSleeping) {
  FakeTime time;
  FixedRandom mid(0.5);
  int attempts = 0;
  std::vector<std::string> failures;
  Result<int> r = RetryWithBackoff<int>(
      BackoffPolicy{}, BackoffEnv{&time, &time, &mid},
      [&]() -> Result<int> {
        if (++attempts < 3) return Error("not yet");
        return 42;
      },
      [&](const Error& e) { failures.push_back(e.message()); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(failures, (std::vector<std::string>{"not yet", "not yet"}));
  EXPECT_EQ(time.Slept(), (std::vector<Duration>{10ms, 15ms}));
}

}  // namespace
}  // namespace zorvane
