/*
 * Turns the captured text of `keepalived -v` into a Version and answers the two yes-or-no
 * questions that depend on it. ParseVersion gives a Result, DetectedVersion folds a failure into
 * an empty optional, and the two gates take that optional. An empty one passes the script-state
 * gate and never asks for default signals, as a newest release would.
 */
#include "access/version.h"

#include <string>
#include <vector>

#include "base/excerpt.h"
#include "logging/logger.h"

namespace zorvane::access {

const Version& SigNumMinVersion() {
  // Parsed once, on the first call. The result is dereferenced unchecked, so the literal must be
  // one that Version::Parse accepts.
  static const Version v = *Version::Parse("1.3.8");
  return v;
}

const Version& ScriptStateMinVersion() {
  static const Version v = *Version::Parse("1.4.0");
  return v;
}

Result<Version> ParseVersion(std::string_view output) {
  const std::size_t newline = output.find('\n');
  if (newline == std::string_view::npos) {
    logging::error("Failed to parse keepalived version output",
                   {{"output", QuotedExcerpt(output)}});
    return Error("failed to parse keepalived version output");
  }
  const std::string_view first_line = output.substr(0, newline);

  // Split at every single space: two spaces in a row give an empty token.
  std::vector<std::string_view> tokens;
  for (std::size_t start = 0;;) {
    const std::size_t space = first_line.find(' ', start);
    // For "Keepalived v2.2.7 (01/16,2022)" the spaces at 10 and 17 give "Keepalived", "v2.2.7" and
    // "(01/16,2022)". The push comes before the break, so the last token is kept and an empty line
    // still yields one.
    tokens.push_back(first_line.substr(start, space == std::string_view::npos ? std::string_view::npos
                                                                              : space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  if (tokens.size() < 2) {
    logging::error("Unknown keepalived version format", {{"version", QuotedExcerpt(first_line)}});
    return Error("unknown keepalived version format");
  }

  // The token is expected to be "v" followed by the number; its first character goes whatever
  // it is. An empty token leaves nothing, which is no version either.
  std::string_view number = tokens[1];
  // remove_prefix on an empty view is undefined, hence the guard.
  if (!number.empty()) number.remove_prefix(1);
  Result<Version> version = Version::Parse(number);
  if (!version.ok()) {
    logging::error("Failed to parse keepalived version",
                   {{"version", QuotedExcerpt(number)}, {"error", version.error()}});
    return Error("failed to parse keepalived version");
  }
  return version;
}

std::optional<Version> DetectedVersion(const Result<Version>& detected) {
  if (detected.ok()) return *detected;
  logging::warning("Version detection failed. Assuming it's the latest one.",
                   {{"error", detected.error()}});
  return std::nullopt;
}

bool HasScriptStateSupport(const std::optional<Version>& version) {
  // The empty case must be tested first, as it may not be dereferenced.
  return !version || *version >= ScriptStateMinVersion();
}

bool NeedsDefaultSignals(const std::optional<Version>& version) {
  return version && *version < SigNumMinVersion();
}

}  // namespace zorvane::access
