#include "base/excerpt.h"

#include <gtest/gtest.h>

namespace zorvane {
namespace {

TEST(QuotedExcerpt, KeepsOneKiBAndCountsWhatItLeavesOut) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"short", "short"},
      {std::string(1024, 'a'), std::string(1024, 'a')},
      {std::string(1025, 'a'), std::string(1024, 'a') + "... (1 more bytes)"},
      // A character across the cut is left out whole.
      {std::string(1023, 'a') + euro + "z", std::string(1023, 'a') + "... (4 more bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuotedExcerpt(c.text), c.want) << c.text.size();
}

}  // namespace
}  // namespace zorvane
