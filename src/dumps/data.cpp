#include "dumps/data.h"

#include <set>

#include "dumps/lines.h"
#include "dumps/text.h"
#include "logging/logger.h"

namespace zorvane::dumps {
namespace {

// The key/value pair of an instance line: split at "=" when there is one, else at ":".
// Returns false for a line with neither.
bool SplitKeyLine(std::string_view line, std::string_view& key, std::string_view& value) {
  char sep = '=';
  if (line.find('=') == std::string_view::npos) {
    if (line.find(':') == std::string_view::npos) return false;
    sep = ':';
  }
  TwoPieces pieces = FirstTwoPieces(Trim(line), sep);
  key = Trim(pieces.first);
  value = Trim(pieces.second);
  return true;
}

Status Apply(VRRPData& data, std::string_view key, std::string_view value) {
  if ((key == "Virtual IP" || key.starts_with("Virtual IP (")) && !value.empty()) {
    data.addVIP(value);
  }
  if (key.starts_with("Virtual IP Excluded") && !value.empty()) data.addExcludedVIP(value);
  if (key == "State") return data.setState(value);
  if (key == "Wantstate") return data.setWantState(value);
  if (key == "Interface" || key == "Listening device") data.setIntf(value);
  if (key == "Virtual Router ID") return data.setVRID(value);
  if (key == "Gratuitous ARP delay") {
    if (Status st = data.setGArpDelay(value); !st) return st;
    // Exported as a counter, which never goes below zero.
    if (data.GArpDelay < 0) {
      Error err = NegativeValue(data.IName, key, data.GArpDelay);
      logging::error("Gratuitous ARP delay conversion failed",
                     {{"delay", std::string(value)}, {"error", err}});
      return err;
    }
  }
  if (key == "Priority") return data.setBasePriority(value);
  if (key == "Effective priority") return data.setEffectivePriority(value);
  if (key == "Last transition") return data.setLastTransition(value);
  return Ok();
}

Result<VRRPDataMap> Parse(LineReader& lines) {
  VRRPDataMap result;
  std::set<std::string_view> repeated;  // names warned of as given twice; views of result's keys
  VRRPData* current = nullptr;
  std::string key;  // the key of the last key line; outlives instance boundaries
  std::string_view line;
  while (lines.Next(line)) {
    if (line.starts_with(" VRRP Instance")) {
      if (std::optional<std::string_view> name = HeaderName(line, '=')) {
        auto [it, added] = result.try_emplace(std::string(*name));
        current = nullptr;
        if (!added) {
          // keepalived refuses a configuration with two instances of one name, so only a
          // forged dump has this: the first is kept, the lines under the second go nowhere.
          if (repeated.insert(it->first).second) {
            logging::warning("VRRP instance listed twice in the data dump, the first is kept",
                             {{"iname", it->first}});
          }
          continue;
        }
        it->second.IName = *name;
        if (!name->empty()) current = &it->second;
        continue;
      }
    }
    if (line.starts_with("   ") && current != nullptr) {
      std::string_view value;
      if (line.starts_with("     ")) {
        value = Trim(line);
      } else {
        std::string_view line_key;
        if (!SplitKeyLine(line, line_key, value)) continue;
        key.assign(line_key);
        if (isKeyArray(key)) continue;
      }
      if (Status st = Apply(*current, key, value); !st) return st.error();
      continue;
    }
    if (line.starts_with(" VRRP Version") || line.starts_with(" VRRP Script")) continue;
    current = nullptr;
  }
  if (lines.error()) return *lines.error();
  return result;
}

}  // namespace

bool isKeyArray(std::string_view key) {
  if (key == "Virtual IP") return true;
  if (logging::Enabled(logging::Level::kDebug)) {
    logging::debug("Unsupported array key", {{"Key", std::string(key)}});
  }
  return false;
}

Result<VRRPDataMap> ParseVRRPData(std::string_view text) {
  LineReader lines(text);
  return Parse(lines);
}

Result<VRRPDataMap> ParseVRRPData(LineReader& lines) { return Parse(lines); }

}  // namespace zorvane::dumps
