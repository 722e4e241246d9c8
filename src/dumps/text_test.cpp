/*
 * Pins down the grammar and the error texts of ParseInteger with two tables: texts that must
 * convert, each with its value, and texts that must fail, each with its exact message.
 */
#include "dumps/text.h"

#include <gtest/gtest.h>

#include <limits>

namespace zorvane::dumps {
namespace {

TEST(ParseIntegerTest, AcceptsSignedDecimals) {
  // A leading zero does not switch to octal: "051" gives 51, not 41. The last two rows are the
  // exact ends of the 64-bit range.
  const struct {
    std::string_view text;
    std::int64_t want;
  } cases[] = {
      {"0", 0},   {"051", 51}, {"+7", 7}, {"-1", -1},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    Result<std::int64_t> got = ParseInteger(c.text);
    // Stops the test here on a failure, because the next check dereferences the result.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseIntegerTest, RejectsEverythingElse) {
  // The last two rows lie one past each limit and must be told apart from malformed text.
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"", R"(parsing "": invalid syntax)"},
      {"+", R"(parsing "+": invalid syntax)"},
      {"-", R"(parsing "-": invalid syntax)"},
      {"+-5", R"(parsing "+-5": invalid syntax)"},
      {"5 1", R"(parsing "5 1": invalid syntax)"},
      {" 5", R"(parsing " 5": invalid syntax)"},
      {"1.5", R"(parsing "1.5": invalid syntax)"},
      {"1e3", R"(parsing "1e3": invalid syntax)"},
      {"0x10", R"(parsing "0x10": invalid syntax)"},
      {"9223372036854775808", R"(parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", R"(parsing "-9223372036854775809": value out of range)"},
  };
  for (const auto& c : cases) {
    Result<std::int64_t> got = ParseInteger(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace zorvane::dumps
