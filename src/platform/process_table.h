// What the kernel tells of a process that zorvane did not start: its name, state, parent, owner
// and what it does with each signal (/proc/PID/status), and the processes it started
// (/proc/PID/task/PID/children). Every file is read anew through CheckedFile with the kernel
// file rules (platform/files.h). A process may end, and its id be reused, between two reads:
// a caller that needs two of them to agree checks what one says of the other (a child listed
// under a process names that process as its parent).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zorvane {

// The fields of /proc/PID/status that a decision about another process needs.
struct ProcessStatus {
  std::string name;           // "Name": the program name, at most 15 characters
  char state = '?';           // "State": its letter, such as R, S, D or Z (a zombie)
  std::int64_t pid = 0;       // "Pid"
  std::int64_t parent = 0;    // "PPid"
  std::int64_t uid = -1;      // "Uid": the real user id, the first of its four
  std::uint64_t blocked = 0;  // "SigBlk": bit N-1 stands for signal N
  std::uint64_t ignored = 0;  // "SigIgn"
  std::uint64_t caught = 0;   // "SigCgt"

  // Whether signal number `signal` (1 to 64) reaches the process's own code: it catches the
  // signal with a handler, or keeps it blocked to take it later (from a signalfd, as keepalived
  // does), and does not ignore it.
  bool TakesSignal(int signal) const;
};

// Reads the text of /proc/PID/status: "Key:<tab>value" lines. Lines of other keys are skipped.
// Fails, naming the key, when one of the fields above is missing, given twice or not a number
// of its kind (decimal, or 16 hexadecimal digits for the signal sets).
Result<ProcessStatus> ParseProcessStatus(std::string_view text);

// Reads the texts of several status files one after the other, as "cat" prints them: each
// begins with its "Name:" line. Fails as ParseProcessStatus does for any of them, and when there
// are more than `max_count`.
Result<std::vector<ProcessStatus>> ParseProcessStatuses(std::string_view text,
                                                        std::size_t max_count);

// Reads a list of process ids separated by blanks, such as /proc/PID/task/PID/children ("38 39 ",
// or nothing). Fails on anything else, an id outside 1 to the system's pid maximum, or more than
// `max_count` ids.
Result<std::vector<std::int64_t>> ParseProcessIds(std::string_view text, std::size_t max_count);

// Where the kernel shows a process's status and its main thread's children.
std::string ProcessStatusPath(std::int64_t pid);
std::string ProcessChildrenPath(std::int64_t pid);

// The status of process `pid`.
Result<ProcessStatus> ReadProcessStatus(std::int64_t pid);

// The processes that the main thread of process `pid` started and that have not been reaped
// yet, at most `max_count` of them. Fails where the kernel keeps no such list (it needs
// CONFIG_PROC_CHILDREN), and when the process is gone.
Result<std::vector<std::int64_t>> ReadProcessChildren(std::int64_t pid, std::size_t max_count);

}  // namespace zorvane
