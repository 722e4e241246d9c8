/*
 * Puts yaml-cpp behind functions that return its exceptions as Error values and that keep quoted
 * text apart from plain scalars.
 */
#include "base/yaml.h"

#include <exception>

#include <fmt/format.h>

namespace zorvane::yaml {

Result<YAML::Node> Parse(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

// yaml-cpp tags a quoted scalar "!" and a plain one "?", so the tag still tells "8" from 8 after
// parsing.
bool IsText(const YAML::Node& node) {
  return node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str";
}

std::optional<bool> Boolean(const YAML::Node& node) {
  // yaml-cpp's own conversion knows the same words, but takes them quoted too.
  bool value = false;
  if (!node.IsScalar() || IsText(node) || !YAML::convert<bool>::decode(node, value)) {
    return std::nullopt;
  }
  return value;
}

std::string Kind(const YAML::Node& node) {
  if (node.IsSequence()) return "a sequence";
  if (node.IsMap()) return "a mapping";
  return "a scalar";
}

Error KeyProblem(const YAML::Node& node, std::string_view key, std::string_view what) {
  // yaml-cpp counts lines from 0, the message from 1.
  return Errorf("line {}: {} for key {:?}", node.Mark().line + 1, what, key);
}

}  // namespace zorvane::yaml
