// This process's vitals as the kernel reports them under /proc: CPU time, memory, file
// descriptors and start time, for the process_* families every Prometheus client exports.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace zorvane {

// The fields of /proc/PID/stat the vitals need, as the kernel writes them: times in clock
// ticks, the virtual size in bytes, the resident set in pages.
struct ProcStat {
  std::uint64_t utime_ticks = 0;      // field 14
  std::uint64_t stime_ticks = 0;      // field 15
  std::uint64_t starttime_ticks = 0;  // field 22: after boot
  std::uint64_t vsize_bytes = 0;      // field 23
  std::uint64_t rss_pages = 0;        // field 24
};

// Reads the text of /proc/PID/stat: "<pid> (<command name>) <state> <more fields>". The
// command name may hold blanks and brackets, so the fields are counted from the last ")".
// Fails, naming the field, when the text has too few fields or one of those above is not a
// decimal number within 64 bits.
Result<ProcStat> ParseProcStat(std::string_view text);

// The "btime <seconds>" line of /proc/stat: the boot time as a Unix time. Fails when there is
// no such line or its value is not a decimal number within 64 bits.
Result<std::uint64_t> ParseBootTime(std::string_view text);

// This process's vitals. A field stays empty when the kernel would not tell it; `error` then
// holds the first reason.
struct ProcessStats {
  std::optional<double> cpu_seconds;         // user and system time
  std::optional<double> resident_bytes;
  std::optional<double> virtual_bytes;
  std::optional<double> start_time_seconds;  // Unix time
  std::optional<double> open_fds;
  std::optional<double> max_fds;             // the soft limit; empty when unlimited
  std::optional<Error> error;
};

// Reads /proc/self/stat, /proc/stat (once per process: the boot time does not change),
// /proc/self/fd and the RLIMIT_NOFILE limit. Every file is read through CheckedFile with a
// size cap.
ProcessStats ReadProcessStats();

}  // namespace zorvane
