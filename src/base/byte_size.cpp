/*
 * Turns a size text into bytes in one pass from left to right. The leading run of digits, points
 * and commas becomes the number, and what follows, trimmed and lowercased, is looked up in a unit
 * table. The two are multiplied as doubles, so fractions work, and the product is range-checked
 * before it is cut to an integer.
 */
#include "base/byte_size.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>

#include "base/ascii.h"

namespace zorvane {
namespace {

constexpr std::uint64_t kKibi = 1024;

// Keys must be lower case, because the unit is lowercased before the lookup. The empty key lets a
// bare number count as bytes.
constexpr std::array<std::pair<std::string_view, std::uint64_t>, 26> kUnits{{
    {"", 1},
    {"b", 1},
    {"k", 1000ULL},
    {"kb", 1000ULL},
    {"m", 1000'000ULL},
    {"mb", 1000'000ULL},
    {"g", 1000'000'000ULL},
    {"gb", 1000'000'000ULL},
    {"t", 1000'000'000'000ULL},
    {"tb", 1000'000'000'000ULL},
    {"p", 1000'000'000'000'000ULL},
    {"pb", 1000'000'000'000'000ULL},
    {"e", 1000'000'000'000'000'000ULL},
    {"eb", 1000'000'000'000'000'000ULL},
    {"ki", kKibi},
    {"kib", kKibi},
    {"mi", kKibi * kKibi},
    {"mib", kKibi * kKibi},
    {"gi", kKibi * kKibi * kKibi},
    {"gib", kKibi * kKibi * kKibi},
    {"ti", kKibi * kKibi * kKibi * kKibi},
    {"tib", kKibi * kKibi * kKibi * kKibi},
    {"pi", kKibi * kKibi * kKibi * kKibi * kKibi},
    {"pib", kKibi * kKibi * kKibi * kKibi * kKibi},
    {"ei", kKibi * kKibi * kKibi * kKibi * kKibi * kKibi},
    {"eib", kKibi * kKibi * kKibi * kKibi * kKibi * kKibi},
}};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Digits with at most one point, at least one digit: "12", "1.5", ".5" and "1." are numbers.
bool WellFormed(std::string_view number) {
  int digits = 0;
  int points = 0;
  for (char c : number) {
    if (c == '.') {
      ++points;
    } else {
      // Anything but a point counts as a digit, so callers must pass only digits and points.
      ++digits;
    }
  }
  return digits > 0 && points <= 1;
}

}  // namespace

Result<std::uint64_t> ParseByteSize(std::string_view text) {
  std::size_t end = 0;
  // Blanks and signs are not consumed here, so " 10MB" and "-1" leave an empty number that
  // WellFormed rejects. The cast matters because isdigit is undefined for negative char values.
  while (end < text.size() &&
         (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.' ||
          text[end] == ',')) {
    ++end;
  }
  std::string number;
  for (char c : text.substr(0, end)) {
    if (c != ',') number += c;
  }
  if (!WellFormed(number)) {
    return Errorf("invalid size number {:?} in {:?}", number, text);
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value,
                                   std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    return Errorf("too large: {}", text);
  }
  if (ec != std::errc() || ptr != number.data() + number.size()) {
    return Errorf("invalid size number {:?} in {:?}", number, text);
  }

  std::string_view rest = text.substr(end);
  while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && IsBlank(rest.back())) rest.remove_suffix(1);
  // Only the outer blanks are gone; one inside, as in "k b", stays and makes the lookup fail.
  std::string unit(rest);
  std::transform(unit.begin(), unit.end(), unit.begin(), AsciiLower);

  const auto it = std::find_if(kUnits.begin(), kUnits.end(),
                               [&](const auto& u) { return u.first == unit; });
  if (it == kUnits.end()) {
    return Errorf("unhandled size name: {}", unit);
  }
  const double bytes = value * static_cast<double>(it->second);
  // 2^64 is the first double that no longer fits.
  if (!(bytes < 18446744073709551616.0)) {
    return Errorf("too large: {}", text);
  }
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace zorvane
