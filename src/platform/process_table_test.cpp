/*
 * Checks the parsers on fixed texts and the readers on a live process. Two sample statuses, alike
 * but for their ids and signal sets, serve the parsing tests, which break or join them to reach
 * each refusal and compare the exact error text. The last test forks a child with known signal
 * settings and reads it back through /proc, so it needs a Linux kernel that lists children.
 */
#include "platform/process_table.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/process_signal.h"

namespace zorvane {
namespace {

using ::testing::HasSubstr;

// The status of keepalived 2.2.7's VRRP child as the kernel shows it, cut to the lines around
// the fields read: it takes SIGUSR2 (12) and signal 36 through a signalfd, so both are blocked.
constexpr const char* kVrrpChild =
    "Name:\tkeepalived\n"
    "Umask:\t0022\n"
    "State:\tS (sleeping)\n"
    "Tgid:\t30\n"
    "Pid:\t30\n"
    "PPid:\t28\n"
    "Uid:\t0\t0\t0\t0\n"
    "Gid:\t0\t0\t0\t0\n"
    "SigQ:\t0/63446\n"
    "SigPnd:\t0000000000000000\n"
    "SigBlk:\t4000000800014a03\n"
    "SigIgn:\tbffffff67ffab034\n"
    "SigCgt:\t0000000000000000\n"
    "voluntary_ctxt_switches:\t25\n";

// Its BFD child: the same signals ignored.
constexpr const char* kBfdChild =
    "Name:\tkeepalived\nState:\tS (sleeping)\nPid:\t31\nPPid:\t28\nUid:\t0\t0\t0\t0\n"
    "SigBlk:\t4000000000014203\nSigIgn:\tbffffffe7ffab834\nSigCgt:\t0000000000000000\n";

// The signal answers follow from the sets' bits. In the blocked set the digits 4a03 hold bits 9
// and 11, signals 10 and 12, and the 8 above the low 32 bits is bit 35, signal 36; none of these
// is in the ignored set. SIGPIPE, 13, is bit 12, which the ignored digits b034 hold. 0 and 65 lie
// just outside the range.
TEST(ProcessStatus, ReadsTheFieldsOfAStatusFile) {
  Result<ProcessStatus> status = ParseProcessStatus(kVrrpChild);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(status->name, "keepalived");
  EXPECT_EQ(status->state, 'S');
  EXPECT_EQ(status->pid, 30);
  EXPECT_EQ(status->parent, 28);
  EXPECT_EQ(status->uid, 0);
  EXPECT_EQ(status->blocked, 0x4000000800014a03u);
  EXPECT_EQ(status->ignored, 0xbffffff67ffab034u);
  EXPECT_EQ(status->caught, 0u);
  EXPECT_TRUE(status->TakesSignal(SIGUSR1));
  EXPECT_TRUE(status->TakesSignal(SIGUSR2));
  EXPECT_TRUE(status->TakesSignal(36));
  EXPECT_FALSE(status->TakesSignal(SIGPIPE));  // ignored
  EXPECT_FALSE(status->TakesSignal(0));
  EXPECT_FALSE(status->TakesSignal(65));

  // Here only signal 10 is blocked and not ignored: the ignored set ends in b834, whose 8 is bit
  // 11 (signal 12), and its e above the low 32 bits includes bit 35 (signal 36).
  Result<ProcessStatus> bfd = ParseProcessStatus(kBfdChild);
  ASSERT_TRUE(bfd.ok()) << bfd.error().message();
  EXPECT_TRUE(bfd->TakesSignal(SIGUSR1));
  EXPECT_FALSE(bfd->TakesSignal(SIGUSR2));
  EXPECT_FALSE(bfd->TakesSignal(36));
}

// SIGUSR2 is 12, so its own bit is 1u << 11. The last row sets the bits of signals 11 and 13 and
// would catch a shift that is off by one.
TEST(ProcessStatus, TakesASignalThatIsCaughtOrBlockedButNotIgnored) {
  const struct {
    std::uint64_t blocked, ignored, caught;
    bool takes;
  } cases[] = {
      {0, 0, 0, false},                // the default action: the signal ends the process
      {1u << 11, 0, 0, true},          // blocked for a signalfd
      {0, 0, 1u << 11, true},          // a handler
      {1u << 11, 1u << 11, 0, false},  // ignored, whatever else is set
      {0, 1u << 11, 1u << 11, false},
      {1u << 10, 0, 1u << 12, false},  // its neighbours only
  };
  for (const auto& c : cases) {
    ProcessStatus status;
    status.blocked = c.blocked;
    status.ignored = c.ignored;
    status.caught = c.caught;
    EXPECT_EQ(status.TakesSignal(SIGUSR2), c.takes)
        << std::hex << c.blocked << " " << c.ignored << " " << c.caught;
  }
  // The top bit stands for signal 64. An `int` or 32-bit shift in TakesSignal would lose it.
  ProcessStatus high;
  high.caught = std::uint64_t{1} << 63;
  EXPECT_TRUE(high.TakesSignal(64));
  EXPECT_FALSE(high.TakesSignal(63));
}

// Each case spoils one thing in a text that otherwise parses, so the error can come only from that
// change. The empty text misses every field and is reported by the first in the parser's key
// order, Name.
TEST(ProcessStatus, RefusesAStatusThatDoesNotReadAsTheKernelWritesIt) {
  const std::string good = kBfdChild;
  const auto without = [&](const std::string& line) {
    std::string text = good;
    text.erase(text.find(line), line.size());
    return text;
  };
  // `line` must occur in the sample: on npos, replace throws. The first match is changed, so
  // "Pid:\t31" carries its value to pass over the "Pid" inside "PPid".
  const auto replaced = [&](const std::string& line, const std::string& by) {
    std::string text = good;
    text.replace(text.find(line), line.size(), by);
    return text;
  };
  const struct {
    std::string name, text, error;
  } cases[] = {
      {"empty", "", "the process status gives no Name"},
      {"no PPid", without("PPid:\t28\n"), "the process status gives no PPid"},
      {"no SigCgt", without("SigCgt:\t0000000000000000\n"), "the process status gives no SigCgt"},
      {"two parents", good + "PPid:\t1\n", "the process status gives PPid twice"},
      {"pid not a number", replaced("Pid:\t31", "Pid:\tx31"),
       "the process status gives Pid as \"x31\""},
      {"negative uid", replaced("Uid:\t0", "Uid:\t-1"),
       R"(the process status gives Uid as "-1\t0\t0\t0")"},
      {"short signal set", replaced("SigBlk:\t4000000000014203", "SigBlk:\t14203"),
       "the process status gives SigBlk as \"14203\""},
      {"signal set not hexadecimal",
       replaced("SigIgn:\tbffffffe7ffab834", "SigIgn:\tbffffffe7ffab83z"),
       "the process status gives SigIgn as \"bffffffe7ffab83z\""},
      {"no state", replaced("State:\tS (sleeping)", "State:"),
       "the process status gives State as \"\""},
  };
  for (const auto& c : cases) {
    Result<ProcessStatus> status = ParseProcessStatus(c.text);
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.error().message(), c.error) << c.name;
  }
}

TEST(ProcessStatus, SeveralStatusesAsCatPrintsThem) {
  Result<std::vector<ProcessStatus>> both =
      ParseProcessStatuses(std::string(kVrrpChild) + kBfdChild, 2);
  ASSERT_TRUE(both.ok()) << both.error().message();
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].pid, 30);
  EXPECT_EQ((*both)[1].pid, 31);

  Result<std::vector<ProcessStatus>> none = ParseProcessStatuses("", 2);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // Two statuses just fit above; the third, though well formed, fails the whole call and the first
  // two are not returned.
  Result<std::vector<ProcessStatus>> too_many =
      ParseProcessStatuses(std::string(kVrrpChild) + kBfdChild + kBfdChild, 2);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().message(), "more than 2 process statuses");
  // Text before the first status is no status.
  Result<std::vector<ProcessStatus>> stray =
      ParseProcessStatuses(std::string("cat: x\n") + kBfdChild, 2);
  ASSERT_FALSE(stray.ok());
  EXPECT_EQ(stray.error().message(), "the process status gives no Name");
}

// Blanks of any kind and number part the ids, also at both ends. A comma is no blank, so "38,39"
// is refused as one word. With the limit of 4 used below, the fifth id fails.
TEST(ProcessIds, ReadsAListOfChildren) {
  // The error names the running system's maximum, which differs between machines, so the expected
  // text is built from it.
  const std::string pid_max = std::to_string(SystemPidMax());
  const struct {
    std::string text;
    std::vector<std::int64_t> ids;
    std::string error;  // empty: read
  } cases[] = {
      {"", {}, ""},
      {"38 ", {38}, ""},
      {"38 39 40 ", {38, 39, 40}, ""},
      {" 38\n39\t", {38, 39}, ""},
      {"38 0 ", {}, "the list holds \"0\", not a process id from 1 to " + pid_max},
      {"38 -1 ", {}, "the list holds \"-1\", not a process id from 1 to " + pid_max},
      {"38,39", {}, "the list holds \"38,39\", not a process id from 1 to " + pid_max},
      {"1 2 3 4 5", {}, "more than 4 process ids"},
  };
  for (const auto& c : cases) {
    Result<std::vector<std::int64_t>> ids = ParseProcessIds(c.text, 4);
    if (c.error.empty()) {
      ASSERT_TRUE(ids.ok()) << c.text << ": " << ids.error().message();
      EXPECT_EQ(*ids, c.ids) << c.text;
    } else {
      ASSERT_FALSE(ids.ok()) << c.text;
      EXPECT_EQ(ids.error().message(), c.error) << c.text;
    }
  }
}

// A real child: listed under this process, its parent this process, and its signal handling
// as it set it.
TEST(ProcessTable, ReadsARealChildAndItsSignalHandling) {
  // The pipe tells the parent when the child is ready: the byte is written only after the mask and
  // the ignored signal are set, so a status read after it shows both.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGUSR1, SIG_IGN);
    ::close(ready[0]);
    (void)!::write(ready[1], "x", 1);
    // Keeps the child from returning into the test runner; it stays here until the parent's
    // SIGKILL.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c;
  // Blocks until the child is ready. The parent closed its own write end first, so a child that
  // dies early gives end of file, 0, and a failure instead of a hang.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  Result<std::vector<std::int64_t>> children = ReadProcessChildren(::getpid(), 64);
  Result<ProcessStatus> status = ReadProcessStatus(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  // Checked only now, with the child killed and reaped, since a failed ASSERT leaves the function
  // at once and would otherwise leave the child running.
  ASSERT_TRUE(children.ok()) << children.error().message();
  // Contains, not equality: the test process may have other children.
  EXPECT_THAT(*children, ::testing::Contains(child));
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(status->pid, child);
  EXPECT_EQ(status->parent, ::getpid());
  EXPECT_EQ(status->uid, static_cast<std::int64_t>(::getuid()));
  // Blocked with no handler set, so this rests on the `blocked` set alone.
  EXPECT_TRUE(status->TakesSignal(SIGUSR2));
  EXPECT_FALSE(status->TakesSignal(SIGUSR1));

  // Gone: nothing to read.
  Result<ProcessStatus> gone = ReadProcessStatus(child);
  // The waitpid above matters: a killed child that is not reaped stays as a zombie, whose status
  // file can still be read.
  ASSERT_FALSE(gone.ok());
  EXPECT_THAT(gone.error().message(), HasSubstr(ProcessStatusPath(child)));
  EXPECT_EQ(ProcessChildrenPath(42), "/proc/42/task/42/children");
}

}  // namespace
}  // namespace zorvane
