/*
 * Checks how log size texts become byte limits and how set-up treats bad or extreme limits. The
 * parser is run directly on a table of texts, while SetupLog is judged by its status and by what
 * reaches the log files. Successful set-ups all act on the one process logger.
 */
#include "logging/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "logging/logger.h"

namespace zorvane::logging {
namespace {

// The limit is 2^63 - 1: 7ei is 7 * 2^60 and fits, while 8ei is exactly 2^63, one too many.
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

// The size is parsed before the FileRotator is made, so the size error comes back and the unusable
// path is never reached.
TEST(LogSetup, BadSizeFailsBeforeAnythingIsOpened) {
  Config config;
  config.max_size = "10XB";
  config.log_path = "/nonexistent-dir-for-test/x.log";
  Status s = SetupLog(config);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "unhandled size name: xb");
}

// Limits that rotate the file at every write are kept, with a warning at start-up that names
// the key; the defaults say nothing.
TEST(LogSetup, LimitsThatRotateEveryWriteAreNamedInAWarning) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zorvane-setup-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // Runs one set-up and returns all it logged. Every file is read because rotation can spread the
  // warnings over several, and directory_iterator throws if set-up left no directory.
  const auto logged = [&](const Config& config) {
    EXPECT_TRUE(SetupLog(config).ok());
    Flush();
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::ifstream in(entry.path());
      all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Clears the files so that the next call sees only its own lines.
    std::filesystem::remove_all(dir);
    return all;
  };
  Config config;
  config.log_path = (dir / "x.log").string();
  config.level = "info";
  EXPECT_EQ(logged(config), "");

  config.max_size = "0";
  config.max_age = std::chrono::seconds(-5);
  const std::string both = logged(config);
  EXPECT_THAT(both, ::testing::HasSubstr("[WARNING] "));
  EXPECT_THAT(both, ::testing::HasSubstr(
                        "log max_size is 0: every write will rotate the log file, keeping only "
                        "the last five writes\n"));
  EXPECT_THAT(both, ::testing::HasSubstr("log max_age is -5s: every write will rotate"));

  // With a valid size again, only the age can cause a warning; zero is the edge of the "0 or less"
  // rule.
  config.max_size = "10MB";
  config.max_age = Duration::zero();
  EXPECT_THAT(logged(config), ::testing::HasSubstr("log max_age is 0s: every write will rotate"));
}

}  // namespace
}  // namespace zorvane::logging
