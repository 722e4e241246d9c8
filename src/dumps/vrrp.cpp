/*
 * Maps state words to numbers and back, and converts the text values of a keepalived data dump
 * into the fields of a VRRPData. Each converter parses first and assigns last, so a value that
 * does not convert is logged and returned as an error while the field keeps what it held before.
 * The numeric converters wrap the parser's error in a phrase that names the field.
 */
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
      // An empty view marks an unknown number, so callers must test for it before they use the
      // word.
      return {};
  }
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

}  // namespace zorvane::dumps
