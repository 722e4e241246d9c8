#include "dumps/vrrp.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "dumps/text.h"
#include "logging/logger.h"

namespace zorvane::dumps {

std::optional<std::int64_t> StateNumber(std::string_view word) {
  if (word == "INIT") return kStateInit;
  if (word == "BACKUP") return kStateBackup;
  if (word == "MASTER") return kStateMaster;
  if (word == "FAULT") return kStateFault;
  return std::nullopt;
}

std::string_view StateWord(std::int64_t state) {
  switch (state) {
    case kStateInit:
      return "INIT";
    case kStateBackup:
      return "BACKUP";
    case kStateMaster:
      return "MASTER";
    case kStateFault:
      return "FAULT";
    default:
      // An empty view marks an unknown number, so callers must test for it before they use the
      // word.
      return {};
  }
}

void VRRPData::setIntf(std::string_view text) {
  if (text == "not configured") {
    Intf.clear();
    return;
  }
  // An interface's name holds no white space, so the first word is the name; keepalived puts a
  // comma after it when the kind of interface and its base follow.
  const std::string_view name = text.substr(0, text.find(' '));
  const std::string_view rest = text.substr(name.size());
  if (name.size() > 1 && name.ends_with(',') &&
      (rest.starts_with(" vmac on ") || rest.starts_with(" ipvlan on "))) {
    Intf = name.substr(0, name.size() - 1);
    return;
  }
  Intf = text;
}

void VRRPData::addVIP(std::string_view vip) {
  // Trimming comes before the test, so a line of blanks adds no entry. Duplicates are kept, in the
  // order they arrive.
  vip = Trim(vip);
  if (!vip.empty()) VIPs.emplace_back(vip);
}

void VRRPData::addExcludedVIP(std::string_view vip) {
  vip = Trim(vip);
  if (!vip.empty()) ExcludedVIPs.emplace_back(vip);
}

Status VRRPData::setState(std::string_view word) {
  // The match is exact: "master" or "MASTER " with a trailing blank is refused.
  std::optional<std::int64_t> number = StateNumber(word);
  if (!number) {
    logging::error("VRRP state validation failed");
    // The text takes IName as it stands now, so the name must be set before the state if the error
    // is to say which instance it concerns.
    return Errorf("invalid VRRP state: {} for instance: {}", word, IName);
  }
  State = *number;
  return Ok();
}

Status VRRPData::setWantState(std::string_view word) {
  std::optional<std::int64_t> number = StateNumber(word);
  if (!number) {
    Error err = Errorf("invalid wantstate: {}", word);
    logging::error("Wantstate validation failed", {{"error", err}});
    return err;
  }
  WantState = *number;
  return Ok();
}

Status VRRPData::setVRID(std::string_view text) {
  Result<std::int64_t> vrid = ParseInteger(text);
  if (!vrid) {
    logging::error("VRID conversion failed", {{"vrid", std::string(text)}, {"error", vrid.error()}});
    return vrid.error().Wrap("invalid VRID value");
  }
  VRID = *vrid;
  return Ok();
}

Status VRRPData::setGArpDelay(std::string_view text) {
  Result<std::int64_t> delay = ParseInteger(text);
  if (!delay) {
    logging::error("Gratuitous ARP delay conversion failed",
                   {{"delay", std::string(text)}, {"error", delay.error()}});
    return delay.error().Wrap("invalid GArpDelay value");
  }
  GArpDelay = *delay;
  return Ok();
}

namespace {

// Converts a priority line's value, logging and naming the field when it does not convert.
Status SetPriority(std::optional<std::int64_t>& field, std::string_view text,
                   std::string_view what, std::string_view log_message) {
  Result<std::int64_t> priority = ParseInteger(text);
  if (!priority) {
    logging::error(std::string(log_message),
                   {{"priority", std::string(text)}, {"error", priority.error()}});
    return priority.error().Wrap(fmt::format("invalid {} value", what));
  }
  // Assigning also makes the optional non-empty, which marks the priority as present in the dump.
  field = *priority;
  return Ok();
}

}  // namespace

Status VRRPData::setBasePriority(std::string_view text) {
  return SetPriority(BasePriority, text, "priority", "Priority conversion failed");
}

Status VRRPData::setEffectivePriority(std::string_view text) {
  return SetPriority(EffectivePriority, text, "effective priority",
                     "Effective priority conversion failed");
}

Status VRRPData::setLastTransition(std::string_view text) {
  // keepalived writes the seconds, a blank and the same moment as a date in brackets.
  const std::string_view number = text.substr(0, text.find(' '));
  // For "1700000000.250000 (<date>)" the number is "1700000000.250000". Without a blank, find
  // gives npos and the whole text is parsed.
  Result<double> seconds = ParseSeconds(number);
  if (seconds && *seconds > kMaxTimestampSeconds) {
    // Replacing the parsed value with an error sends a too large time through the same logging and
    // wrapping below as text that does not parse.
    seconds = Errorf("parsing {:?}: value out of range", number);
  }
  if (!seconds) {
    logging::error("Last transition conversion failed",
                   {{"last_transition", std::string(text)}, {"error", seconds.error()}});
    return seconds.error().Wrap("invalid last transition value");
  }
  LastTransition = *seconds;
  return Ok();
}

namespace {

// The interface of a description's device: "vrrp.1" of "vrrp.1@eth0", empty for "...@NOWHERE".
// A base interface is named by the system, rarely with an "@", so the name ends at the last
// one.
std::string_view DeviceInterface(std::string_view device) {
  const std::size_t at = device.rfind('@');
  if (at == std::string_view::npos) return device;
  if (device.substr(at + 1) == "NOWHERE") return {};
  return device.substr(0, at);
}

// The words of a description after which keepalived writes a value.
bool TakesValue(std::string_view word) {
  return word == "brd" || word == "dev" || word == "scope" || word == "label" || word == "peer" ||
         word == "track_group" || word == "preferred_lft";
}

}  // namespace

std::optional<VIPAddress> ParseVIP(std::string_view vip) {
  std::string_view address;
  std::string_view third;
  std::string_view after_dev;
  bool dev_seen = false;
  // The last words after the address, the last one at the end: enough to see the installed
  // mark, the firewall marks after it and the word before it.
  std::array<std::string_view, 4> tail{};
  std::size_t count = 0;
  std::size_t i = 0;
  while (true) {
    while (i < vip.size() && IsSpace(vip[i])) ++i;
    if (i == vip.size()) break;
    const std::size_t begin = i;
    while (i < vip.size() && !IsSpace(vip[i])) ++i;
    const std::string_view word = vip.substr(begin, i - begin);
    ++count;
    if (count == 1) {
      address = word;
      continue;
    }
    std::shift_left(tail.begin(), tail.end(), 1);
    tail.back() = word;
    if (count == 3) third = word;
    // The first "dev" after the address names the device.
    if (dev_seen && after_dev.empty()) {
      after_dev = word;
    } else if (!dev_seen) {
      dev_seen = word == "dev";
    }
  }
  // keepalived writes "<address>[ brd <broadcast>] dev <device> scope ...", so the word after
  // "dev" is the device; without a "dev" the third word is. A "dev" with nothing after it
  // names no device, and the third word would be a wrong one (the broadcast address, or "dev"
  // itself): such a description is refused like one that is too short.
  if (dev_seen ? after_dev.empty() : count < 3) {
    logging::error("Invalid VIP format", {{"VIP", std::string(vip)}});
    return std::nullopt;
  }
  // Words counted back from the last one after the address.
  const std::size_t words = std::min(count - 1, tail.size());
  const auto back = [&](std::size_t k) { return tail[tail.size() - 1 - k]; };
  std::size_t k = 0;
  if (k < words && back(k) == "nftable_set") ++k;
  if (k < words && back(k) == "iptable_set") ++k;
  const bool installed =
      k < words && back(k) == "set" && !(k + 1 < words && TakesValue(back(k + 1)));
  return VIPAddress{std::string(address), std::string(DeviceInterface(dev_seen ? after_dev : third)),
                    installed};
}

}  // namespace zorvane::dumps
