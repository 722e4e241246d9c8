/*
 * Checks ParseDuration against accepted and refused texts, and FormatDuration against the exact
 * text it should produce. Each formatted text is also parsed back, so the two functions are held
 * to agree with each other. Both ends of the 64-bit range appear in the tables, because the
 * negative side reaches one nanosecond further than the positive.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace zorvane {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Duration, Parse) {
  // Both spellings of the micro unit are covered, since they are different characters that look
  // alike. The last case has more fraction digits than are kept, and the surplus must not be
  // mistaken for a further number.
  const struct {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", Duration::zero()},
      {"-0", Duration::zero()},
      {"1s", seconds(1)},
      {"168h", hours(168)},
      {"90m", minutes(90)},
      {"1m30s", seconds(90)},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + milliseconds(4) +
                              microseconds(5) + nanoseconds(6)},
      {"3\u00b5s", microseconds(3)},
      {"3\u03bcs", microseconds(3)},
      {"1.5h", minutes(90)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"+2m", minutes(2)},
      {"-1.5s", milliseconds(-1500)},
      {"0.000000001s", nanoseconds(1)},
      {"9223372036854775807ns", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
      {"1.00000000000000000000000001s", seconds(1)},  // more fraction digits than fit
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

TEST(Duration, ParseErrors) {
  // The range errors arise at different steps: twenty nines overflow while the digits are read,
  // 3000000h when multiplied by its unit, and 2562047h48m only when its parts, each in range, are
  // added. 9223372036854775808ns fails last, because without a minus sign 2^63 does not fit.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", R"(invalid duration "")"},
      {"-", R"(invalid duration "-")"},
      {"s", R"(invalid duration "s")"},
      {".s", R"(invalid duration ".s")"},
      {"1", R"(missing unit in duration "1")"},
      {"1s2", R"(missing unit in duration "1s2")"},
      {"7d", R"(unknown unit "d" in duration "7d")"},
      {"1 s", R"(unknown unit " s" in duration "1 s")"},
      {"1S", R"(unknown unit "S" in duration "1S")"},
      {"9223372036854775808ns", R"(invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(invalid duration "3000000h")"},
      {"99999999999999999999s", R"(invalid duration "99999999999999999999s")"},
      {"2562047h48m", R"(invalid duration "2562047h48m")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(Duration, Format) {
  // The hour plus one nanosecond shows that zero minutes and seconds are kept and that the
  // fraction keeps its leading zeros.
  const struct {
    Duration d;
    const char* text;
  } cases[] = {
      {Duration::zero(), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(1), "1\u00b5s"},
      {milliseconds(1), "1ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(1), "1s"},
      {seconds(90), "1m30s"},
      {minutes(1), "1m0s"},
      {hours(168), "168h0m0s"},
      {hours(1) + nanoseconds(1), "1h0m0.000000001s"},
      {seconds(-1), "-1s"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    // Exactness matters here: the count must survive the round trip to the nanosecond, even at
    // Duration::min().
    auto back = ParseDuration(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(back->count(), c.d.count()) << c.text;
  }
}

}  // namespace
}  // namespace zorvane
