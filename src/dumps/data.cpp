#include "dumps/data.h"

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
  if (key == "Interface" || key == "Listening device") data.Intf = value;
  if (key == "Virtual Router ID") return data.setVRID(value);
  if (key == "Gratuitous ARP delay") return data.setGArpDelay(value);
  if (key == "Priority") return data.setBasePriority(value);
  if (key == "Effective priority") return data.setEffectivePriority(value);
  if (key == "Last transition") return data.setLastTransition(value);
  return Ok();
}

Result<VRRPDataMap> Parse(LineReader& lines) {
  VRRPDataMap result;
  VRRPData* current = nullptr;
  std::string key;  // the key of the last key line; outlives instance boundaries
  std::string_view line;
  while (lines.Next(line)) {
    if (line.starts_with(" VRRP Instance")) {
      if (std::optional<std::string_view> name = HeaderName(line, '=')) {
        auto it = result.find(*name);
        if (it == result.end()) it = result.emplace(std::string(*name), VRRPData{}).first;
        it->second = VRRPData{};
        it->second.IName = *name;
        current = name->empty() ? nullptr : &it->second;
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

std::optional<VIPAddress> ParseVIP(std::string_view vip) {
  std::string_view address;
  std::string_view third;
  std::string_view after_dev;
  std::string_view last;
  bool dev_seen = false;
  std::size_t count = 0;
  std::size_t i = 0;
  while (true) {
    while (i < vip.size() && IsSpace(vip[i])) ++i;
    if (i == vip.size()) break;
    const std::size_t begin = i;
    while (i < vip.size() && !IsSpace(vip[i])) ++i;
    const std::string_view word = vip.substr(begin, i - begin);
    ++count;
    last = word;
    if (count == 1) {
      address = word;
      continue;
    }
    if (count == 3) third = word;
    // The first "dev" after the address names the interface.
    if (dev_seen && after_dev.empty()) {
      after_dev = word;
    } else if (!dev_seen) {
      dev_seen = word == "dev";
    }
  }
  // keepalived writes "<address>[ brd <broadcast>] dev <interface> scope ...", so the word after
  // "dev" is the interface; without a "dev" the third word is. A "dev" with nothing after it
  // names no interface, and the third word would be a wrong one (the broadcast address, or "dev"
  // itself): such a description is refused like one that is too short.
  if (dev_seen ? after_dev.empty() : count < 3) {
    logging::error("Invalid VIP format", {{"VIP", std::string(vip)}});
    return std::nullopt;
  }
  return VIPAddress{std::string(address), std::string(dev_seen ? after_dev : third),
                    count > 1 && last == "set"};
}

}  // namespace zorvane::dumps
