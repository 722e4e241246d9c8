/*
 * Checks version parsing, the canonical text, the error messages and the ordering. V parses the
 * texts that must be valid, while the rejection and error tests call Version::Parse directly to
 * look at the failure.
 */
#include "base/version.h"

#include <gtest/gtest.h>

namespace zorvane {
namespace {

Version V(std::string_view text) {
  Result<Version> v = Version::Parse(text);
  EXPECT_TRUE(v.ok()) << text << ": " << (v.ok() ? "" : v.error().message());
  // The check above does not end the test, so a failed parse yields an empty Version instead of
  // reading a value that is not there.
  return v.ok() ? *v : Version();
}

TEST(Version, ParsesTheAcceptedForms) {
  struct Case {
    std::string_view text;
    std::string canonical;
  };
  // The list type is spelled out because nested braces alone give the loop no type to deduce.
  for (const auto& [text, canonical] : std::initializer_list<Case>{
           {"2.2.7", "2.2.7"},
           {"v1.4", "1.4"},
           {"1", "1"},
           {"1.3.8-rc1", "1.3.8-rc1"},
           {"2.0beta", "2.0-beta"},
           {"2.0.0-alpha.1+build.5", "2.0.0-alpha.1+build.5"},
           {"1.2.3+meta", "1.2.3+meta"},
           {"007.01", "7.1"},
       }) {
    EXPECT_EQ(V(text).String(), canonical) << text;
  }
}

TEST(Version, RejectsEverythingElse) {
  for (std::string_view text : {"", "v", ".2.8", "2..2", "2.2.", "2.2.7 ", " 2.2.7", "x1.2",
                                "1.2-", "1.2+", "1.2-rc..1", "1.2+a+b", "1.2_3", "V1.2",
                                "1.2.3-rc1(x)", "99999999999999999999999"}) {
    EXPECT_FALSE(Version::Parse(text).ok()) << text;
  }
}

// A version is read from a command's output: the error quotes an excerpt of a long text.
TEST(Version, ErrorsQuoteAnExcerptOfALongText) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"1.2_" + std::string(3000, 'x'),
       "malformed version: \"1.2_" + std::string(1020, 'x') + "... (1980 more bytes)\""},
      {std::string(3000, '9'),
       "version number out of range: \"" + std::string(1024, '9') + "... (1976 more bytes)\""},
  };
  // The cut falls at 1024 bytes: "1.2_" and 1020 of the 3000 x's are kept, leaving 1980. The nines
  // overflow at the twentieth digit, yet the error quotes from the start of the text.
  for (const auto& c : cases) {
    Result<Version> v = Version::Parse(c.text);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), c.error);
  }
}

TEST(Version, Order) {
  EXPECT_EQ(V("2.2"), V("2.2.0"));
  EXPECT_EQ(V("1.4.0+abc"), V("1.4"));
  EXPECT_LT(V("1.3.7"), V("1.3.8"));
  EXPECT_LT(V("1.3.9"), V("1.4.0"));
  EXPECT_LT(V("1.4.0-rc1"), V("1.4.0"));
  // The numbers decide before the pre-release part is looked at.
  EXPECT_GT(V("1.4.0-rc1"), V("1.3.99"));
  EXPECT_LT(V("1.10"), V("1.10.1"));
  EXPECT_GT(V("1.10"), V("1.9.9"));
  EXPECT_LT(V("1.0-alpha"), V("1.0-beta"));
  // Compared as text, "10" would come before "2"; numeric identifiers go by value.
  EXPECT_LT(V("1.0-rc.2"), V("1.0-rc.10"));
  EXPECT_LT(V("1.0-rc"), V("1.0-rc.1"));
}

}  // namespace
}  // namespace zorvane
