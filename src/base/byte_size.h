// Human-readable byte sizes such as "10MB", "1.5k", "10 MiB" or "1,024".
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace zorvane {

// Reads a size: a number made of digits, "." and "," (commas are dropped), then an optional unit
// after optional blanks, in any letter case: b, k/kb, m/mb, g/gb, t/tb, p/pb, e/eb (powers of
// 1000) or ki/kib, mi/mib, gi/gib, ti/tib, pi/pib, ei/eib (powers of 1024). The product is cut to
// whole bytes. Errors: a missing or malformed number, "unhandled size name: <unit>" and
// "too large: <text>" for 2^64 bytes or more.
Result<std::uint64_t> ParseByteSize(std::string_view text);

}  // namespace zorvane
