#include "dumps/lines.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dumps/data.h"
#include "dumps/scripts.h"
#include "dumps/stats.h"

namespace zorvane::dumps {
namespace {

// An anonymous file holding `content`, opened afresh (through its link under /proc) as a
// checked file read from its start.
CheckedFile FileWith(const std::string& content) {
  const int fd = memfd_create("lines", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  // Entries under /proc/self/fd are symbolic links, so the rules have to let Open follow one.
  const FileRules rules{.max_bytes = kMaxDumpBytes, .follow_link = true, .owner = std::nullopt};
  // The path names fd itself, so fd may be closed only once Open has followed it.
  Result<CheckedFile> file = CheckedFile::Open("/proc/self/fd/" + std::to_string(fd), rules);
  ::close(fd);
  // Throws because gtest's fatal assertions work only in functions that return void, and there is
  // no file to return here.
  if (!file.ok()) throw std::runtime_error(file.error().message());
  return std::move(*file);
}

// Copies each line into a string of its own, since the next call of Next() may overwrite the
// buffer the view points into.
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
  std::string error = "";  // of a line that is too long
};

std::vector<Case> Cases() {
  const std::string longest(kMaxLineLength, 'x');
  const std::string too_long(kMaxLineLength + 1, 'x');
  const std::string far_too_long(3 * kMaxLineLength, 'x');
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
      // keepalived writes no such line: the input ends there, with an error that counts lines
      // from 1.
      {"too long line ends the input", "a\n" + too_long + "\nb\n", {"a"},
       "line 2 is longer than 65535 bytes"},
      {"too long with a carriage return", "a\n\n" + too_long + "\r\nb\n", {"a", ""},
       "line 3 is longer than 65535 bytes"},
      {"far too long, never ended", far_too_long, {}, "line 1 is longer than 65535 bytes"},
      {"too long last line", "a\n" + too_long, {"a"}, "line 2 is longer than 65535 bytes"},
  };
}

TEST(LineReaderTest, SplitsTextAndFileAlike) {
  for (const Case& c : Cases()) {
    CheckedFile file = FileWith(c.input);
    LineReader from_text(c.input);
    LineReader from_file(file);
    for (LineReader* reader : {&from_text, &from_file}) {
      const char* mode = reader == &from_text ? " (text)" : " (file)";
      EXPECT_EQ(ReadAll(*reader), c.lines) << c.name << mode;
      EXPECT_EQ(reader->error() ? reader->error()->message() : "", c.error) << c.name << mode;
      EXPECT_EQ(reader->line_too_long(), !c.error.empty()) << c.name << mode;
      std::string_view line;
      EXPECT_FALSE(reader->Next(line)) << c.name << mode << ": nothing after the end";
    }
  }
}

// Each reader of a dump fails at a line that is too long, from text and from a file alike,
// whatever it read before: a dump cut there would otherwise pass for a whole one.
TEST(LineReaderTest, EveryDumpReaderFailsAtALineThatIsTooLong) {
  const std::string too_long(kMaxLineLength + 1, ' ');
  const std::string data = " VRRP Instance = VI_1\n   State = MASTER\n   Virtual Router ID = 1\n" +
                           too_long + "\n VRRP Instance = VI_2\n";
  const std::string stats = "VRRP Instance: VI_1\n  Became master: 1\n" + too_long + "\n";
  const std::string scripts = " VRRP Script = chk\n   Status = GOOD\n" + too_long;
  const auto error = [](const auto& result) {
    return result.ok() ? std::string("no error") : result.error().message();
  };
  for (bool from_file : {false, true}) {
    SCOPED_TRACE(from_file ? "file" : "text");
    const auto parse = [&](const std::string& text, auto parser) {
      if (!from_file) return parser(text);
      CheckedFile file = FileWith(text);
      LineReader lines(file);
      return parser(lines);
    };
    EXPECT_EQ(error(parse(data, [](auto&& in) { return ParseVRRPData(in); })),
              "line 4 is longer than 65535 bytes");
    EXPECT_EQ(error(parse(stats, [](auto&& in) { return ParseStats(in); })),
              "line 3 is longer than 65535 bytes");
    EXPECT_EQ(error(parse(scripts, [](auto&& in) { return TextParser{}.ParseVRRPScript(in); })),
              "line 3 is longer than 65535 bytes");
  }
}

TEST(LineReaderTest, FileLinesAcrossReadBoundaries) {
  // Lines of many lengths, so that line ends fall on and around every 4,096-byte boundary.
  std::string input;
  std::vector<std::string> want;
  for (std::size_t n = 0; n < 300; ++n) {
    // The length climbs in steps of 37 from 0 to 8,991 at n = 243, then wraps to 28 at n = 244.
    // The longest lines therefore need several reads before their line feed turns up. Every third
    // line ends in a carriage return and line feed, which must not show in the wanted text.
    want.push_back(std::string(n * 37 % 9000, static_cast<char>('a' + n % 26)));
    input += want.back() + (n % 3 == 0 ? "\r\n" : "\n");
  }
  CheckedFile file = FileWith(input);
  LineReader from_file(file);
  EXPECT_EQ(ReadAll(from_file), want);
}

TEST(LineReaderTest, SawTextOnlyAfterALineWithMoreThanWhiteSpace) {
  const struct {
    std::string input;
    bool saw_text;
  } cases[] = {{"", false}, {" \n\t\r\n\n", false}, {"\n\n x\n", true}, {"x", true}};
  for (const auto& c : cases) {
    LineReader reader(c.input);
    // saw_text() speaks only of lines already handed out, so the reader is drained first and the
    // lines themselves are ignored.
    ReadAll(reader);
    EXPECT_EQ(reader.saw_text(), c.saw_text) << c.input;
  }
}

TEST(LineReaderTest, FileReadErrorEndsInputAndIsKept) {
  // A regular file of the kernel's whose reads fail: nothing is mapped at address 0.
  Result<CheckedFile> file = CheckedFile::Open("/proc/self/mem", KernelFileRules());
  ASSERT_TRUE(file.ok()) << file.error().message();
  LineReader reader(*file);
  EXPECT_TRUE(ReadAll(reader).empty());
  // The failed read counts as zero bytes in Fill(), which ends the input without a line, just as
  // an empty file would. Only error() tells the two apart.
  ASSERT_TRUE(reader.error());
  EXPECT_EQ(reader.error()->message(), "read /proc/self/mem: Input/output error");
}

TEST(LineReaderTest, CheckedFileEndsAtItsCapWithTheReason) {
  char dir[] = "/tmp/zorvane-lines-XXXXXX";
  // mkdtemp writes the final name over the X's, which is why dir is a writable array and not a
  // pointer to a literal.
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/dump";
  const auto append = [&](const std::string& text) {
    // O_APPEND puts the text of a later call behind what is there, so the file can grow while
    // another descriptor has it open.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  };
  // Two lines of 5,001 bytes each with their line feeds: 10,002 in all, below the cap of 20,000
  // set next.
  append(std::string(5000, 'x') + "\n" + std::string(5000, 'y') + "\n");
  FileRules rules = DumpFileRules();
  rules.max_bytes = 20000;
  {
    Result<CheckedFile> file = CheckedFile::Open(path, rules);
    ASSERT_TRUE(file.ok()) << file.error().message();
    LineReader reader(*file);
    EXPECT_EQ(ReadAll(reader).size(), 2u);
    EXPECT_FALSE(reader.error());
  }
  // A dump that grows past the cap after it was opened below it: the lines before the cap,
  // then the reason, and no more than the cap read.
  Result<CheckedFile> file = CheckedFile::Open(path, rules);
  ASSERT_TRUE(file.ok()) << file.error().message();
  // Brings the file to 40,002 bytes. The z's have no line feed, so at a normal end they would be
  // handed out as the last line; with error_ set, NextFromFile() holds them back.
  append(std::string(30000, 'z'));
  LineReader reader(*file);
  const std::vector<std::string> got = ReadAll(reader);
  ASSERT_EQ(got.size(), 2u) << "only the whole lines before the cap, not the one it cut";
  EXPECT_EQ(got[1], std::string(5000, 'y'));
  ASSERT_TRUE(reader.error());
  EXPECT_EQ(reader.error()->message(), path + " is larger than 20000 bytes");
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace zorvane::dumps
