// The stats dump (keepalived.stats): one VRRPStats per VRRP instance.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "dumps/lines.h"
#include "dumps/vrrp.h"

namespace zorvane::dumps {

// Instance name to counters. An instance whose section holds no counter of the table has no
// record: keepalived writes every counter, so the dump is cut or forged there.
using VRRPStatsMap = std::map<std::string, std::optional<VRRPStats>, std::less<>>;

// Reads a stats dump. Fails on a counter value that is not a decimal integer (the conversion
// error, logged as "Unknown metric value from keepalived.stats"), on a negative value of a
// counter of the table (logged as "Negative counter in keepalived.stats"), and when the input
// ends at a line that is too long (the reader's error); other lines that do not fit are
// skipped. Counters before the first instance header are dropped, and so are those after a
// header that names no instance (which then has no record). Of two headers of one name the
// first counts, and a warning names it once.
Result<VRRPStatsMap> ParseStats(std::string_view text);
Result<VRRPStatsMap> ParseStats(LineReader& lines);

}  // namespace zorvane::dumps
