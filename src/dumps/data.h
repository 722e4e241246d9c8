// The data dump (keepalived.data): one VRRPData per VRRP instance, and ParseVIP, which splits
// one virtual IP description.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "dumps/lines.h"
#include "dumps/vrrp.h"

namespace zorvane::dumps {

// Instance name to record. A later header of the same name replaces the record.
using VRRPDataMap = std::map<std::string, VRRPData, std::less<>>;

// Reads the VRRP instance sections of a data dump. Fails only when a State, Wantstate,
// Virtual Router ID or Gratuitous ARP delay value does not convert (the converter's error);
// everything else that does not fit is skipped.
Result<VRRPDataMap> ParseVRRPData(std::string_view text);
Result<VRRPDataMap> ParseVRRPData(LineReader& lines);

// Whether the entries of `key` follow on continuation lines ("Virtual IP" only). Logs
// "Unsupported array key" at debug level for every other key.
bool isKeyArray(std::string_view key);

// The parts of a virtual IP description such as "10.0.0.2/24 brd 10.0.0.255 dev eth0 scope
// global set".
struct VIPAddress {
  std::string Address;  // the first word
  std::string Intf;     // the word after the first "dev" that follows the address, else the third
  // Whether the last word is "set": keepalived adds it when the address is installed on this
  // node.
  bool Installed = false;
};

// Splits a description at runs of white space. Logs "Invalid VIP format" (field "VIP") and
// returns nothing when it names no interface: fewer than three words and no "dev", or a "dev"
// with no word after it.
std::optional<VIPAddress> ParseVIP(std::string_view vip);

}  // namespace zorvane::dumps
