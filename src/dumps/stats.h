// The stats dump (keepalived.stats): one VRRPStats per VRRP instance.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "dumps/lines.h"
#include "dumps/vrrp.h"

namespace zorvane::dumps {

// Instance name to counters. A later header of the same name replaces the record.
using VRRPStatsMap = std::map<std::string, VRRPStats, std::less<>>;

// Reads a stats dump. Fails only on a counter value that is not a decimal integer (the
// conversion error, logged as "Unknown metric value from keepalived.stats"); other lines that
// do not fit are skipped. Counters before the first instance header are dropped, and so are
// those after a header that names no instance.
Result<VRRPStatsMap> ParseStats(std::string_view text);
Result<VRRPStatsMap> ParseStats(LineReader& lines);

}  // namespace zorvane::dumps
