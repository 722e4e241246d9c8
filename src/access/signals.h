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

#include "base/result.h"
#include "base/version.h"

namespace zorvane::access {

// "DATA" 10 and "STATS" 12 (SIGUSR1 and SIGUSR2 on Linux). There is no "JSON" entry.
const std::map<std::string, std::int64_t, std::less<>>& DefaultSignals();

// The default number of the signal `name`. A name without one fails with "Unsupported signal
// for your keepalived" (field "signal"), which ends start-up.
Result<std::int64_t> GetDefaultSignal(std::string_view name);

// Reads the whole output of `keepalived --signum=NAME` as one JSON integer that fits 64 bits,
// white space around it allowed ("12\n" is 12, "-1" is -1; "", "12.0", "1e1", "1 2" fail).
Result<std::int64_t> DecodeSigNum(std::string_view output);

// DecodeSigNum, or on failure "Error parsing signum result" (fields "signal", "signum",
// "error"), which ends start-up. `name` serves the report only.
Result<std::int64_t> parseSigNum(std::string_view output, std::string_view name);

// How an implementation asks keepalived for the number of one signal (--signum). Its failures
// end start-up; they carry the sentence and the fields of their report.
using AskSignal = std::function<Result<std::int64_t>(std::string_view name)>;

// The discovery rule for one signal name: a keepalived whose detected version is below 1.3.8
// gets GetDefaultSignal(name); otherwise `ask_keepalived(name)`.
Result<std::int64_t> ResolveSignal(std::string_view name, const std::optional<Version>& version,
                                   const AskSignal& ask_keepalived);

// The numbers of keepalived's three dump signals; `json` is 0 outside JSON mode.
struct DumpSignals {
  std::int64_t json = 0;
  std::int64_t data = 0;
  std::int64_t stats = 0;

  // The number of the dump signal of this name ("JSON", "DATA" or "STATS").
  std::int64_t Number(std::string_view name) const;

  // The dump signal of the mode that keepalived's VRRP process alone takes (its main process
  // passes it on to no other child): JSON in JSON mode, otherwise STATS.
  std::int64_t VRRPOnly(bool use_json) const { return use_json ? json : stats; }
};

// Resolves the dump signals once, at construction, by ResolveSignal and in this order: JSON
// (in JSON mode only), DATA, STATS. The first failure is returned and nothing more is asked.
Result<DumpSignals> ResolveDumpSignals(bool use_json, const std::optional<Version>& version,
                                       const AskSignal& ask_keepalived);

}  // namespace zorvane::access
