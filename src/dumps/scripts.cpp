#include "dumps/scripts.h"

#include <optional>

#include "dumps/lines.h"
#include "dumps/text.h"

namespace zorvane::dumps {
namespace {

constexpr std::string_view kScriptHeader = "VRRP Script = ";
constexpr std::string_view kSectionBanner = "------<";

std::vector<VRRPScript> Parse(LineReader& lines) {
  std::vector<VRRPScript> result;
  std::optional<VRRPScript> current;
  std::string_view line;
  while (lines.Next(line)) {
    line = Trim(line);
    if (line.starts_with(kScriptHeader)) {
      if (current) result.push_back(std::move(*current));
      current.emplace();
      current->Name = line.substr(kScriptHeader.size());
      continue;
    }
    if (!current) continue;
    if (line.starts_with(kSectionBanner)) {
      result.push_back(std::move(*current));
      current.reset();
      continue;
    }
    KeyValue kv = TextParser::parseKeyValue(line);
    if (kv.key == "State") {
      current->State = kv.value;
    } else if (kv.key == "Status") {
      current->Status = kv.value;
    }
  }
  if (current) result.push_back(std::move(*current));
  return result;
}

}  // namespace

std::vector<VRRPScript> TextParser::ParseVRRPScript(std::string_view text) const {
  LineReader lines(text);
  return Parse(lines);
}

std::vector<VRRPScript> TextParser::ParseVRRPScript(LineReader& lines) const {
  return Parse(lines);
}

KeyValue TextParser::parseKeyValue(std::string_view line) {
  std::size_t at = line.find(':');
  if (at == std::string_view::npos) at = line.find('=');
  if (at == std::string_view::npos) return {};
  return {Trim(line.substr(0, at)), Trim(line.substr(at + 1))};
}

}  // namespace zorvane::dumps
