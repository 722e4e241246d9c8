/*
 * Turns gathered metric families into Prometheus text, appending to a string the caller owns, so
 * whatever it already holds stays in front. WriteText drives the rest: two header lines per
 * family, then a line per point, with help and label values passing through the escaping template
 * and sample values through AppendFloat. EstimateTextSize walks the same structure without
 * writing, so a change to the layout must be made in both. No state is kept between calls.
 */
#include "exposition/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace zorvane::exposition {
namespace {

// Appends text, escaping backslash, line feed and, for label values, the double quote.
template <bool kQuote>
void AppendEscaped(std::string& out, std::string_view text) {
  // First byte not yet copied, so runs between escapes go out in one append. For a"b as a label
  // value: at i = 1 the "a" is copied, then \" is pushed, start becomes 2, and the final append
  // adds "b".
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' && c != '\n' && (!kQuote || c != '"')) continue;
    out.append(text.data() + start, i - start);
    out.push_back('\\');
    out.push_back(c == '\n' ? 'n' : c);
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
}

}  // namespace

void AppendEscapedHelp(std::string& out, std::string_view help) { AppendEscaped<false>(out, help); }

void AppendEscapedLabelValue(std::string& out, std::string_view value) {
  AppendEscaped<true>(out, value);
}

void AppendFloat(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value > 0 ? "+Inf" : "-Inf");
    return;
  }
  // The longest shortest-form double takes 24 characters and an int64 at most 20, so to_chars
  // cannot run out of room and result.ec needs no check.
  char buffer[32];
  std::to_chars_result result;
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // The upper bound is strict because 2^63 does not fit an int64 and the cast would be undefined;
  // -2^63 does fit. Without this branch 1e15 would print as 1e+15.
  if (value >= -kTwoTo63 && value < kTwoTo63 && value == std::trunc(value)) {
    // Exact: every integral double in this range is an int64. -0 prints as 0.
    result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(value));
  } else {
    result = std::to_chars(buffer, buffer + sizeof buffer, value);
  }
  out.append(buffer, result.ptr);
}

std::string FormatFloat(double value) {
  std::string out;
  AppendFloat(out, value);
  return out;
}

std::size_t EstimateTextSize(std::span<const MetricFamily> families) {
  std::size_t size = 0;
  for (const MetricFamily& family : families) {
    // "# HELP name help\n# TYPE name untyped\n"
    size += 2 * family.name.size() + family.help.size() + 24;
    for (const MetricPoint& point : family.metrics) {
      size += family.name.size() + 24;  // name, value, space, line feed, room for escapes
      // Four bytes per label: its leading brace or comma, the equals sign and two quotes.
      for (const LabelPair& label : point.labels) size += label.name.size() + label.value.size() + 4;
    }
  }
  return size;
}

void WriteText(std::span<const MetricFamily> families, std::string& out) {
  for (const MetricFamily& family : families) {
    out.append("# HELP ").append(family.name).push_back(' ');
    AppendEscapedHelp(out, family.help);
    out.append("\n# TYPE ").append(family.name).push_back(' ');
    out.append(TypeName(family.type)).push_back('\n');
    for (const MetricPoint& point : family.metrics) {
      out.append(family.name);
      if (!point.labels.empty()) {
        // The first label opens the braces and later ones get a comma, as in
        // {code="200",path="/b"}. A point without labels gets no braces.
        char separator = '{';
        for (const LabelPair& label : point.labels) {
          out.push_back(separator);
          out.append(label.name).append("=\"");
          AppendEscapedLabelValue(out, label.value);
          out.push_back('"');
          separator = ',';
        }
        out.push_back('}');
      }
      out.push_back(' ');
      AppendFloat(out, point.value);
      out.push_back('\n');
    }
  }
}

}  // namespace zorvane::exposition
