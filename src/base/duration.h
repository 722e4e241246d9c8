// Durations in the text form used by the command line and the configuration file: a sequence of
// decimal numbers, each with an optional fraction and a unit, such as "300ms", "1m30s", "168h"
// or "-1.5h". Units: "ns", "us" (or "µs"), "ms", "s", "m", "h". No days.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zorvane {

using Duration = std::chrono::nanoseconds;

// Reads a duration; "0" alone needs no unit. Errors: `invalid duration "<text>"`,
// `missing unit in duration "<text>"`, `unknown unit "<unit>" in duration "<text>"`, and
// `invalid duration "<text>"` again for anything beyond the range of 64-bit nanoseconds.
Result<Duration> ParseDuration(std::string_view text);

// The shortest exact text that ParseDuration reads back: "1s", "1m30s", "168h0m0s", "1.5µs",
// "0s".
std::string FormatDuration(Duration d);

}  // namespace zorvane
