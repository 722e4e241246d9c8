#include "access/signals.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "access/version.h"
#include "logging/logger.h"

namespace zorvane::access {

const std::map<std::string, std::int64_t, std::less<>>& DefaultSignals() {
  static const std::map<std::string, std::int64_t, std::less<>> table{{"DATA", 10}, {"STATS", 12}};
  return table;
}

std::int64_t GetDefaultSignal(std::string_view name) {
  const auto& table = DefaultSignals();
  if (auto it = table.find(name); it != table.end()) return it->second;
  logging::fatal("Unsupported signal for your keepalived", {{"signal", std::string(name)}});
}

Result<std::int64_t> DecodeSigNum(std::string_view output) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(output.begin(), output.end());
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  if (value.is_number_integer()) {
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

std::int64_t parseSigNum(std::string_view output, std::string_view name) {
  Result<std::int64_t> number = DecodeSigNum(output);
  if (!number.ok()) {
    logging::fatal("Error parsing signum result", {{"signal", std::string(name)},
                                                   {"signum", std::string(output)},
                                                   {"error", number.error()}});
  }
  return *number;
}

std::int64_t ResolveSignal(std::string_view name, const std::optional<Version>& version,
                           const std::function<std::int64_t(std::string_view)>& ask_keepalived) {
  if (NeedsDefaultSignals(version)) return GetDefaultSignal(name);
  return ask_keepalived(name);
}

}  // namespace zorvane::access
