#include "platform/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace zorvane {
namespace {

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

// Reads both pipes until both reach end of file.
Status DrainPipes(Pipe& out, Pipe& err, std::string& out_text, std::string& err_text) {
  std::array<char, 65536> buffer;
  std::array<pollfd, 2> fds{pollfd{out.read.get(), POLLIN, 0}, pollfd{err.read.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&out_text, &err_text};
  int open = 2;
  while (open > 0) {
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("cannot wait for the program's output: {}", ErrnoText(errno));
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (got > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;  // end of file (or a broken pipe): stop watching it
        --open;
      }
    }
  }
  return Ok();
}

}  // namespace

CommandOutput RunCommand(const std::vector<std::string>& argv) {
  CommandOutput result;
  if (argv.empty() || argv[0].empty()) {
    result.status = Error("cannot start a program without a name");
    return result;
  }

  Pipe out, err;
  if (Status s = MakePipe(out); !s.ok()) {
    result.status = s;
    return result;
  }
  if (Status s = MakePipe(err); !s.ok()) {
    result.status = s;
    return result;
  }

  SpawnSetup setup;
  ::posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(setup.actions(), out.write.get(), 1);
  ::posix_spawn_file_actions_adddup2(setup.actions(), err.write.get(), 2);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(setup.attr(), &none);
  ::posix_spawnattr_setsigdefault(setup.attr(), &all);
  ::posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  const bool search = argv[0].find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ)
                  : ::posix_spawn(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ);
  if (rc != 0) {
    result.status = Errorf("cannot start {:?}: {}", argv[0], ErrnoText(rc));
    return result;
  }
  out.write.Close();
  err.write.Close();

  Status drained = DrainPipes(out, err, result.standard_output, result.standard_error);
  // Close our ends before waiting, so a program still writing gets a broken pipe rather than
  // blocking forever when draining failed.
  out.read.Close();
  err.read.Close();

  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) {
      result.status = Errorf("cannot wait for {:?}: {}", argv[0], ErrnoText(errno));
      return result;
    }
  }
  if (WIFEXITED(wstatus)) {
    result.exit_code = WEXITSTATUS(wstatus);
    if (*result.exit_code != 0) result.status = Errorf("exit status {}", *result.exit_code);
  } else if (WIFSIGNALED(wstatus)) {
    result.status = Errorf("killed by signal {} ({})", WTERMSIG(wstatus), strsignal(WTERMSIG(wstatus)));
  } else {
    result.status = Error("ended in an unknown way");
  }
  if (result.status.ok() && !drained.ok()) result.status = drained;
  return result;
}

}  // namespace zorvane
