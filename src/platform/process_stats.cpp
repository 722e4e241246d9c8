/*
 * Gathers the vitals of the running process from /proc, sysconf and getrlimit, and turns clock
 * ticks and pages into seconds and bytes. Parsing is kept apart from reading: ParseProcStat and
 * ParseBootTime work on any text, and ReadProcessStats fetches the files and hands them over. A
 * source that fails leaves its own values empty while the others are still tried. The boot time is
 * the one piece of state that calls share.
 */
#include "platform/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/files.h"

namespace zorvane {
namespace {

// /proc/stat holds a line per CPU and one per interrupt source; 1 MiB covers machines with
// thousands of both.
constexpr std::size_t kMaxProcStatBytes = std::size_t{1} << 20;

Result<std::uint64_t> ParseUnsigned(std::string_view text, std::string_view what) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit and still reports success, so the end
  // is compared too: "5 6" yields 5 but is refused. A minus sign fails as well, since the type is
  // unsigned.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Errorf("{} is not a decimal number within 64 bits: {:?}", what, text);
  }
  return value;
}

// Counts the entries of /proc/self/fd: one per open descriptor, the one reading the
// directory included.
Result<double> CountOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return Errorf("open /proc/self/fd: {}", std::strerror(errno));
  double count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // The two directory links are entries as well, but stand for no descriptor.
    if (name != "." && name != "..") ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace

Result<ProcStat> ParseProcStat(std::string_view text) {
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return Error("/proc stat text has no command name");
  std::string_view rest = text.substr(close + 1);
  // Fields from the state (field 3) on, split at single blanks as the kernel writes them.
  constexpr std::size_t kFields = 22;  // up to field 24
  // Views into `text`, not copies; fields[0] is the state, which is field 3.
  std::string_view fields[kFields];
  std::size_t count = 0;
  while (count < kFields) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    if (rest.empty()) break;
    const std::size_t end = rest.find_first_of(" \n");
    fields[count++] = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  // The process id and the command name come before the split part, hence the 2: "1 (x) S 1 2 3"
  // splits into 4 and is reported as 6.
  if (count < kFields) return Errorf("/proc stat text has {} fields, not at least 24", count + 2);
  const auto field = [&](std::size_t number, std::string_view what) {
    // Maps the kernel's numbering to the array: utime, field 14, is fields[11]. Numbers from 3 to
    // 24 are valid here.
    return ParseUnsigned(fields[number - 3], what);
  };
  ProcStat stat;
  struct {
    std::size_t number;
    std::string_view what;
    std::uint64_t ProcStat::*member;
  } const wanted[] = {
      {14, "utime", &ProcStat::utime_ticks},     {15, "stime", &ProcStat::stime_ticks},
      {22, "starttime", &ProcStat::starttime_ticks}, {23, "vsize", &ProcStat::vsize_bytes},
      {24, "rss", &ProcStat::rss_pages},
  };
  // Checked in table order, so the first bad field is the one named.
  for (const auto& w : wanted) {
    Result<std::uint64_t> value = field(w.number, w.what);
    if (!value) return value.error();
    stat.*w.member = *value;
  }
  return stat;
}

Result<std::uint64_t> ParseBootTime(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Without a final newline `end` is npos: the line is then all that is left, and `text` becomes
    // empty, which ends the loop.
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // The blank belongs to the prefix, so 6 characters are cut and the number must follow
    // directly.
    if (line.starts_with("btime ")) return ParseUnsigned(line.substr(6), "btime");
  }
  return Error("/proc/stat has no btime line");
}

ProcessStats ReadProcessStats() {
  ProcessStats out;
  const auto note = [&](const Error& error) {
    // Later errors are dropped, so the order of the reads below decides which one is reported.
    if (!out.error) out.error = error;
  };
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);

  // The boot time, read once: it is the same for the whole life of the process.
  static std::once_flag boot_once;
  static Result<std::uint64_t> boot_time = Error("not read");
  // Concurrent first callers wait here until the value is set. A failure is kept like a value, and
  // each later call notes it again.
  std::call_once(boot_once, [] {
    const FileRules rules{.max_bytes = kMaxProcStatBytes, .follow_link = false, .owner = std::nullopt};
    Result<std::string> text = ReadCheckedFile("/proc/stat", rules);
    boot_time = text ? ParseBootTime(*text) : Result<std::uint64_t>(text.error());
  });

  Result<std::string> text = ReadCheckedFile("/proc/self/stat", KernelFileRules());
  Result<ProcStat> stat = text ? ParseProcStat(*text) : Result<ProcStat>(text.error());
  if (!stat) {
    note(stat.error());
  } else if (ticks <= 0 || page <= 0) {
    note(Error("sysconf gives no clock tick rate or page size"));
  } else {
    const double hz = static_cast<double>(ticks);
    // With 100 ticks a second, 150 user and 25 system ticks make 1.75 seconds.
    out.cpu_seconds = static_cast<double>(stat->utime_ticks + stat->stime_ticks) / hz;
    out.virtual_bytes = static_cast<double>(stat->vsize_bytes);
    out.resident_bytes = static_cast<double>(stat->rss_pages) * static_cast<double>(page);
    // Only the start time needs the boot time; the values above stand without it.
    if (boot_time) {
      // The kernel counts the start from boot: 98765 ticks at 100 a second is 987.65 seconds after
      // it.
      out.start_time_seconds =
          static_cast<double>(*boot_time) + static_cast<double>(stat->starttime_ticks) / hz;
    } else {
      note(boot_time.error());
    }
  }

  if (Result<double> fds = CountOpenFds()) {
    out.open_fds = *fds;
  } else {
    note(fds.error());
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    note(Errorf("getrlimit RLIMIT_NOFILE: {}", std::strerror(errno)));
  } else if (limit.rlim_cur != RLIM_INFINITY) {
    // An unlimited soft limit is no error: the value stays empty and nothing is noted.
    out.max_fds = static_cast<double>(limit.rlim_cur);
  }
  return out;
}

}  // namespace zorvane
