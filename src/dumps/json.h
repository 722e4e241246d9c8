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
  // for a field a release may not write). Integer fields take numbers without fraction or
  // exponent within the 64-bit signed range; "last_transition" takes a number of seconds from
  // 0 to 1e11, with or without a fraction. Empty or malformed input, or a value of the wrong
  // type, fails the whole parse.
  Result<std::vector<VRRP>> Parse(std::string_view text) const;
  Result<std::vector<VRRP>> Parse(std::istream& in) const;
};

}  // namespace zorvane::dumps
