/*
 * Finds the numbers of the dump signals, from a fixed table or by asking keepalived through a
 * callback. ResolveDumpSignals runs ResolveSignal for one name after another, and the version
 * picks the source each time. DecodeSigNum and parseSigNum turn the text of an answer into a
 * number; nothing here calls them on the way, so a callback must return a number already decoded.
 */
#include "access/signals.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "access/collector.h"
#include "access/version.h"

namespace zorvane::access {

const std::map<std::string, std::int64_t, std::less<>>& DefaultSignals() {
  static const std::map<std::string, std::int64_t, std::less<>> table{{"DATA", 10}, {"STATS", 12}};
  return table;
}

Result<std::int64_t> GetDefaultSignal(std::string_view name) {
  const auto& table = DefaultSignals();
  if (auto it = table.find(name); it != table.end()) return it->second;
  return Error("Unsupported signal for your keepalived").With("signal", std::string(name));
}

Result<std::int64_t> DecodeSigNum(std::string_view output) {
  nlohmann::json value;
  try {
    // The parser wants one complete JSON value: empty input and trailing text such as "12 13"
    // throw, and the exception becomes an ordinary error here.
    value = nlohmann::json::parse(output.begin(), output.end());
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  if (value.is_number_integer()) {
    // The library holds non-negative integers as unsigned, so 9223372036854775808 gets this far
    // and would turn negative in the cast. A number too big even for 64 unsigned bits is held as a
    // float and fails below.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Errorf("number {} overflows a 64-bit signed integer", value.dump());
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    return Errorf("cannot read number {} as a 64-bit signed integer", std::string(output));
  }
  return Errorf("cannot read JSON {} as a 64-bit signed integer", value.type_name());
}

Result<std::int64_t> parseSigNum(std::string_view output, std::string_view name) {
  Result<std::int64_t> number = DecodeSigNum(output);
  if (!number.ok()) {
    return Error("Error parsing signum result")
        .With("signal", std::string(name))
        .With("signum", std::string(output))
        .With("error", number.error());
  }
  return number;
}

Result<std::int64_t> ResolveSignal(std::string_view name, const std::optional<Version>& version,
                                   const AskSignal& ask_keepalived) {
  // An undetected version does not count as old, so it asks.
  if (NeedsDefaultSignals(version)) return GetDefaultSignal(name);
  return ask_keepalived(name);
}

std::int64_t DumpSignals::Number(std::string_view name) const {
  return name == kSignalJSON ? json : name == kSignalStats ? stats : data;
}

Result<DumpSignals> ResolveDumpSignals(bool use_json, const std::optional<Version>& version,
                                       const AskSignal& ask_keepalived) {
  DumpSignals signals;
  if (use_json) {
    Result<std::int64_t> json = ResolveSignal(kSignalJSON, version, ask_keepalived);
    if (!json.ok()) return json.error();
    signals.json = *json;
  }
  Result<std::int64_t> data = ResolveSignal(kSignalData, version, ask_keepalived);
  if (!data.ok()) return data.error();
  signals.data = *data;
  Result<std::int64_t> stats = ResolveSignal(kSignalStats, version, ask_keepalived);
  if (!stats.ok()) return stats.error();
  signals.stats = *stats;
  return signals;
}

}  // namespace zorvane::access
