#include "dumps/vrrp.h"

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
      return {};
  }
}

void VRRPData::addVIP(std::string_view vip) {
  vip = Trim(vip);
  if (!vip.empty()) VIPs.emplace_back(vip);
}

void VRRPData::addExcludedVIP(std::string_view vip) {
  vip = Trim(vip);
  if (!vip.empty()) ExcludedVIPs.emplace_back(vip);
}

Status VRRPData::setState(std::string_view word) {
  std::optional<std::int64_t> number = StateNumber(word);
  if (!number) {
    logging::error("VRRP state validation failed");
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

}  // namespace zorvane::dumps
