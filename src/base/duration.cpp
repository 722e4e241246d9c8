/*
 * Converts between text and 64-bit nanoseconds using integer arithmetic on unsigned magnitudes,
 * with the sign kept apart. ParseDuration eats the text from the front, one number and unit per
 * round, and adds each product to a running total. FormatDuration goes the other way, using a
 * single unit below one second and hours, minutes and seconds from there on.
 */
#include "base/duration.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <utility>

namespace zorvane {
namespace {

// Magnitudes may reach this value while parsing, because -2^63 is a valid duration; only the
// positive one is turned away at the end.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // one past the largest duration

constexpr std::array<std::pair<std::string_view, std::uint64_t>, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},  // Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error Invalid(std::string_view text) { return Errorf("invalid duration {:?}", text); }

// Consumes leading digits into `value`; false when they pass 2^63.
bool LeadingInt(std::string_view& s, std::uint64_t& value) {
  std::size_t i = 0;
  value = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Testing before the multiplication keeps the next value within 64 bits, so the second test
    // sees a true result and not a wrapped one.
    if (value > kLimit / 10) return false;
    value = value * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (value > kLimit) return false;
  }
  // Without any digits this removes nothing and still succeeds with 0; the caller tells the cases
  // apart by the change in size.
  s.remove_prefix(i);
  return true;
}

// Consumes the digits of a fraction; digits beyond what 63 bits hold are read and dropped.
void LeadingFraction(std::string_view& s, std::uint64_t& value, double& scale) {
  std::size_t i = 0;
  bool overflow = false;
  value = 0;
  scale = 1;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Going on instead of breaking off keeps `i` moving, so surplus digits are consumed and not
    // left where the unit should start.
    if (overflow) continue;
    if (value > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t next = value * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (next > kLimit) {
      overflow = true;
      continue;
    }
    value = next;
    // Grows only with digits that were kept, so value / scale stays the fraction: "25" gives 25 /
    // 100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Appends the fraction `frac` / 10^prec without trailing zeros, and without the point when it
// is zero.
void AppendFraction(std::string& out, std::uint64_t frac, int prec) {
  // Room for nine digits, the largest `prec` passed in.
  char digits[9];
  for (int i = prec - 1; i >= 0; --i) {
    // Filling from the right keeps leading zeros: 5 with prec 3 becomes "005".
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  int len = prec;
  while (len > 0 && digits[len - 1] == '0') --len;
  if (len == 0) return;
  out += '.';
  out.append(digits, static_cast<std::size_t>(len));
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" are accepted too.
  if (s == "0") return Duration::zero();
  if (s.empty()) return Invalid(text);

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || IsDigit(s.front()))) return Invalid(text);
    std::uint64_t whole = 0;
    const std::size_t before = s.size();
    if (!LeadingInt(s, whole)) return Invalid(text);
    const bool pre = before != s.size();
    bool post = false;
    std::uint64_t fraction = 0;
    double scale = 1;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      const std::size_t at = s.size();
      LeadingFraction(s, fraction, scale);
      post = at != s.size();
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return Invalid(text);

    // The unit runs up to the next digit or point, so a blank becomes part of it and "1 s" reports
    // the unit " s".
    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return Errorf("missing unit in duration {:?}", text);
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    // No unit has the factor 0, so 0 can stand for "not found".
    std::uint64_t unit = 0;
    for (const auto& [name, factor] : kUnits) {
      if (name == unit_text) unit = factor;
    }
    if (unit == 0) return Errorf("unknown unit {:?} in duration {:?}", unit_text, text);

    // Dividing the limit avoids a product that wraps. For hours the largest whole number is
    // 2562047.
    if (whole > kLimit / unit) return Invalid(text);
    whole *= unit;
    if (fraction > 0) {
      // For "1.5h" this adds 5 * (3.6e12 / 10) = 1.8e12 ns, or 30 minutes; anything below a
      // nanosecond is cut off.
      whole += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(unit) / scale));
      if (whole > kLimit) return Invalid(text);
    }
    total += whole;
    if (total > kLimit) return Invalid(text);
  }
  // Negating while unsigned also handles 2^63, which becomes Duration::min().
  if (negative) return Duration(static_cast<std::int64_t>(0 - total));
  if (total > kLimit - 1) return Invalid(text);
  return Duration(static_cast<std::int64_t>(total));
}

std::string FormatDuration(Duration d) {
  // Built from the front: inserting in front of a string trips a false -Wrestrict of g++ 12
  // at -O3.
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  const bool negative = n < 0;
  // Duration::min() has no positive signed counterpart, so the negation is done unsigned.
  const std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out = negative ? "-" : "";
  if (u < 1'000'000'000) {
    int prec = 0;
    std::uint64_t scale = 1;
    std::string_view unit = "ns";
    if (u >= 1'000'000) {
      prec = 6;
      scale = 1'000'000;
      unit = "ms";
    } else if (u >= 1'000) {
      prec = 3;
      scale = 1'000;
      unit = "\u00b5s";
    }
    // 1500 ns gives 1500 / 1000 = 1 and a remainder of 500, written as ".5" after trailing zeros
    // are dropped.
    out += std::to_string(u / scale);
    AppendFraction(out, u % scale, prec);
    out += unit;
    return out;
  }
  const std::uint64_t seconds = u / 1'000'000'000;
  if (seconds >= 3600) out += std::to_string(seconds / 3600) + "h";
  // Tests the total seconds, not the remainder, so zero minutes still appear after hours: 3600 s
  // becomes "1h0m0s".
  if (seconds >= 60) out += std::to_string(seconds / 60 % 60) + "m";
  out += std::to_string(seconds % 60);
  AppendFraction(out, u % 1'000'000'000, 9);
  out += 's';
  return out;
}

}  // namespace zorvane
