/*
 * Tests how dump signal numbers are chosen, decoded and reported. A fake callback records each
 * name it is given, so the tests see the number returned and also whether, and in which order,
 * keepalived would have been asked. Versions on either side of 1.3.8 select the branch, and Report
 * flattens an error into one line for comparison.
 */
#include "access/signals.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace zorvane::access {
namespace {

// A file that cannot be opened gives an empty string and no error of its own.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(ZORVANE_FIXTURES_DIR) + "/keepalived-2.2.7/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Dereferences the parse result unchecked, so `text` must be a valid version.
std::optional<Version> V(std::string_view text) { return *Version::Parse(text); }

TEST(Signals, DefaultTableAndDiscoveryRule) {
  EXPECT_EQ(*GetDefaultSignal("DATA"), 10);
  EXPECT_EQ(*GetDefaultSignal("STATS"), 12);

  std::vector<std::string> asked;
  // 99 is in neither entry of the default table, so a result of 99 can only have come from this
  // callback.
  auto ask = [&](std::string_view name) -> Result<std::int64_t> {
    asked.emplace_back(name);
    return 99;
  };
  // Old keepalived: the table, keepalived is not asked.
  EXPECT_EQ(*ResolveSignal("DATA", V("1.3.7"), ask), 10);
  EXPECT_EQ(*ResolveSignal("STATS", V("1.3.7"), ask), 12);
  EXPECT_TRUE(asked.empty());
  // 1.3.8 and an undetected version ask keepalived.
  EXPECT_EQ(*ResolveSignal("DATA", V("1.3.8"), ask), 99);
  EXPECT_EQ(*ResolveSignal("JSON", std::nullopt, ask), 99);
  EXPECT_EQ(asked, (std::vector<std::string>{"DATA", "JSON"}));

  // The three dump signals, JSON first and only in JSON mode, then DATA and STATS.
  asked.clear();
  Result<DumpSignals> json_mode = ResolveDumpSignals(true, V("2.2.7"), ask);
  ASSERT_TRUE(json_mode.ok());
  EXPECT_EQ(json_mode->Number("JSON"), 99);
  EXPECT_EQ(asked, (std::vector<std::string>{"JSON", "DATA", "STATS"}));
  // The same old version fails in JSON mode, as the table has no "JSON" entry. With JSON off that
  // name is never resolved, and its number keeps the initial 0.
  Result<DumpSignals> old = ResolveDumpSignals(false, V("1.3.7"), ask);
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old->Number("JSON"), 0);
  EXPECT_EQ(old->Number("DATA"), 10);
  EXPECT_EQ(old->Number("STATS"), 12);
}

// What start-up logs at fatal level for a failure: its sentence and its fields.
std::string Report(const Error& error) {
  // The {:?} format quotes and escapes the message, hence the escaped quotes in the expected
  // strings.
  std::string text = fmt::format("msg={:?}", error.message());
  for (const ErrorField& f : error.fields()) text += fmt::format(" {}={}", f.name, f.value);
  return text;
}

TEST(Signals, JsonOnAnOldKeepalivedEndsStartUp) {
  std::vector<std::string> asked;
  auto ask = [&](std::string_view name) -> Result<std::int64_t> {
    asked.emplace_back(name);
    return 0;
  };
  Result<std::int64_t> json = ResolveSignal("JSON", V("1.3.5"), ask);
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(Report(json.error()), "msg=\"Unsupported signal for your keepalived\" signal=JSON");
  // Discovery stops there: DATA and STATS are not resolved.
  EXPECT_FALSE(ResolveDumpSignals(true, V("1.3.5"), ask).ok());
  EXPECT_TRUE(asked.empty());
}

TEST(Signals, DecodesKeepalivedsSignumAnswer) {
  EXPECT_EQ(*DecodeSigNum("12\n"), 12);
  EXPECT_EQ(*DecodeSigNum(" \t36\n\n"), 36);
  EXPECT_EQ(*DecodeSigNum("-1"), -1);
  // The largest value that fits; one more, 9223372036854775808, is among the failures below.
  EXPECT_EQ(*DecodeSigNum("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(*DecodeSigNum(ReadFixture("signum-JSON.stdout")), 36);
  EXPECT_EQ(*DecodeSigNum(ReadFixture("signum-DATA.stdout")), 10);
  EXPECT_EQ(*DecodeSigNum(ReadFixture("signum-STATS.stdout")), 12);
  // "12.0" and "1e1" are whole in value but floats in JSON, so they fail like the strings, arrays
  // and null. The two 19-digit numbers lie just one outside the signed 64-bit range, at either
  // end.
  for (std::string_view bad : {"", "\n", "12 13", "12.0", "1e1", "abc", "\"12\"", "[12]", "null",
                               "9223372036854775808", "-9223372036854775809",
                               "99999999999999999999999", "12x"}) {
    EXPECT_FALSE(DecodeSigNum(bad).ok()) << bad;
  }
  EXPECT_EQ(*parseSigNum("12\n", "STATS"), 12);
}

TEST(Signals, UnreadableSignumEndsStartUp) {
  Result<std::int64_t> two = parseSigNum("12 13", "DATA");
  ASSERT_FALSE(two.ok());
  EXPECT_THAT(Report(two.error()),
              ::testing::MatchesRegex("msg=\"Error parsing signum result\" signal=DATA "
                                      "signum=12 13 error=.+"));
  ASSERT_EQ(two.error().fields().size(), 3u);
  // The third field is "error", attached from the decoder's Error and not from plain text, which
  // is what sets this flag.
  EXPECT_TRUE(two.error().fields()[2].failure);
  Result<std::int64_t> empty = parseSigNum("", "STATS");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "Error parsing signum result");
}

}  // namespace
}  // namespace zorvane::access
