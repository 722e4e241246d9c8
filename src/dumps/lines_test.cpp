#include "dumps/lines.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace zorvane::dumps {
namespace {

std::vector<std::string> ReadAll(LineReader& reader) {
  std::vector<std::string> lines;
  std::string_view line;
  while (reader.Next(line)) lines.emplace_back(line);
  return lines;
}

struct Case {
  std::string name;
  std::string input;
  std::vector<std::string> lines;
};

std::vector<Case> Cases() {
  const std::string longest(kMaxLineLength, 'x');
  const std::string too_long(kMaxLineLength + 1, 'x');
  return {
      {"empty", "", {}},
      {"one line without end", "a", {"a"}},
      {"one line with end", "a\n", {"a"}},
      {"empty lines kept", "\n\na\n", {"", "", "a"}},
      {"carriage return before line feed dropped", "a\r\nb\r\n", {"a", "b"}},
      {"carriage return at the very end dropped", "a\nb\r", {"a", "b"}},
      {"lone carriage return inside kept", "a\rb\n", {"a\rb"}},
      {"only one carriage return dropped", "a\r\r\n", {"a\r"}},
      {"longest line", longest + "\nb", {longest, "b"}},
      {"longest line with carriage return", longest + "\r\nb", {longest, "b"}},
      {"longest last line", "a\n" + longest, {"a", longest}},
      {"too long line ends the input", "a\n" + too_long + "\nb\n", {"a"}},
      {"too long last line", "a\n" + too_long, {"a"}},
  };
}

TEST(LineReaderTest, SplitsTextAndStreamAlike) {
  for (const Case& c : Cases()) {
    LineReader from_text(c.input);
    EXPECT_EQ(ReadAll(from_text), c.lines) << c.name << " (text)";
    std::istringstream in(c.input);
    LineReader from_stream(in);
    EXPECT_EQ(ReadAll(from_stream), c.lines) << c.name << " (stream)";
  }
}

TEST(LineReaderTest, StreamLinesAcrossReadBoundaries) {
  // Lines of many lengths, so that line ends fall on and around every 4,096-byte boundary.
  std::string input;
  std::vector<std::string> want;
  for (std::size_t n = 0; n < 300; ++n) {
    want.push_back(std::string(n * 37 % 9000, static_cast<char>('a' + n % 26)));
    input += want.back() + (n % 3 == 0 ? "\r\n" : "\n");
  }
  std::istringstream in(input);
  LineReader reader(in);
  EXPECT_EQ(ReadAll(reader), want);
}

TEST(LineReaderTest, StreamReadErrorEndsInput) {
  std::istringstream in("a\nb\n");
  in.setstate(std::ios::badbit);
  LineReader reader(in);
  EXPECT_TRUE(ReadAll(reader).empty());
}

}  // namespace
}  // namespace zorvane::dumps
