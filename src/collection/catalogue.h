// The metric families the keepalived collector can expose: full name, type, help text and
// label names. Built once with the collector and only read afterwards. The first 21 are the
// original ones; those after them were added without changing the first.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "exposition/metrics.h"

namespace zorvane::collection {

// Every full name is this prefix followed by the short name the collection cycle uses.
inline constexpr std::string_view kMetricPrefix = "keepalived_";

struct MetricInfo {
  std::string_view name;  // full name
  exposition::MetricType type;  // fixed by the collection cycle when it makes a sample
  std::string_view help;
  std::vector<std::string> labels;
};

// The families in the order the catalogue creates them.
const std::vector<MetricInfo>& MetricCatalogue();

// Looks a name up without making a string of it.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

// Full name to description, for every family of the catalogue.
using MetricDescs =
    std::unordered_map<std::string, exposition::DescPtr, NameHash, std::equal_to<>>;
MetricDescs BuildMetricDescs();

}  // namespace zorvane::collection
