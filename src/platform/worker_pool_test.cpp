#include "platform/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace zorvane {
namespace {

using namespace std::chrono_literals;

// Waits up to five seconds for `done`.
template <typename Pred>
bool Eventually(Pred done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(WorkerPoolTest, TasksBelowTheCeilingNeverWaitForEachOther) {
  // Each task blocks until all of them run at once: a pool that let one wait would hang here.
  auto pool = std::make_shared<WorkerPool>();
  constexpr int kTasks = 16;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  std::atomic<int> finished = 0;
  for (int round = 0; round < 3; ++round) {
    running = 0;
    finished = 0;
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_TRUE(pool->Run([&] {
        std::unique_lock lock(mu);
        ++running;
        cv.notify_all();
        if (cv.wait_for(lock, 5s, [&] { return running >= kTasks; })) ++finished;
      }));
    }
    ASSERT_TRUE(Eventually([&] { return finished == kTasks; })) << "round " << round;
  }
  EXPECT_LE(pool->threads(), static_cast<std::size_t>(kTasks));
}

TEST(WorkerPoolTest, TasksOneAfterAnotherShareOneThread) {
  auto pool = std::make_shared<WorkerPool>();
  std::mutex mu;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> done = false;
    ASSERT_TRUE(pool->Run([&] {
      std::lock_guard lock(mu);
      ids.insert(std::this_thread::get_id());
      done = true;
    }));
    // Once its thread waits again, the next task goes to it.
    ASSERT_TRUE(Eventually([&] { return done && pool->idle() == 1; }));
  }
  EXPECT_EQ(pool->threads(), 1u);
  std::lock_guard lock(mu);
  EXPECT_EQ(ids.size(), 1u);
}

TEST(WorkerPoolTest, PastTheCeilingTasksQueueAndRunInTurn) {
  constexpr std::size_t kMax = 3;
  constexpr int kQueued = 20;
  auto pool = std::make_shared<WorkerPool>(1h, QuietWork{}, kMax);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int blocked = 0;
  std::vector<int> order;
  for (std::size_t i = 0; i < kMax; ++i) {
    ASSERT_TRUE(pool->Run([&] {
      std::unique_lock lock(mu);
      ++blocked;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return blocked == static_cast<int>(kMax); }));
  }
  // The pool is full: these wait, none fails, no thread is added for them.
  for (int i = 0; i < kQueued; ++i) {
    ASSERT_TRUE(pool->Run([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    }));
  }
  EXPECT_EQ(pool->threads(), kMax);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty());
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == static_cast<std::size_t>(kQueued);
  }));
  EXPECT_LE(pool->threads(), kMax);
  // Taken first come, first served; with several threads, two neighbours may swap while
  // appending, so one thread makes the order exact.
  auto single = std::make_shared<WorkerPool>(1h, QuietWork{}, 1);
  std::vector<int> one_by_one;
  std::atomic<bool> go = false;
  ASSERT_TRUE(single->Run([&] {
    while (!go) std::this_thread::sleep_for(1ms);
  }));
  for (int i = 0; i < kQueued; ++i) ASSERT_TRUE(single->Run([&, i] { one_by_one.push_back(i); }));
  EXPECT_EQ(single->threads(), 1u);
  go = true;
  ASSERT_TRUE(single->WaitUntilIdle(std::chrono::steady_clock::now() + 5s));
  std::vector<int> expected(kQueued);
  for (int i = 0; i < kQueued; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(one_by_one, expected);
}

TEST(WorkerPoolTest, IdleThreadsEndAfterTheTimeoutOrAtStop) {
  auto pool = std::make_shared<WorkerPool>(50ms);
  std::atomic<int> ran = 0;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool->Run([&] { ++ran; }));
  EXPECT_TRUE(Eventually([&] { return ran == 4 && pool->threads() == 0; }));

  auto stopped = std::make_shared<WorkerPool>(1h);
  ASSERT_TRUE(stopped->Run([&] { ++ran; }));
  ASSERT_TRUE(Eventually([&] { return ran == 5; }));
  stopped->Stop();
  EXPECT_TRUE(Eventually([&] { return stopped->threads() == 0; }));
  // Still runs tasks after Stop, on threads that end once done.
  ASSERT_TRUE(stopped->Run([&] { ++ran; }));
  EXPECT_TRUE(Eventually([&] { return ran == 6 && stopped->threads() == 0; }));
}

TEST(WorkerPoolTest, QuietWorkRunsOnceAfterEachBurstNeverDuringOne) {
  std::atomic<int> quiet_runs = 0;
  auto pool = std::make_shared<WorkerPool>(1h, QuietWork{50ms, [&] { ++quiet_runs; }});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(quiet_runs, 0) << "no task has run yet";

  // A long task with a short one beside it: the short one ending does not make the pool quiet.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> ran = 0;
  ASSERT_TRUE(pool->Run([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    ++ran;
  }));
  ASSERT_TRUE(pool->Run([&] { ++ran; }));
  ASSERT_TRUE(Eventually([&] { return ran == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(quiet_runs, 0) << "ran while a task was still running";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(Eventually([&] { return quiet_runs == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(quiet_runs, 1) << "ran more than once for one burst";

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool->Run([&] { ++ran; }));
  EXPECT_TRUE(Eventually([&] { return ran == 5 && quiet_runs == 2; }));
}

TEST(WorkerPoolTest, QuietWorkWaitsForHoldsAndIsNotLeftUndone) {
  // A task hands its hold on (as the server does with an answer still to be sent): the pool is
  // not quiet until the hold is let go.
  std::atomic<int> quiet_runs = 0;
  auto pool = std::make_shared<WorkerPool>(1h, QuietWork{50ms, [&] { ++quiet_runs; }});
  std::mutex mu;
  std::optional<WorkerPool::Hold> handed;
  ASSERT_TRUE(pool->Run([&] {
    std::lock_guard lock(mu);
    handed = pool->KeepBusy();
  }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return handed.has_value();
  }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(quiet_runs, 0) << "ran while a hold was held";
  {
    std::lock_guard lock(mu);
    handed.reset();
  }
  EXPECT_TRUE(Eventually([&] { return quiet_runs == 1; }));

  // Threads that end before the quiet time: the last one does the work before it goes.
  std::atomic<int> early = 0;
  auto brief = std::make_shared<WorkerPool>(50ms, QuietWork{1h, [&] { ++early; }});
  ASSERT_TRUE(brief->Run([] {}));
  EXPECT_TRUE(Eventually([&] { return early == 1 && brief->threads() == 0; }));
}

TEST(WorkerPoolTest, WaitUntilIdleWaitsForTasksAndHoldsOnly) {
  auto pool = std::make_shared<WorkerPool>();
  EXPECT_TRUE(pool->WaitUntilIdle(std::chrono::steady_clock::now()));

  std::atomic<bool> release = false;
  ASSERT_TRUE(pool->Run([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  }));
  // A task still running: the wait ends at its deadline, false.
  EXPECT_FALSE(pool->WaitUntilIdle(std::chrono::steady_clock::now() + 50ms));

  // A hold outlives the task, and the wait ends when it is let go.
  std::optional<WorkerPool::Hold> hold = pool->KeepBusy();
  release = true;
  EXPECT_FALSE(pool->WaitUntilIdle(std::chrono::steady_clock::now() + 50ms));
  std::thread letting_go([&] {
    std::this_thread::sleep_for(20ms);
    hold.reset();
  });
  EXPECT_TRUE(pool->WaitUntilIdle(std::chrono::steady_clock::now() + 5s));
  letting_go.join();
}

}  // namespace
}  // namespace zorvane
