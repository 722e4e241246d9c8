#include "dumps/scripts.h"

#include <optional>

#include "dumps/lines.h"
#include "dumps/text.h"

namespace zorvane::dumps {
namespace {

constexpr std::string_view kScriptHeader = "VRRP Script = ";
constexpr std::string_view kSectionBanner = "------<";

std::size_t Indent(std::string_view line) {
  const std::size_t at = line.find_first_not_of(" \t");
  return at == std::string_view::npos ? line.size() : at;
}

Result<std::vector<VRRPScript>> Parse(LineReader& lines) {
  std::vector<VRRPScript> result;
  std::optional<VRRPScript> current;
  // How far the current script's own keys are indented. Deeper lines are members of its
  // lists ("Tracking instances :" names the instances, whose names may hold ": " or " = "
  // themselves): never keys of the script.
  constexpr std::size_t kUnknown = std::string_view::npos;
  std::size_t key_indent = kUnknown;
  std::string_view line;
  while (lines.Next(line)) {
    const std::string_view raw = line;
    line = Trim(line);
    if (line.starts_with(kScriptHeader)) {
      if (current) result.push_back(std::move(*current));
      current.emplace();
      current->Name = line.substr(kScriptHeader.size());
      key_indent = kUnknown;
      continue;
    }
    if (!current) continue;
    if (line.starts_with(kSectionBanner)) {
      result.push_back(std::move(*current));
      current.reset();
      continue;
    }
    if (line.empty()) continue;
    // The data dump is mostly instances: the indentation is looked at only within a script.
    const std::size_t indent = Indent(raw);
    if (key_indent == kUnknown) key_indent = indent;
    if (indent > key_indent) continue;
    KeyValue kv = TextParser::parseKeyValue(line);
    if (kv.key == "State") {
      current->State = kv.value;
    } else if (kv.key == "Status") {
      current->Status = kv.value;
    }
  }
  if (lines.error()) return *lines.error();
  if (current) result.push_back(std::move(*current));
  return result;
}

}  // namespace

Result<std::vector<VRRPScript>> TextParser::ParseVRRPScript(std::string_view text) const {
  LineReader lines(text);
  return Parse(lines);
}

Result<std::vector<VRRPScript>> TextParser::ParseVRRPScript(LineReader& lines) const {
  return Parse(lines);
}

KeyValue TextParser::parseKeyValue(std::string_view line) {
  std::size_t at = line.find(':');
  if (at == std::string_view::npos) at = line.find('=');
  if (at == std::string_view::npos) return {};
  return {Trim(line.substr(0, at)), Trim(line.substr(at + 1))};
}

}  // namespace zorvane::dumps
