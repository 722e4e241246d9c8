// Excerpts of foreign text for errors and log lines. A text from outside (an answer of the
// Docker Engine, a command's output, a dump) can be as long as its reader's cap, megabytes;
// quoted whole, every failed attempt would copy it into an error and a log line. An excerpt
// keeps the first kMaxQuotedBytes and says how much it left out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvane {

// The most of a foreign text that an error or a log line quotes.
inline constexpr std::size_t kMaxQuotedBytes = std::size_t{1} << 10;

// At most kMaxQuotedBytes of `text`, cut at a character boundary, followed by
// "... (N more bytes)" when something was left out.
std::string QuotedExcerpt(std::string_view text);

}  // namespace zorvane
