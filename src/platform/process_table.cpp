/*
 * Turns the kernel's text about other processes into checked values. A read builds a /proc path,
 * fetches the file through ReadCheckedFile and hands the text to a parser; the parsers take only
 * text, so several statuses printed in one go pass through the same field checks. The first bad
 * field, bad id or excess entry ends a parse with an error, so a caller gets a full result or
 * none.
 */
#include "platform/process_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>

#include "platform/files.h"
#include "platform/process_signal.h"

namespace zorvane {
namespace {

constexpr std::string_view kBlank = " \t\r\n\v\f";

// A status file is some 1.5 KiB (about 60 lines); the cap leaves room for the fields that later
// kernels add.
constexpr std::size_t kMaxStatusBytes = std::size_t{16} << 10;

std::string_view TrimBlank(std::string_view text) {
  // For a text of blanks alone both searches give npos: min turns the first into the whole length,
  // and the second plus 1 wraps to 0, so the result is empty.
  text.remove_prefix(std::min(text.size(), text.find_first_not_of(kBlank)));
  return text.substr(0, text.find_last_not_of(kBlank) + 1);
}

// A whole text of digits in `base`, within 64 bits.
template <typename Number>
std::optional<Number> ReadNumber(std::string_view text, int base) {
  Number value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars stops without an error at the first character that is no digit, so only `ptr` at
  // the end proves a full read: "31x" yields 31 but fails here. A signed type takes a leading
  // minus, so the caller checks the sign.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// The next line of `text` from `at` on, without its line feed; `at` moves past it.
std::string_view NextLine(std::string_view text, std::size_t& at) {
  const std::size_t end = std::min(text.find('\n', at), text.size());
  std::string_view line = text.substr(at, end - at);
  // After a last line without a line feed this is one past the size, so callers loop only while
  // `at` is below it.
  at = end + 1;
  return line;
}

}  // namespace

bool ProcessStatus::TakesSignal(int signal) const {
  if (signal < 1 || signal > 64) return false;
  // Signal 12 is bit 11, 0x800. The range check above keeps the shift within 0 to 63; any other
  // shift would be undefined.
  const std::uint64_t bit = std::uint64_t{1} << (signal - 1);
  return (blocked & bit || caught & bit) && !(ignored & bit);
}

Result<ProcessStatus> ParseProcessStatus(std::string_view text) {
  ProcessStatus status;
  // Which of the fields were seen, in the order of `keys`.
  constexpr std::string_view keys[] = {"Name", "State",  "Pid",    "PPid",
                                       "Uid",  "SigBlk", "SigIgn", "SigCgt"};
  bool seen[std::size(keys)] = {};
  for (std::size_t at = 0; at < text.size();) {
    const std::string_view line = NextLine(text, at);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = TrimBlank(line.substr(colon + 1));
    // Whole keys are compared, so "Tgid" does not pass for "Pid". A key added to the list needs
    // its own branch below: without one it is read as a signal set and stored in `caught`.
    std::size_t k = 0;
    while (k < std::size(keys) && keys[k] != key) ++k;
    if (k == std::size(keys)) continue;
    if (seen[k]) return Errorf("the process status gives {} twice", key);
    seen[k] = true;
    bool ok = true;
    if (key == "Name") {
      status.name = std::string(value);
    } else if (key == "State") {
      ok = !value.empty();
      if (ok) status.state = value.front();
    } else if (key == "Pid" || key == "PPid" || key == "Uid") {
      // Uid holds the real, effective, saved and file system user ids.
      const std::optional<std::int64_t> number =
          ReadNumber<std::int64_t>(value.substr(0, value.find_first_of(kBlank)), 10);
      ok = number && *number >= 0;
      if (ok) (key == "Pid" ? status.pid : key == "PPid" ? status.parent : status.uid) = *number;
    } else {
      // Exactly 16 digits are required, as a shortened set such as "14203" would still read as a
      // number, with its signals at the wrong bits or missing.
      const std::optional<std::uint64_t> set =
          value.size() == 16 ? ReadNumber<std::uint64_t>(value, 16) : std::nullopt;
      ok = set.has_value();
      if (ok)
        (key == "SigBlk"   ? status.blocked
         : key == "SigIgn" ? status.ignored
                           : status.caught) = *set;
    }
    if (!ok) {
      constexpr std::size_t kShown = 64;
      return Errorf("the process status gives {} as {:?}", key,
                    std::string(value.substr(0, kShown)));
    }
  }
  for (std::size_t k = 0; k < std::size(keys); ++k) {
    if (!seen[k]) return Errorf("the process status gives no {}", keys[k]);
  }
  return status;
}

Result<std::vector<ProcessStatus>> ParseProcessStatuses(std::string_view text,
                                                        std::size_t max_count) {
  std::vector<ProcessStatus> out;
  for (std::size_t start = 0; start < text.size();) {
    // This status ends where a line of the next one's "Name:" begins.
    const std::size_t next = text.find("\nName:", start);
    // The line feed stays with this status. The next search starts at the N of "Name:", where
    // "\nName:" cannot match, so it finds the status after that one.
    const std::size_t end = next == std::string_view::npos ? text.size() : next + 1;
    // Checked before the parse: with a maximum of 2, a third status is refused without being read.
    if (out.size() == max_count) return Errorf("more than {} process statuses", max_count);
    Result<ProcessStatus> status = ParseProcessStatus(text.substr(start, end - start));
    if (!status.ok()) return status.error();
    out.push_back(std::move(*status));
    start = end;
  }
  return out;
}

Result<std::vector<std::int64_t>> ParseProcessIds(std::string_view text, std::size_t max_count) {
  std::vector<std::int64_t> ids;
  const std::int64_t pid_max = SystemPidMax();
  std::size_t at = text.find_first_not_of(kBlank);
  while (at != std::string_view::npos) {
    const std::size_t end = std::min(text.find_first_of(kBlank, at), text.size());
    if (ids.size() == max_count) return Errorf("more than {} process ids", max_count);
    Result<std::int64_t> id = ParseProcessId(text.substr(at, end - at), pid_max, "the list");
    if (!id.ok()) return id.error();
    ids.push_back(*id);
    at = text.find_first_not_of(kBlank, end);
  }
  return ids;
}

std::string ProcessStatusPath(std::int64_t pid) { return fmt::format("/proc/{}/status", pid); }

// The main thread's id equals the process id, hence `pid` twice. Children started by another
// thread are listed under that thread's id, not here.
std::string ProcessChildrenPath(std::int64_t pid) {
  return fmt::format("/proc/{}/task/{}/children", pid, pid);
}

Result<ProcessStatus> ReadProcessStatus(std::int64_t pid) {
  FileRules rules = KernelFileRules();
  rules.max_bytes = kMaxStatusBytes;
  Result<std::string> text = ReadCheckedFile(ProcessStatusPath(pid), rules);
  if (!text.ok()) return text.error();
  return ParseProcessStatus(*text);
}

Result<std::vector<std::int64_t>> ReadProcessChildren(std::int64_t pid, std::size_t max_count) {
  Result<std::string> text = ReadCheckedFile(ProcessChildrenPath(pid), KernelFileRules());
  if (!text.ok()) return text.error();
  return ParseProcessIds(*text, max_count);
}

}  // namespace zorvane
