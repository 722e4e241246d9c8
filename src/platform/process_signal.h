// Sending a signal to a process known only by a number read from a file, with a check that the
// number still names the expected program: a process id that was freed may already belong to
// another process, which the signal could end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zorvane {

// The program name of process `pid` as the kernel keeps it (/proc/PID/comm, at most 15
// characters), or why it cannot be read.
Result<std::string> ProcessName(std::int64_t pid);

// Sends `signal` to process `pid` if that process is `program`: its name (/proc/PID/comm), or
// the file name of its executable (/proc/PID/exe), equals `program`. The check and the send
// concern the same process even when pid is reused meanwhile (the process is held by a pidfd).
// Fails, sending nothing, when pid is 0 or less or out of range, when no such process exists,
// when it is another program ("process 42 is \"sleep\", not keepalived"), or when the
// operating system refuses the signal.
Status SignalProgram(std::int64_t pid, int signal, std::string_view program);

// The highest process id of the system (/proc/sys/kernel/pid_max); the kernel's own limit,
// 4194304, when that file cannot be read.
std::int64_t SystemPidMax();

// The process id in a pid file's text: a decimal number from 1 to `pid_max`, with white space
// around it allowed. Anything else (a sign, "0", two numbers, a number too large) fails with
// "PATH holds \"TEXT\", not a process id from 1 to PID_MAX" (long text shortened).
Result<std::int64_t> ParseProcessId(std::string_view text, std::int64_t pid_max,
                                    std::string_view path);

}  // namespace zorvane
