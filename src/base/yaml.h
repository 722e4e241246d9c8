// What both settings readers (the exporter's own files and the keepalived settings) need of
// yaml-cpp: parsing without exceptions, telling quoted text from plain scalars, booleans as
// YAML 1.1 writes them, and the "line N: ... for key K" form of their errors.
#pragma once

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zorvane::yaml {

// The document of `text`; a syntax error gives yaml-cpp's message ("yaml-cpp: error at line 2,
// column 3: ...").
Result<YAML::Node> Parse(std::string_view text);

// Quoted ("true", 'true') or tagged as text (!!str true): never a number or a boolean.
bool IsText(const YAML::Node& node);

// The value of a plain scalar that YAML 1.1 reads as a boolean: y, yes, true and on for true,
// n, no, false and off for false, each in lower case, upper case or with a capital first
// letter. Nothing for anything else, quoted text included.
std::optional<bool> Boolean(const YAML::Node& node);

// "a sequence", "a mapping" or "a scalar".
std::string Kind(const YAML::Node& node);

// "line 3: WHAT for key "KEY"", the line being that of `node`.
Error KeyProblem(const YAML::Node& node, std::string_view key, std::string_view what);

}  // namespace zorvane::yaml
