/*
 * Sends a signal to a process only after confirming that it runs the expected program, and reads
 * process ids from text. SignalProgram pins the process with a pidfd before looking at its name
 * under /proc, so a reused number cannot redirect the signal. ParseProcessId checks an id against
 * a limit given by the caller, and SystemPidMax reads the kernel's own.
 */
#include "platform/process_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/files.h"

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
  // Only the last path component counts, so the directory the program is installed in does not
  // matter.
  std::string name = target.filename().string();
  // A replaced executable reads "keepalived (deleted)".
  if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
  return name;
}

}  // namespace

Result<std::string> ProcessName(std::int64_t pid) {
  const std::string path = fmt::format("/proc/{}/comm", pid);
  Result<CheckedFile> file = CheckedFile::Open(path, KernelFileRules());
  if (!file.ok()) return Errorf("no such process");
  Result<std::string> text = file->ReadRest();
  if (!text.ok()) return Errorf("cannot read the name of process {}", pid);
  std::string name = std::move(*text);
  // Cuts at the line feed; without one, find gives npos and min keeps the whole name.
  name.resize(std::min(name.size(), name.find('\n')));
  return name;
}

Status SignalProgram(std::int64_t pid, int signal, std::string_view program) {
  // Zero and negative ids mean process groups to kill(), and a larger one would not survive the
  // cast to pid_t.
  if (pid <= 0 || pid > INT_MAX) return Errorf("process id {} cannot be signalled", pid);
  const int pidfd = PidfdOpen(static_cast<pid_t>(pid));
  if (pidfd < 0) return SystemError(errno);
  // From here on pidfd holds this very process, whatever happens to the number.
  Result<std::string> name = ProcessName(pid);
  // Failures are collected here instead of returned, so each path below reaches the close of
  // pidfd.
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

std::int64_t SystemPidMax() {
  // The highest pid_max Linux allows, so falling back to it refuses no valid id.
  constexpr std::int64_t kKernelLimit = 4194304;
  Result<std::string> text = ReadCheckedFile("/proc/sys/kernel/pid_max", KernelFileRules());
  if (!text.ok()) return kKernelLimit;
  std::string_view digits = *text;
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' ')) digits.remove_suffix(1);
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size() || value < 1) return kKernelLimit;
  return value;
}

Result<std::int64_t> ParseProcessId(std::string_view text, std::int64_t pid_max,
                                    std::string_view path) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  std::string_view digits = text;
  // For blank text the search gives npos, min turns that into the full length, and the view
  // becomes empty; the next line then adds 1 to npos, which wraps to 0 and keeps it empty.
  digits.remove_prefix(std::min(digits.size(), digits.find_first_not_of(kBlank)));
  digits = digits.substr(0, digits.find_last_not_of(kBlank) + 1);
  std::int64_t value = 0;
  // Checked first because from_chars would accept a minus sign.
  const bool decimal = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (decimal) {
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Digits too many for 64 bits become 0 and so get the same error as an id out of range.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) value = 0;
  }
  if (value < 1 || value > pid_max) {
    // Long content is cut to 64 bytes, and {:?} escapes line feeds and control characters, so the
    // error stays on one line.
    constexpr std::size_t kShown = 64;
    const std::string shown = text.size() > kShown
                                  ? fmt::format("{:?}...", std::string(text.substr(0, kShown)))
                                  : fmt::format("{:?}", std::string(text));
    return Errorf("{} holds {}, not a process id from 1 to {}", path, shown, pid_max);
  }
  return value;
}

}  // namespace zorvane
