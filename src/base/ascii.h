// ASCII text helpers shared by the parsers: protocol and format words compare without regard
// to case in the ASCII letters only, whatever the locale.
#pragma once

#include <cstddef>
#include <string_view>

namespace zorvane {

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether a and b are the same text when ASCII letters are taken without case.
constexpr bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace zorvane
