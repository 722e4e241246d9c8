// keepalived's dump signal numbers: the defaults for releases that cannot report them, the
// rule that decides between the defaults and asking keepalived, and the reading of keepalived's
// --signum answer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/version.h"

namespace zorvane::access {

// "DATA" 10 and "STATS" 12 (SIGUSR1 and SIGUSR2 on Linux). There is no "JSON" entry.
const std::map<std::string, std::int64_t, std::less<>>& DefaultSignals();

// The default number of the signal `name`. A name without one is logged at fatal level as
// "Unsupported signal for your keepalived" (field "signal") and ends the process with status 1.
std::int64_t GetDefaultSignal(std::string_view name);

// Reads the whole output of `keepalived --signum=NAME` as one JSON integer that fits 64 bits,
// white space around it allowed ("12\n" is 12, "-1" is -1; "", "12.0", "1e1", "1 2" fail).
Result<std::int64_t> DecodeSigNum(std::string_view output);

// DecodeSigNum, or on failure "Error parsing signum result" at fatal level (fields "signal",
// "signum", "error") and the end of the process with status 1. `name` serves the log only.
std::int64_t parseSigNum(std::string_view output, std::string_view name);

// The discovery rule for one signal name: a keepalived whose detected version is below 1.3.8
// gets GetDefaultSignal(name); otherwise `ask_keepalived(name)` runs keepalived's --signum (its
// failures end the process, as the implementation decides).
std::int64_t ResolveSignal(std::string_view name, const std::optional<Version>& version,
                           const std::function<std::int64_t(std::string_view)>& ask_keepalived);

}  // namespace zorvane::access
