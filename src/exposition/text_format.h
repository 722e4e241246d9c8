// The Prometheus text exposition format, version 0.0.4.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "exposition/metrics.h"

namespace zorvane::exposition {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Appends every family: "# HELP", "# TYPE" and one line per sample.
void WriteText(std::span<const MetricFamily> families, std::string& out);

// Bytes WriteText is about to append; exact for all but the sample values, which are
// estimated, so one reserve() usually suffices.
std::size_t EstimateTextSize(std::span<const MetricFamily> families);

// A sample value as Prometheus reads it back: integers without exponent (|v| < 2^63), other
// finite values in their shortest round-trip form, and "+Inf", "-Inf", "NaN".
void AppendFloat(std::string& out, double value);
std::string FormatFloat(double value);

// Help texts escape backslash and line feed; label values also escape the double quote.
void AppendEscapedHelp(std::string& out, std::string_view help);
void AppendEscapedLabelValue(std::string& out, std::string_view value);

}  // namespace zorvane::exposition
