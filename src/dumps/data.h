// The data dump (keepalived.data): one VRRPData per VRRP instance.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "dumps/lines.h"
#include "dumps/vrrp.h"

namespace zorvane::dumps {

// Instance name to record.
using VRRPDataMap = std::map<std::string, VRRPData, std::less<>>;

// Reads the VRRP instance sections of a data dump. Fails when a value does not convert (the
// converter's error), when a gratuitous ARP delay is negative, and when the input ends at a line
// that is too long (the reader's error); everything else that does not fit is skipped. Of two
// headers of one name the first counts: its lines fill the record, and a warning names it once.
// An instance without a "State" or a "Virtual Router ID" line has a record without them.
Result<VRRPDataMap> ParseVRRPData(std::string_view text);
Result<VRRPDataMap> ParseVRRPData(LineReader& lines);

// Whether the entries of `key` follow on continuation lines ("Virtual IP" only). Logs
// "Unsupported array key" at debug level for every other key.
bool isKeyArray(std::string_view key);

}  // namespace zorvane::dumps
