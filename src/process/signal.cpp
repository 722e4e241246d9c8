#include "process/signal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "logging/logger.h"

namespace zorvane::process {
namespace {

// The write end of the queue of the signal watcher that is armed last.
std::atomic<int> g_signal_queue{-1};

extern "C" void OnStopSignal(int signo) {
  const int saved_errno = errno;
  const int fd = g_signal_queue.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signo);
    // A full queue drops the signal: only the first one counts.
    [[maybe_unused]] auto n = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

const char* SignalDescription(int signo) {
  switch (signo) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
    default: return "unknown signal";
  }
}

}  // namespace

int CatchStopSignals() {
  // The handler only writes to a pipe; programs started later get the default action back
  // when they exec, unlike with a blocked signal mask, which they would inherit.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    logging::error(fmt::format("Failed to watch signals: {}", std::strerror(errno)));
    return -1;
  }
  const int flags = ::fcntl(fds[0], F_GETFL);
  ::fcntl(fds[0], F_SETFL, flags & ~O_NONBLOCK);
  g_signal_queue.store(fds[1]);

  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
  return fds[0];
}

void WaitForStopSignal(int queue, const std::function<void()>& callback) {
  if (queue < 0) return;
  while (true) {
    unsigned char signo = 0;
    ssize_t n;
    do {
      n = ::read(queue, &signo, 1);
    } while (n < 0 && errno == EINTR);
    // Both ends stay open: later signals fill the queue and are then dropped.
    if (n != 1) return;
    if (signo == SIGHUP) {
      // Sent by habit (logrotate's postrotate): serving goes on.
      logging::info("service received signal: hangup, ignored");
      continue;
    }
    logging::info(fmt::format("service received signal: {}", SignalDescription(signo)));
    callback();
    return;
  }
}

}  // namespace zorvane::process
