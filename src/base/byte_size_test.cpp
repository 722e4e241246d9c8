/*
 * Runs ParseByteSize over tables of texts, comparing exact byte counts for accepted forms and
 * exact messages for unknown units and sizes that are too large. Malformed numbers are only
 * required to fail, whatever the message.
 */
#include "base/byte_size.h"

#include <gtest/gtest.h>

namespace zorvane {
namespace {

TEST(ByteSize, AcceptedForms) {
  const struct {
    const char* text;
    std::uint64_t bytes;
  } cases[] = {
      {"10MB", 10'000'000},
      {"10MiB", 10'485'760},
      {"1.5k", 1'500},
      {"1,024", 1'024},
      {"10 MB", 10'000'000},
      {"10mb ", 10'000'000},
      {"42", 42},
      {"42b", 42},
      {"42B", 42},
      {"0", 0},
      {".5kb", 500},
      {"1.", 1},
      {"1.9", 1},  // cut to whole bytes
      {"2k", 2'000},
      {"2kb", 2'000},
      {"2m", 2'000'000},
      {"2g", 2'000'000'000},
      {"2gb", 2'000'000'000},
      {"2t", 2'000'000'000'000},
      {"2tb", 2'000'000'000'000},
      {"2p", 2'000'000'000'000'000},
      {"2pb", 2'000'000'000'000'000},
      {"2e", 2'000'000'000'000'000'000},
      {"2eb", 2'000'000'000'000'000'000},
      {"2ki", 2'048},
      {"2KiB", 2'048},
      {"2mi", 2ULL << 20},
      {"2gi", 2ULL << 30},
      {"2gib", 2ULL << 30},
      {"2ti", 2ULL << 40},
      {"2tib", 2ULL << 40},
      {"2pi", 2ULL << 50},
      {"2pib", 2ULL << 50},
      {"2ei", 2ULL << 60},
      {"2eib", 2ULL << 60},
      {"15ei", 15ULL << 60},
  };
  for (const auto& c : cases) {
    auto got = ParseByteSize(c.text);
    // Stops the test before a failed result is dereferenced below.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.bytes) << c.text;
  }
}

TEST(ByteSize, Errors) {
  // Unknown units are reported in lower case, whereas "too large" quotes the text as given.
  // 18446744073709551616 is exactly 2^64, the smallest refused size.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"10XB", "unhandled size name: xb"},
      {"10 kilo", "unhandled size name: kilo"},
      {"16ei", "too large: 16ei"},
      {"18446744073709551616", "too large: 18446744073709551616"},
      {"100000000000000000000eb", "too large: 100000000000000000000eb"},
  };
  for (const auto& c : cases) {
    auto got = ParseByteSize(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message(), c.message);
  }
  // No number at all, or one that does not read as a decimal.
  for (const char* text : {"", " 10MB", "MB", "ten", ".", "1.2.3", ",", "-1"}) {
    EXPECT_FALSE(ParseByteSize(text).ok()) << text;
  }
}

}  // namespace
}  // namespace zorvane
