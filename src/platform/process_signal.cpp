#include "platform/process_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

namespace zorvane {
namespace {

Error SystemError(int err) { return Error(std::strerror(err)); }

// Called directly: the C library's declarations of these lack C linkage in some releases.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
int PidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U));
}

// The file name of the executable of pid, empty when it cannot be read.
std::string ExecutableName(std::int64_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return "";
  std::string name = target.filename().string();
  // A replaced executable reads "keepalived (deleted)".
  if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
  return name;
}

}  // namespace

Result<std::string> ProcessName(std::int64_t pid) {
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  if (!in) return Errorf("no such process");
  std::string name;
  std::getline(in, name);
  if (in.bad()) return Errorf("cannot read the name of process {}", pid);
  return name;
}

Status SignalProgram(std::int64_t pid, int signal, std::string_view program) {
  if (pid <= 0 || pid > INT_MAX) return Errorf("process id {} cannot be signalled", pid);
  const int pidfd = PidfdOpen(static_cast<pid_t>(pid));
  if (pidfd < 0) return SystemError(errno);
  // From here on pidfd holds this very process, whatever happens to the number.
  Result<std::string> name = ProcessName(pid);
  Status status = Ok();
  if (!name.ok()) {
    status = name.error();
  } else if (*name != program && ExecutableName(pid) != program) {
    status = Errorf("process {} is {:?}, not {}", pid, *name, program);
  } else if (PidfdSendSignal(pidfd, 0) != 0) {
    // It ended while its name was read; the name may have been its successor's.
    status = SystemError(errno);
  } else if (PidfdSendSignal(pidfd, signal) != 0) {
    status = SystemError(errno);
  }
  ::close(pidfd);
  return status;
}

}  // namespace zorvane
