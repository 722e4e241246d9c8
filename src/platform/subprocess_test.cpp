#include "platform/subprocess.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zorvane {
namespace {

TEST(RunCommand, CapturesBothStreamsAndTheExitStatus) {
  CommandOutput out = RunCommand({"/bin/sh", "-c", "printf out; printf err >&2; exit 3"});
  EXPECT_EQ(out.standard_output, "out");
  EXPECT_EQ(out.standard_error, "err");
  EXPECT_EQ(out.exit_code, 3);
  ASSERT_FALSE(out.status.ok());
  EXPECT_EQ(out.status.error().message(), "exit status 3");

  CommandOutput ok = RunCommand({"sh", "-c", "echo fine"});  // found on the search path
  EXPECT_TRUE(ok.status.ok());
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.standard_output, "fine\n");
}

TEST(RunCommand, ArgumentsArePassedLiterally) {
  const std::string nasty = "a'b\"c $(touch /nonexistent/x) `id` ; | & > < * ? \\ \n end";
  CommandOutput out = RunCommand({"/bin/sh", "-c", "printf '%s' \"$1\"", "sh", nasty});
  ASSERT_TRUE(out.status.ok()) << out.standard_error;
  EXPECT_EQ(out.standard_output, nasty);
}

TEST(RunCommand, LotsOfOutputOnBothStreamsDoesNotDeadlock) {
  // 4 MiB on each stream, interleaved, far beyond a pipe's buffer.
  CommandOutput out = RunCommand(
      {"/bin/sh", "-c",
       "i=0; while [ $i -lt 64 ]; do head -c 65536 /dev/zero; head -c 65536 /dev/zero >&2; "
       "i=$((i+1)); done"});
  ASSERT_TRUE(out.status.ok()) << out.status.error().message();
  EXPECT_EQ(out.standard_output.size(), 64u * 65536u);
  EXPECT_EQ(out.standard_error.size(), 64u * 65536u);
}

TEST(RunCommand, StandardInputIsEmpty) {
  CommandOutput out = RunCommand({"/bin/sh", "-c", "cat; echo done"});
  EXPECT_TRUE(out.status.ok());
  EXPECT_EQ(out.standard_output, "done\n");
}

TEST(RunCommand, FailuresToStartOrRunAreReported) {
  CommandOutput missing = RunCommand({"/nonexistent/program"});
  ASSERT_FALSE(missing.status.ok());
  EXPECT_FALSE(missing.exit_code.has_value());
  EXPECT_NE(missing.status.error().message().find("cannot start"), std::string::npos);

  CommandOutput not_on_path = RunCommand({"zorvane-no-such-program-here"});
  EXPECT_FALSE(not_on_path.status.ok());

  CommandOutput killed = RunCommand({"/bin/sh", "-c", "kill -9 $$"});
  ASSERT_FALSE(killed.status.ok());
  EXPECT_FALSE(killed.exit_code.has_value());
  EXPECT_NE(killed.status.error().message().find("signal 9"), std::string::npos);

  EXPECT_FALSE(RunCommand({}).status.ok());
}

}  // namespace
}  // namespace zorvane
