/*
 * Checks the pid file parser with a table of accepted and refused texts and with the exact wording
 * of its errors, then compares SystemPidMax with the number read straight from the kernel's file.
 * Both tests only read; no signal is sent.
 */
#include "platform/process_signal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace zorvane {
namespace {

TEST(ParseProcessId, TakesOnlyADecimalNumberFromOneToThePidMaximum) {
  const struct {
    std::string text;
    // Zero is free to mark a refusal because no accepted id is below 1.
    std::int64_t want;  // 0: refused
  } cases[] = {
      {"42\n", 42}, {"  42 \r\n", 42}, {"0042\n", 42}, {"1", 1}, {"4194304\n", 4194304},
      // kill(2) takes these for every process, a process group or the caller's group.
      {"-1\n", 0}, {"0\n", 0}, {"-42\n", 0}, {"+42\n", 0},
      {"4194305\n", 0}, {"99999999999999999999999\n", 0},
      {"1 2\n", 0}, {"42x\n", 0}, {"0x2a\n", 0}, {"", 0}, {" \n", 0}, {"keepalived\n", 0},
  };
  for (const auto& c : cases) {
    Result<std::int64_t> got = ParseProcessId(c.text, 4194304, "/run/keepalived.pid");
    if (c.want != 0) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      EXPECT_FALSE(got.ok()) << c.text;
    }
  }
  // A smaller maximum than in the table shows that the message quotes the limit passed in, and
  // that the newline is printed escaped.
  Result<std::int64_t> refused = ParseProcessId("-1\n", 32768, "/run/keepalived.pid");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "/run/keepalived.pid holds \"-1\\n\", not a process id from 1 to 32768");
  // Far too many digits for 64 bits: the message keeps the first 64, with the dots after the
  // closing quote.
  Result<std::int64_t> long_text = ParseProcessId(std::string(4000, '7'), 32768, "/p");
  ASSERT_FALSE(long_text.ok());
  EXPECT_EQ(long_text.error().message(),
            "/p holds \"" + std::string(64, '7') + "\"..., not a process id from 1 to 32768");
}

TEST(SystemPidMax, IsTheKernelsValue) {
  FILE* f = std::fopen("/proc/sys/kernel/pid_max", "r");
  ASSERT_NE(f, nullptr);
  char buffer[32] = {};
  ASSERT_NE(std::fgets(buffer, sizeof buffer, f), nullptr);
  std::fclose(f);
  EXPECT_EQ(SystemPidMax(), std::stoll(buffer));
  EXPECT_GE(SystemPidMax(), ::getpid());
}

}  // namespace
}  // namespace zorvane
