// The JSON dump (keepalived.json): an array of {"data": {...}, "stats": {...}} objects.
#pragma once

#include <istream>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dumps/vrrp.h"

namespace zorvane::dumps {

class JSONParser {
 public:
  // Reads the first JSON value of the input; anything after it is not read. The value must be
  // an array of objects (or null: no records). Keys are matched without regard to letter
  // case, unknown keys are skipped at every level, a null leaves its field at zero (or empty,
  // for a field the dump may lack, VRRPData). Integer fields take numbers without fraction or
  // exponent within the 64-bit signed range; "last_transition" takes a number of seconds from
  // 0 to 1e11, with or without a fraction. Empty or malformed input, a value of the wrong type,
  // a "state" or "wantstate" outside 0 to 3, or a negative counter or "garp_delay" fails the
  // whole parse, with an error that names the instance and the key. Of two elements with one
  // "iname" the first is kept, and a warning names it once.
  Result<std::vector<VRRP>> Parse(std::string_view text) const;
  Result<std::vector<VRRP>> Parse(std::istream& in) const;
};

}  // namespace zorvane::dumps
