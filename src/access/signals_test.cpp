#include "access/signals.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace zorvane::access {
namespace {

std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(ZORVANE_FIXTURES_DIR) + "/keepalived-2.2.7/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<Version> V(std::string_view text) { return *Version::Parse(text); }

TEST(Signals, DefaultTableAndDiscoveryRule) {
  EXPECT_EQ(GetDefaultSignal("DATA"), 10);
  EXPECT_EQ(GetDefaultSignal("STATS"), 12);

  std::vector<std::string> asked;
  auto ask = [&](std::string_view name) -> std::int64_t {
    asked.emplace_back(name);
    return 99;
  };
  // Old keepalived: the table, keepalived is not asked.
  EXPECT_EQ(ResolveSignal("DATA", V("1.3.7"), ask), 10);
  EXPECT_EQ(ResolveSignal("STATS", V("1.3.7"), ask), 12);
  EXPECT_TRUE(asked.empty());
  // 1.3.8 and an undetected version ask keepalived.
  EXPECT_EQ(ResolveSignal("DATA", V("1.3.8"), ask), 99);
  EXPECT_EQ(ResolveSignal("JSON", std::nullopt, ask), 99);
  EXPECT_EQ(asked, (std::vector<std::string>{"DATA", "JSON"}));
}

TEST(SignalsDeathTest, JsonOnAnOldKeepalivedEndsTheProcess) {
  EXPECT_EXIT(ResolveSignal("JSON", V("1.3.5"), [](std::string_view) -> std::int64_t { return 0; }),
              testing::ExitedWithCode(1), "Unsupported signal for your keepalived.*signal=.?JSON");
}

TEST(Signals, DecodesKeepalivedsSignumAnswer) {
  EXPECT_EQ(*DecodeSigNum("12\n"), 12);
  EXPECT_EQ(*DecodeSigNum(" \t36\n\n"), 36);
  EXPECT_EQ(*DecodeSigNum("-1"), -1);
  EXPECT_EQ(*DecodeSigNum("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(*DecodeSigNum(ReadFixture("signum-JSON.stdout")), 36);
  EXPECT_EQ(*DecodeSigNum(ReadFixture("signum-DATA.stdout")), 10);
  EXPECT_EQ(*DecodeSigNum(ReadFixture("signum-STATS.stdout")), 12);
  for (std::string_view bad : {"", "\n", "12 13", "12.0", "1e1", "abc", "\"12\"", "[12]", "null",
                               "9223372036854775808", "-9223372036854775809",
                               "99999999999999999999999", "12x"}) {
    EXPECT_FALSE(DecodeSigNum(bad).ok()) << bad;
  }
  EXPECT_EQ(parseSigNum("12\n", "STATS"), 12);
}

TEST(SignalsDeathTest, UnreadableSignumEndsTheProcess) {
  EXPECT_EXIT(parseSigNum("12 13", "DATA"), testing::ExitedWithCode(1),
              "Error parsing signum result.*signal=.?DATA.*signum=.?12 13");
  EXPECT_EXIT(parseSigNum("", "STATS"), testing::ExitedWithCode(1), "Error parsing signum result");
}

}  // namespace
}  // namespace zorvane::access
