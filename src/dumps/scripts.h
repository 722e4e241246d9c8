// The tracker script sections of the data dump (keepalived.data): one VRRPScript per
// "VRRP Script = <name>" header, with the words of its "Status" and "State" lines.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "dumps/lines.h"
#include "dumps/vrrp.h"

namespace zorvane::dumps {

struct KeyValue {
  std::string_view key;
  std::string_view value;
};

class TextParser {
 public:
  // The scripts in the order of their headers; none gives an empty list, and two headers of
  // one name give two records. A script's section ends at the next script header or dump
  // section banner ("------< ... >------"), so the "State" lines of later sections do not
  // reach it. Fails only when the input ends at a line that is too long (the reader's error):
  // what does not fit is skipped.
  Result<std::vector<VRRPScript>> ParseVRRPScript(std::string_view text) const;
  Result<std::vector<VRRPScript>> ParseVRRPScript(LineReader& lines) const;

  // Splits at the first ":" when the line has one, else at the first "="; both pieces
  // trimmed. Both are empty when the line has neither separator.
  static KeyValue parseKeyValue(std::string_view line);
};

}  // namespace zorvane::dumps
