#include "platform/process_stats.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace zorvane {
namespace {

// A line as the kernel writes it, for a command whose name holds blanks and brackets.
constexpr std::string_view kStat =
    "4242 (a) b (c) S 1 4242 4242 0 -1 4194560 1234 0 0 0 150 25 0 0 20 0 3 0 98765 "
    "123456789 2048 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";

TEST(ParseProcStat, FieldsCountedFromTheLastBracket) {
  Result<ProcStat> got = ParseProcStat(kStat);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->utime_ticks, 150u);
  EXPECT_EQ(got->stime_ticks, 25u);
  EXPECT_EQ(got->starttime_ticks, 98765u);
  EXPECT_EQ(got->vsize_bytes, 123456789u);
  EXPECT_EQ(got->rss_pages, 2048u);
}

TEST(ParseProcStat, MalformedTextFailsNamingWhatIsWrong) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "/proc stat text has no command name"},
      {"1 (x) S 1 2 3", "/proc stat text has 6 fields, not at least 24"},
      {"1 (x) S 1 4242 4242 0 -1 4194560 1234 0 0 0 x 25 0 0 20 0 3 0 98765 1 2",
       R"(utime is not a decimal number within 64 bits: "x")"},
      {"1 (x) S 1 4242 4242 0 -1 4194560 1234 0 0 0 1 25 0 0 20 0 3 0 98765 1 -2",
       R"(rss is not a decimal number within 64 bits: "-2")"},
      {"1 (x) S 1 4242 4242 0 -1 4194560 1234 0 0 0 1 25 0 0 20 0 3 0 "
       "99999999999999999999 1 2",
       R"(starttime is not a decimal number within 64 bits: "99999999999999999999")"},
  };
  for (const auto& c : cases) {
    Result<ProcStat> got = ParseProcStat(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message(), c.error) << c.text;
  }
}

TEST(ParseBootTime, TheBtimeLine) {
  EXPECT_EQ(*ParseBootTime("cpu  1 2 3\nintr 5 6\nbtime 1797000000\nprocesses 9\n"), 1797000000u);
  EXPECT_EQ(*ParseBootTime("btime 7"), 7u);
  EXPECT_FALSE(ParseBootTime("cpu 1\nprocesses 9\n").ok());
  EXPECT_FALSE(ParseBootTime("xbtime 5\n").ok());
  EXPECT_FALSE(ParseBootTime("btime -5\n").ok());
  EXPECT_FALSE(ParseBootTime("btime 5 6\n").ok());
}

// The values of this very process are plausible: it runs, holds memory and descriptors, and
// started a moment ago.
TEST(ReadProcessStats, ThisProcessLooksAlive) {
  const ProcessStats before = ReadProcessStats();
  EXPECT_FALSE(before.error) << before.error->message();
  ASSERT_TRUE(before.cpu_seconds && before.resident_bytes && before.virtual_bytes &&
              before.start_time_seconds && before.open_fds);
  EXPECT_GE(*before.cpu_seconds, 0.0);
  EXPECT_GT(*before.resident_bytes, 0.0);
  EXPECT_GE(*before.virtual_bytes, *before.resident_bytes);
  EXPECT_GT(*before.open_fds, 2.0);  // standard input, output and error at least
  if (before.max_fds) {
    EXPECT_GE(*before.max_fds, *before.open_fds);
  }

  const double now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  // The boot time has whole seconds only: the start may show up to a second early.
  EXPECT_LE(*before.start_time_seconds, now + 1);
  EXPECT_GT(*before.start_time_seconds, now - 3600);

  // Three more descriptors are counted.
  int fds[3];
  for (int& fd : fds) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const ProcessStats after = ReadProcessStats();
  for (int fd : fds) ::close(fd);
  ASSERT_TRUE(after.open_fds);
  EXPECT_EQ(*after.open_fds, *before.open_fds + 3);
  EXPECT_EQ(after.start_time_seconds, before.start_time_seconds);
}

}  // namespace
}  // namespace zorvane
