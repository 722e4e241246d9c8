/*
 * Checks how the version text is read, what is logged when it cannot be, and on which side of each
 * threshold a version falls. The parsing tests feed ParseVersion literal outputs and one fixture
 * file. The failure tests also capture stderr, because the returned error and the logged line are
 * separate promises.
 */
#include "access/version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/excerpt.h"
#include "logging/logger.h"

namespace zorvane::access {
namespace {

using ::testing::HasSubstr;

// A file that cannot be opened gives an empty string rather than an error, so callers assert that
// the text is not empty.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(ZORVANE_FIXTURES_DIR) + "/keepalived-2.2.7/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ParseVersion, ReadsTheSecondTokenOfTheFirstLine) {
  // The commit token also holds a version, 2.2.7-154, and a second line follows; neither may
  // affect the result.
  Result<Version> v = ParseVersion("Keepalived v2.2.8 (04/04,2023), git commit v2.2.7-154\nmore\n");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->String(), "2.2.8");

  const std::string real = ReadFixture("version.stderr");
  ASSERT_FALSE(real.empty());
  Result<Version> from_keepalived = ParseVersion(real);
  ASSERT_TRUE(from_keepalived.ok());
  EXPECT_EQ(from_keepalived->String(), "2.2.7");
}

TEST(ParseVersion, FailuresAreLoggedAndNamed) {
  // `error` must equal the returned message exactly, while `logged` is only searched for, since
  // the log line carries a level and fields too.
  struct Case {
    std::string output;
    std::string error;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"Keepalived v2.2.8 (04/04,2023)", "failed to parse keepalived version output",
       "Failed to parse keepalived version output"},
      {"", "failed to parse keepalived version output", "Failed to parse keepalived version output"},
      {"Keepalived\n", "unknown keepalived version format", "Unknown keepalived version format"},
      // Without the leading "v" the first digit goes and ".2.8" is no version.
      {"Keepalived 2.2.8\n", "failed to parse keepalived version", "Failed to parse keepalived version"},
      // Two spaces: the second token is empty.
      {"Keepalived  v2.2.8\n", "failed to parse keepalived version", "Failed to parse keepalived version"},
      {"Keepalived vx\n", "failed to parse keepalived version", "Failed to parse keepalived version"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    Result<Version> v = ParseVersion(c.output);
    // The capture ends before the first ASSERT, which would otherwise leave the test with stderr
    // still redirected.
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(v.ok()) << c.output;
    EXPECT_EQ(v.error().message(), c.error) << c.output;
    EXPECT_THAT(log, HasSubstr(c.logged)) << c.output;
    EXPECT_THAT(log, HasSubstr("level=error")) << c.output;
  }
}

// The Engine may answer up to 256 KiB for "keepalived -v": the log line quotes an excerpt.
TEST(ParseVersion, LongOutputIsLoggedCut) {
  // Each case reaches a different failure, and 1024 bytes are quoted in each. The first has no
  // line feed: 200000 - 1024 = 198976 bytes are left. The second has a single token of 200010
  // bytes, leaving 198986. The third quotes the token without its "v", 200002 bytes, leaving
  // 198978.
  const std::string junk(200000, 'x');
  const struct {
    std::string output;
    std::string logged;
  } cases[] = {
      {junk, "output=\"" + std::string(1024, 'x') + "... (198976 more bytes)\""},
      {"Keepalived" + junk + "\n",
       "version=\"Keepalived" + std::string(1014, 'x') + "... (198986 more bytes)\""},
      {"Keepalived v1_" + junk + "\n",
       "version=\"1_" + std::string(1022, 'x') + "... (198978 more bytes)\""},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    Result<Version> v = ParseVersion(c.output);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(v.ok());
    EXPECT_THAT(log, HasSubstr(c.logged)) << log.substr(0, 200);
    // This bounds the whole line, so the error field logged beside the excerpt in the third case
    // must stay short as well.
    EXPECT_LT(log.size(), 4 * kMaxQuotedBytes) << log.substr(0, 200);
  }
}

TEST(VersionGates, ThresholdsAndTheUndetectedVersion) {
  auto v = [](std::string_view text) { return std::optional<Version>(*Version::Parse(text)); };
  EXPECT_FALSE(HasScriptStateSupport(v("1.3.9")));
  // A version of two parts has to compare as no lower than 1.4.0.
  EXPECT_TRUE(HasScriptStateSupport(v("1.4")));
  EXPECT_TRUE(HasScriptStateSupport(v("1.4.0")));
  EXPECT_TRUE(HasScriptStateSupport(v("2.2.8")));
  EXPECT_TRUE(HasScriptStateSupport(std::nullopt));

  EXPECT_TRUE(NeedsDefaultSignals(v("1.3.7")));
  // The threshold itself is already asked with --signum: the comparison is strict.
  EXPECT_FALSE(NeedsDefaultSignals(v("1.3.8")));
  EXPECT_FALSE(NeedsDefaultSignals(std::nullopt));
}

}  // namespace
}  // namespace zorvane::access
