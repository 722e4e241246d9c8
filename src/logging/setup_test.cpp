/*
 * Checks the limit on the log file size and that a bad size stops the setup early.
 */
#include "logging/setup.h"

#include <gtest/gtest.h>

namespace zorvane::logging {
namespace {

// The edge lies between 7ei, which is 7 * 2^60 and fits, and 8ei, which is 2^63 and one more than
// the largest signed value.
TEST(LogSetup, SizeLimitMustFitSixtyThreeBits) {
  const struct {
    const char* text;
    std::int64_t bytes;  // -1: refused
    const char* error;
  } cases[] = {
      {"10MB", 10'000'000, ""},
      {"7ei", std::int64_t{7} << 60, ""},
      {"8ei", -1, "too large: 8ei"},
      {"9223372036854775808", -1, "too large: 9223372036854775808"},
      {"ten", -1, "invalid size number"},
      {"10XB", -1, "unhandled size name: xb"},
  };
  for (const auto& c : cases) {
    auto got = ParseLogSize(c.text);
    if (c.bytes >= 0) {
      ASSERT_TRUE(got.ok()) << c.text;
      EXPECT_EQ(*got, c.bytes);
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    }
  }
}

TEST(LogSetup, BadSizeFailsBeforeAnythingIsOpened) {
  Config config;
  config.max_size = "10XB";
  config.log_path = "/nonexistent-dir-for-test/x.log";
  // The directory does not exist either, so getting the size error shows that the size is checked
  // first.
  Status s = SetupLog(config);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "unhandled size name: xb");
}

}  // namespace
}  // namespace zorvane::logging
