// Threads for tasks that block, kept for the next task instead of being made and torn down
// each time. When no thread is idle, a new one starts, up to `max_threads`; past that, tasks
// wait in turn (first come, first run) for a thread to finish. A task must therefore never
// wait for another task that has not started yet. A thread idle for `idle_timeout` ends, so the pool shrinks back after a burst. Once no task has run
// (nor any Hold been held) for `quiet.after`, one idle thread runs `quiet.run`, once per burst:
// the place for work that should not slow the tasks down, such as handing freed memory back to
// the system.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace zorvane {

struct QuietWork {
  std::chrono::milliseconds after{0};
  std::function<void()> run;  // none: nothing to do
};

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  // Make with std::make_shared: the threads share the pool's ownership.
  // max_threads: at least one.
  explicit WorkerPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(60),
                      QuietWork quiet = {}, std::size_t max_threads = 64);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on an idle thread, on a new one, or, with max_threads running, as soon as one
  // is done with the tasks queued before it. False when no thread could be started and none
  // runs; the task is then dropped. A task must not throw.
  bool Run(std::function<void()> task);

  // Idle threads end now and later ones as soon as they are done; tasks already handed over
  // still run. Run keeps working afterwards.
  void Stop();

  // Waits until no task is queued or running and no Hold is held, at most until `until`.
  // True when that came first. For an orderly end: what still runs when the process ends
  // would run into the destruction of its globals.
  bool WaitUntilIdle(std::chrono::steady_clock::time_point until);

  // Threads alive, busy or idle; and those idle, waiting for a task.
  std::size_t threads() const;
  std::size_t idle() const;

  // While held, the pool does not count as quiet: for work that a task hands on, such as
  // sending the answer it built. Letting go of it counts as the end of a task.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept = default;
    Hold& operator=(Hold&& other) noexcept;
    ~Hold();

   private:
    friend class WorkerPool;
    explicit Hold(std::shared_ptr<WorkerPool> pool) : pool_(std::move(pool)) {}
    void Release();
    std::shared_ptr<WorkerPool> pool_;
  };
  Hold KeepBusy();

 private:
  void Work();
  void EndBusy();  // with mu_ held

  using Clock = std::chrono::steady_clock;

  const std::chrono::milliseconds idle_timeout_;
  const QuietWork quiet_;
  const std::size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;  // WaitUntilIdle's: the threads keep cv_ to themselves
  std::deque<std::function<void()>> tasks_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;      // threads waiting for a task
  std::size_t starting_ = 0;  // threads started that have not taken their first task yet
  std::size_t busy_ = 0;      // threads running a task, and holds
  bool quiet_pending_ = false;  // a task ended since quiet_.run last ran
  Clock::time_point quiet_due_;
  bool stopped_ = false;
};

}  // namespace zorvane
