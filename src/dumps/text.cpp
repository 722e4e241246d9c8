/*
 * Implements the text helpers the dump readers build on. The splitting functions return views into
 * the caller's text, so that text must outlive the result. The number parsers first check the
 * syntax by hand and only then call std::from_chars, so that the accepted form is the narrow one
 * checked here, and their errors quote the whole input.
 */
#include "dumps/text.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace zorvane::dumps {

std::string_view Trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

TwoPieces FirstTwoPieces(std::string_view text, char sep) {
  const std::size_t first = text.find(sep);
  if (first == std::string_view::npos) return {text, {}};
  std::string_view rest = text.substr(first + 1);
  // Without a second separator find gives npos and substr takes the whole rest. "a:b:c" gives "a"
  // and "b", and "c" is dropped.
  return {text.substr(0, first), rest.substr(0, rest.find(sep))};
}

std::optional<std::string_view> HeaderName(std::string_view line, char sep) {
  const std::size_t at = line.find(sep);
  if (at == std::string_view::npos) return std::nullopt;
  return Trim(line.substr(at + 1));
}

Result<std::int64_t> ParseInteger(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    digits.remove_prefix(1);
  }
  // A lone "+" or "-" leaves no digits and is refused like empty text.
  bool syntax_ok = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      syntax_ok = false;
      break;
    }
  }
  // Past this check the text is not empty, which front() below depends on.
  if (!syntax_ok) return Errorf("parsing {:?}: invalid syntax", text);
  // from_chars takes a "-" but no "+".
  std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The digits alone do not bound the value: "9223372036854775808" passes the syntax check and
  // ends here.
  if (ec == std::errc::result_out_of_range) return Errorf("parsing {:?}: value out of range", text);
  if (ec != std::errc() || end != number.data() + number.size()) {
    return Errorf("parsing {:?}: invalid syntax", text);
  }
  return value;
}

Error NegativeValue(std::string_view instance, std::string_view field, std::int64_t value) {
  return Errorf("instance {:?}: {:?} is negative: {}", instance, field, value);
}

Result<double> ParseSeconds(std::string_view text) {
  // True for an empty part as well, so emptiness is tested separately.
  const auto digits = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
  // "5" and "5." both leave an empty fraction; testing for the point accepts the first and refuses
  // the second.
  const bool syntax_ok = !whole.empty() && whole.size() <= 12 && digits(whole) &&
                         (point == std::string_view::npos ||
                          (!fraction.empty() && fraction.size() <= 9 && digits(fraction)));
  if (!syntax_ok) return Errorf("parsing {:?}: invalid syntax", text);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Errorf("parsing {:?}: invalid syntax", text);
  }
  return value;
}

}  // namespace zorvane::dumps
