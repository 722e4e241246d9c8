#include "platform/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/duration.h"

extern char** environ;

namespace zorvane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long the reaping of killed commands may hold the batch. A process in uninterruptible
// sleep (an NFS stall) ends only once the kernel lets it; past this it is reaped on a
// thread of its own, so the scrape does not wait for the kernel and no zombie stays.
constexpr auto kReapWait = 500ms;
// Where the kernel offers no process descriptor to wait on, the loop looks for ended
// programs this often.
constexpr auto kExitPollInterval = 10ms;
// How often programs that outlived their kill are looked at again.
constexpr auto kLateReapInterval = 100ms;
// Reads from a pipe after its program ended: what it wrote is in the pipe's buffer already,
// and a writer that escaped the group must not keep us reading.
constexpr int kDrainReads = 16;

std::string ErrnoText(int err) { return std::strerror(err); }

// Closes a descriptor once, on scope exit or on request.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Status MakePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Errorf("cannot create a pipe: {}", ErrnoText(errno));
  p.read.Reset(fds[0]);
  p.write.Reset(fds[1]);
  // Our end only: the program's end stays blocking.
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  return Ok();
}

// posix_spawn attributes and file actions, destroyed on scope exit.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// A descriptor that becomes readable when the process ends; -1 where the kernel has none.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// "2s", "1.5s": to the millisecond.
std::string Elapsed(Clock::duration d) {
  return FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

Status ExitStatus(int wstatus, CommandOutput& out) {
  if (WIFEXITED(wstatus)) {
    out.exit_code = WEXITSTATUS(wstatus);
    if (*out.exit_code != 0) return Errorf("exit status {}", *out.exit_code);
    return Ok();
  }
  if (WIFSIGNALED(wstatus)) {
    return Errorf("killed by signal {} ({})", WTERMSIG(wstatus), strsignal(WTERMSIG(wstatus)));
  }
  return Error("ended in an unknown way");
}

// One started program of a batch.
struct Child {
  std::size_t index = 0;
  pid_t pid = 0;
  Pipe out, err;
  Fd pidfd;
  bool exited = false;
  bool lost_status = false;
  int wstatus = 0;
  Status read_status = Ok();
};

// The process groups of running commands, for KillCommandGroups. A group is taken out before
// its leader is reaped: until then the leader's id cannot name another process or group, so a
// group found here is always still the command's own.
class CommandGroups {
 public:
  static CommandGroups& Get() {
    static CommandGroups* const groups = new CommandGroups;  // lives as long as the process
    return *groups;
  }
  // False once stopping: the group is killed at once.
  bool Add(pid_t group) {
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::kill(-group, SIGKILL);
      return false;
    }
    groups_.push_back(group);
    return true;
  }
  void Remove(pid_t group) {
    std::lock_guard lock(mu_);
    std::erase(groups_, group);
  }
  bool Stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }
  std::size_t KillAll() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (pid_t group : groups_) ::kill(-group, SIGKILL);
    return std::exchange(groups_, {}).size();
  }

 private:
  std::mutex mu_;
  std::vector<pid_t> groups_;
  bool stopping_ = false;
};

// Programs killed but not yet ended: stuck in the kernel, as in an NFS stall, a program ends
// only once the kernel lets it. One thread reaps them as they end, however many pile up, so
// that neither a scrape waits for the kernel nor a zombie stays.
class LateReaper {
 public:
  static void Add(pid_t pid) {
    static LateReaper* const reaper = new LateReaper;  // lives as long as the process
    CommandGroups::Get().Remove(pid);  // killed already; reaped without a further look
    reaper->Push(pid);
  }

 private:
  void Push(pid_t pid) {
    std::lock_guard lock(mu_);
    pids_.push_back(pid);
    if (running_) return;
    try {
      std::thread([this] { Loop(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      // No thread now: the next Add tries again.
    }
  }
  void Loop() {
    std::unique_lock lock(mu_);
    while (!pids_.empty()) {
      lock.unlock();
      std::this_thread::sleep_for(kLateReapInterval);
      lock.lock();
      std::erase_if(pids_, [](pid_t pid) {
        int wstatus = 0;
        const pid_t got = ::waitpid(pid, &wstatus, WNOHANG);
        return got == pid || (got < 0 && errno == ECHILD);
      });
    }
    running_ = false;
  }

  std::mutex mu_;
  std::vector<pid_t> pids_;
  bool running_ = false;
};

class Batch {
 public:
  Batch(const std::vector<std::vector<std::string>>& commands, const CommandLimits& limits)
      : commands_(commands),
        limits_(limits),
        results_(commands.size()),
        began_(Clock::now()),
        deadline_(limits.timeout ? std::optional(began_ + *limits.timeout) : std::nullopt),
        budget_(limits.timeout ? Elapsed(*limits.timeout) : "") {}
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  // Only left with programs running when the batch ended in an exception: nothing it started
  // outlives it.
  ~Batch() {
    for (const auto& child : running_) {
      if (child->exited) continue;
      ::kill(limits_.own_process_group ? -child->pid : child->pid, SIGKILL);
      Reap(*child);
      if (!child->exited) LateReaper::Add(child->pid);
    }
  }

  std::vector<CommandOutput> Run() {
    std::size_t next = 0;
    while (next < commands_.size() || !running_.empty()) {
      while (next < commands_.size() && running_.size() < std::max<std::size_t>(limits_.max_running, 1) &&
             !PastDeadline()) {
        Start(next++);
      }
      if (PastDeadline()) {
        KillRunning();
        for (; next < commands_.size(); ++next) {
          results_[next].timed_out = true;
          results_[next].status = Errorf("timed out after {} before it could start", budget_);
        }
        break;
      }
      if (running_.empty()) continue;
      Wait();
      Finish();
    }
    return std::move(results_);
  }

 private:
  bool PastDeadline() const { return deadline_ && Clock::now() >= *deadline_; }

  void Start(std::size_t index) {
    const std::vector<std::string>& argv = commands_[index];
    CommandOutput& result = results_[index];
    if (argv.empty() || argv[0].empty()) {
      result.status = Error("cannot start a program without a name");
      return;
    }
    if (limits_.own_process_group && CommandGroups::Get().Stopping()) {
      result.status = Error("not started: stopping");
      return;
    }
    auto child = std::make_unique<Child>();
    child->index = index;
    if (Status s = MakePipe(child->out); !s.ok()) {
      result.status = s;
      return;
    }
    if (Status s = MakePipe(child->err); !s.ok()) {
      result.status = s;
      return;
    }

    SpawnSetup setup;
    ::posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(setup.actions(), child->out.write.get(), 1);
    ::posix_spawn_file_actions_adddup2(setup.actions(), child->err.write.get(), 2);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(setup.attr(), &none);
    ::posix_spawnattr_setsigdefault(setup.attr(), &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (limits_.own_process_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      ::posix_spawnattr_setpgroup(setup.attr(), 0);  // a group of its own, named by its pid
    }
    ::posix_spawnattr_setflags(setup.attr(), flags);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const bool search = argv[0].find('/') == std::string::npos;
    int rc = search ? ::posix_spawnp(&child->pid, args[0], setup.actions(), setup.attr(),
                                     args.data(), environ)
                    : ::posix_spawn(&child->pid, args[0], setup.actions(), setup.attr(),
                                    args.data(), environ);
    if (rc != 0) {
      result.status = Errorf("cannot start {:?}: {}", argv[0], ErrnoText(rc));
      return;
    }
    // Stopping meanwhile: killed at once, and reaped as any other.
    if (limits_.own_process_group) CommandGroups::Get().Add(child->pid);
    child->out.write.Close();
    child->err.write.Close();
    child->pidfd.Reset(OpenPidFd(child->pid));
    running_.push_back(std::move(child));
  }

  // Waits until output arrives, a program ends or the deadline passes, and takes what came.
  void Wait() {
    std::vector<pollfd> fds;
    std::vector<std::pair<Child*, int>> owners;  // 1 output, 2 error, 0 process
    bool blind = false;  // a program without a process descriptor
    for (const auto& child : running_) {
      if (child->out.read.open()) {
        fds.push_back({child->out.read.get(), POLLIN, 0});
        owners.emplace_back(child.get(), 1);
      }
      if (child->err.read.open()) {
        fds.push_back({child->err.read.get(), POLLIN, 0});
        owners.emplace_back(child.get(), 2);
      }
      if (child->exited) continue;
      if (child->pidfd.open()) {
        fds.push_back({child->pidfd.get(), POLLIN, 0});
        owners.emplace_back(child.get(), 0);
      } else {
        blind = true;
      }
    }
    int timeout = -1;
    if (deadline_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
      timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
    }
    if (blind) {
      const int cap = static_cast<int>(kExitPollInterval.count());
      timeout = timeout < 0 ? cap : std::min(timeout, cap);
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) {
      // Should not happen with valid descriptors; avoid spinning on it.
      std::this_thread::sleep_for(kExitPollInterval);
    }
    for (std::size_t i = 0; n > 0 && i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto [child, which] = owners[i];
      if (which != 0) ReadSome(*child, which, 1);
    }
    for (const auto& child : running_) Reap(*child);
  }

  // Reads up to `reads` times from one pipe of `child`, closing it at end of file.
  void ReadSome(Child& child, int which, int reads) {
    Fd& fd = which == 1 ? child.out.read : child.err.read;
    CommandOutput& result = results_[child.index];
    std::string& sink = which == 1 ? result.standard_output : result.standard_error;
    for (int i = 0; i < reads && fd.open(); ++i) {
      ssize_t got = ::read(fd.get(), buffer_.data(), buffer_.size());
      if (got > 0) {
        const std::size_t size = static_cast<std::size_t>(got);
        const std::size_t room = limits_.output_cap - std::min(limits_.output_cap, sink.size());
        sink.append(buffer_.data(), std::min(size, room));
        result.dropped_output += size - std::min(size, room);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return;
      if (got < 0) {
        child.read_status = Errorf("cannot read the program's output: {}", ErrnoText(errno));
      }
      fd.Close();  // end of file (or a broken pipe): stop watching it
    }
  }

  // Reaps `child` if its program has ended. The group is killed while the ended leader is
  // still unreaped, so that its id cannot yet name another group.
  void Reap(Child& child) {
    if (child.exited) return;
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      // ECHILD: someone else reaped it (SIGCHLD ignored where this process was started), so
      // its status is lost; it has ended all the same.
      CommandGroups::Get().Remove(child.pid);
      child.exited = true;
      child.lost_status = true;
      child.pidfd.Close();
      return;
    }
    if (info.si_pid != child.pid) return;  // still running
    if (limits_.own_process_group) {
      CommandGroups::Get().Remove(child.pid);
      ::kill(-child.pid, SIGKILL);
    }
    int wstatus = 0;
    pid_t got;
    do {
      got = ::waitpid(child.pid, &wstatus, 0);
    } while (got < 0 && errno == EINTR);
    child.exited = true;
    child.wstatus = wstatus;
    child.lost_status = got != child.pid;
    child.pidfd.Close();
  }

  Status EndStatus(const Child& child, CommandOutput& result) const {
    if (child.lost_status) return Error("ended, but its exit status was lost (SIGCHLD ignored?)");
    return ExitStatus(child.wstatus, result);
  }

  // Hands over the commands that have ended.
  void Finish() {
    for (auto it = running_.begin(); it != running_.end();) {
      Child& child = **it;
      bool done = false;
      if (child.exited && limits_.own_process_group) {
        // The program has ended and what it started in its group with it (Reap): the pipes
        // give what is already in them.
        ReadSome(child, 1, kDrainReads);
        ReadSome(child, 2, kDrainReads);
        done = true;
      } else if (child.exited && !child.out.read.open() && !child.err.read.open()) {
        done = true;
      }
      if (!done) {
        ++it;
        continue;
      }
      CommandOutput& result = results_[child.index];
      result.status = EndStatus(child, result);
      if (result.status.ok() && !child.read_status.ok()) result.status = child.read_status;
      it = running_.erase(it);
    }
  }

  // The deadline has passed: ends every command still running and reaps it.
  void KillRunning() {
    for (const auto& child : running_) {
      if (child->exited) continue;
      ::kill(limits_.own_process_group ? -child->pid : child->pid, SIGKILL);
    }
    for (const auto& child : running_) {
      CommandOutput& result = results_[child->index];
      if (child->exited) {
        // Ended on its own, its pipes held open by something outside its group: its status
        // stands.
        result.status = EndStatus(*child, result);
        continue;
      }
      result.timed_out = true;
      result.status = Errorf("timed out after {}, killed", budget_);
    }
    const Clock::time_point give_up = Clock::now() + kReapWait;
    for (const auto& child : running_) {
      while (!child->exited && Clock::now() < give_up) {
        if (child->pidfd.open()) {
          pollfd fd{child->pidfd.get(), POLLIN, 0};
          auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - Clock::now());
          ::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Reap(*child);
      }
      ReadSome(*child, 1, kDrainReads);
      ReadSome(*child, 2, kDrainReads);
      if (!child->exited) LateReaper::Add(child->pid);  // stuck in the kernel
    }
    running_.clear();
  }

  const std::vector<std::vector<std::string>>& commands_;
  const CommandLimits& limits_;
  std::vector<CommandOutput> results_;
  std::vector<std::unique_ptr<Child>> running_;
  const Clock::time_point began_;
  const std::optional<Clock::time_point> deadline_;
  const std::string budget_;  // the timeout as the errors say it: "2s"
  std::array<char, 65536> buffer_{};
};

}  // namespace

std::size_t KillCommandGroups() { return CommandGroups::Get().KillAll(); }

std::vector<CommandOutput> RunCommands(const std::vector<std::vector<std::string>>& commands,
                                       const CommandLimits& limits) {
  return Batch(commands, limits).Run();
}

CommandOutput RunCommand(const std::vector<std::string>& argv) {
  std::vector<CommandOutput> out = RunCommands({argv}, CommandLimits{});
  return std::move(out.front());
}

}  // namespace zorvane
