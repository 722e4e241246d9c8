// Small text helpers shared by the dump readers: white space, trimming, splitting, the
// conversion of decimal integers and the error of a negative value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace zorvane::dumps {

// ASCII white space: blank, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// `text` without leading and trailing white space.
std::string_view Trim(std::string_view text);

// The piece of `text` before the first `sep` and the piece between the first and the second;
// the second is empty when `sep` occurs once only. The caller knows that `sep` occurs.
struct TwoPieces {
  std::string_view first;
  std::string_view second;
};
TwoPieces FirstTwoPieces(std::string_view text, char sep);

// The instance name of a dump's header line, such as "VRRP Instance: <name>" (`sep` ':') or
// " VRRP Instance = <name>" (`sep` '='): all the text after the first `sep`, trimmed. keepalived
// writes the name as configured, so it may itself hold either separator or blanks. Nothing when
// the line has no `sep`.
std::optional<std::string_view> HeaderName(std::string_view line, char sep);

// A decimal integer: an optional "+" or "-", then one or more digits, nothing else, within the
// 64-bit signed range. Errors: `parsing "<text>": invalid syntax` or `... value out of range`.
Result<std::int64_t> ParseInteger(std::string_view text);

// The error of a value of the dump that cannot be negative (a counter, a delay), naming the
// instance and the field as the dump writes it: `instance "VI_1": "advert_rcvd" is negative: -5`.
Error NegativeValue(std::string_view instance, std::string_view field, std::int64_t value);

// A non-negative decimal number of seconds such as "1797348820.921348": 1 to 12 digits, then
// optionally "." and 1 to 9 digits, nothing else (no sign, exponent, "inf" or "nan"). Errors:
// `parsing "<text>": invalid syntax`.
Result<double> ParseSeconds(std::string_view text);

}  // namespace zorvane::dumps
