// Version numbers such as "2.2.7", "v1.4", "2.3.0-rc1" or "1.2.3+build.5", and their order.
//
// Form: one or more decimal numbers separated by dots, optionally preceded by "v", optionally
// followed by a pre-release part (begun by "-", or directly by a letter) and then by build
// metadata begun by "+". Numbers compare from the left with a missing number counting as 0
// (2.2 == 2.2.0); among equal numbers a pre-release is lower than the release; build metadata
// plays no part.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zorvane {

class Version {
 public:
  // Fails unless the whole text has the form above.
  static Result<Version> Parse(std::string_view text);

  const std::vector<std::uint64_t>& segments() const { return segments_; }
  const std::string& prerelease() const { return prerelease_; }
  const std::string& metadata() const { return metadata_; }

  // Numbers joined by dots, then "-pre-release" and "+metadata" when present.
  std::string String() const;

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }

 private:
  std::vector<std::uint64_t> segments_;
  std::string prerelease_;
  std::string metadata_;
};

}  // namespace zorvane
