// keepalived's version: read from the output of `keepalived -v`, and the two versions that
// gate behaviour. A version that could not be detected counts as the newest.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"
#include "base/version.h"

namespace zorvane::access {

// Below this keepalived cannot report its dump signal numbers (--signum); they come from
// DefaultSignals() instead.
const Version& SigNumMinVersion();  // 1.3.8
// From this version on keepalived's data dump shows the tracker scripts' state.
const Version& ScriptStateMinVersion();  // 1.4.0

// `output` is the whole captured output of `keepalived -v`, whose first line reads like
// "Keepalived v2.2.7 (01/16,2022)". Logs at error level and fails with:
//   "failed to parse keepalived version output" when the output has no line feed;
//   "unknown keepalived version format" when the first line has fewer than two
//     space-separated tokens;
//   "failed to parse keepalived version" when the second token, less its first character,
//     is not a version (an empty second token included).
Result<Version> ParseVersion(std::string_view output);

// The version an implementation goes on with: the detected one, or nothing when detection
// failed, which is logged as the warning "Version detection failed. Assuming it's the latest
// one." with field "error".
std::optional<Version> DetectedVersion(const Result<Version>& detected);

// Whether a keepalived of this version (nothing when not detected) reports script states.
bool HasScriptStateSupport(const std::optional<Version>& version);

// Whether a keepalived of this version must use the default signal numbers rather than be
// asked with --signum.
bool NeedsDefaultSignals(const std::optional<Version>& version);

}  // namespace zorvane::access
