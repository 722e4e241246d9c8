// The data dump (keepalived.data): one VRRPData per VRRP instance.
#pragma once

#include <map>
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

}  // namespace zorvane::dumps
