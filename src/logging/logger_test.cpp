#include "logging/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "support/test_writers.h"

namespace zorvane::logging {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// 2024-05-01 02:20:30.5 UTC, which is 10:20:30.5 in the zone of the tests (eight hours east).
const auto kNoon = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 2h + 20min + 30s + 500ms;

// Every test gets a new fixture, so the stage, level and texts of one test do not reach the next.
// The time zone belongs to the process and is therefore set again in SetUp.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A POSIX TZ value counts hours west of UTC as positive, so -8 is eight hours east. The tzset
    // call makes the C library take up the new value.
    setenv("TZ", "<+08>-8", 1);
    tzset();
  }

  // A logger in the configured stage, writing to `file` as its rotator.
  StringWriter* Configure(std::string_view level) {
    auto rotator = std::make_unique<StringWriter>();
    // The pointer is taken before the move, which leaves `rotator` empty. The logger owns the
    // writer from then on, so the pointer is good only while the logger keeps it.
    StringWriter* raw = rotator.get();
    logger.Init(std::move(rotator), level);
    return raw;
  }

  // The writers are declared before the logger that is built on them: members are initialised in
  // this order and destroyed in reverse.
  StringWriter out;
  StringWriter err;
  Logger logger{out, err, [] { return std::chrono::system_clock::time_point(kNoon); }};
};

TEST_F(LoggerTest, FileLineLayout) {
  StringWriter* file = Configure("debug");
  const auto when = std::chrono::system_clock::time_point(kNoon);
  const struct {
    Level level;
    std::string message;
    Fields fields;
    const char* src;
    std::string want;
  } cases[] = {
      {Level::kInfo, "Shutting down server...", {}, "/src/process/server.cpp",
       "[INFO] 2024-05-01T10:20:30.5+08:00  [/src/process/server.cpp:42]:  Shutting down server...\n"},
      {Level::kError,
       "Failed to read",
       {{"fileName", "/etc/x"}, {"error", Error("open /etc/x: \"no\" such file")}},
       "/a.cpp",
       "[ERROR] 2024-05-01T10:20:30.5+08:00  [/a.cpp:42]: fileName=/etc/x "
       "error=\"open /etc/x: \\\"no\\\" such file\"  Failed to read\n"},
      {Level::kWarning,
       "kinds",
       {{"n", -7}, {"ok", false}, {"at", when}, {"u", 7u}, {"d", 1.5}, {"o", Opaque{"x"}}},
       "/b.cpp",
       "[WARNING] 2024-05-01T10:20:30.5+08:00  [/b.cpp:42]: n=-7 ok=false "
       "at=\"2024-05-01 10:20:30.5 +0800 +08\"  kinds\n"},
      // Texts are bare only of letters, digits and -._/@^+: (an empty one is quoted), so a
      // command's output cannot pass for a line or a field of its own.
      {Level::kError,
       "Check script failed",
       {{"VIP", "192.0.2.1/24"},
        {"at", "[fe80::1]:80"},
        {"name", "VI_1@host^x+y:z"},
        {"stdout", "ok\n[INFO] 2024-05-01T10:20:30+08:00  : forged"},
        {"stderr", ""},
        {"path", "/a b\t\"c\"\\"}},
       "/d.cpp",
       "[ERROR] 2024-05-01T10:20:30.5+08:00  [/d.cpp:42]: VIP=192.0.2.1/24 at=\"[fe80::1]:80\" "
       "name=VI_1@host^x+y:z stdout=\"ok\\n[INFO] 2024-05-01T10:20:30+08:00  : forged\" "
       "stderr=\"\" path=\"/a b\\t\\\"c\\\"\\\\\"  Check script failed\n"},
      // Control characters inside a message are escaped; only a final line feed stays.
      {Level::kDebug, "vrrpdata map[VI_1\r\n[INFO] forged:{IName:VI_1\x1b[2K}]\n", {}, "/e.cpp",
       "[DEBUG] 2024-05-01T10:20:30.5+08:00  [/e.cpp:42]:  "
       "vrrpdata map[VI_1\\r\\n[INFO] forged:{IName:VI_1\\x1b[2K}]\n\n"},
      // So are the C1 controls (U+0080 to U+009F), such as CSI, in a message and in a value;
      // other characters stay as they are.
      {Level::kWarning, "csi\xC2\x9B" "2J first\xC2\x80last\xC2\x9F caf\xC3\xA9\xC2\xA0ok\xC2",
       {{"stdout", "a\xC2\x9B" "1;1H"}}, "/f.cpp",
       "[WARNING] 2024-05-01T10:20:30.5+08:00  [/f.cpp:42]: stdout=\"a\\x9b1;1H\"  "
       "csi\\x9b2J first\\x80last\\x9f caf\xC3\xA9\xC2\xA0ok\xC2\n"},
      {Level::kDebug, "ends in a line feed\n", {}, "/c.cpp",
       "[DEBUG] 2024-05-01T10:20:30.5+08:00  [/c.cpp:42]:  ends in a line feed\n\n"},
      {Level::kInfo, "no caller %extends% %message%", {{"k", "v"}}, nullptr,
       "[INFO] 2024-05-01T10:20:30.5+08:00  : k=v  no caller %extends% %message%\n"},
  };
  for (const auto& c : cases) {
    out.clear();
    file->clear();
    logger.Log(c.level, c.message, c.fields, c.src, 42);
    EXPECT_EQ(file->text(), c.want);
    EXPECT_EQ(out.text(), c.want);  // standard output first, then the file
  }
  EXPECT_EQ(err.text(), "");
}

// Trailing zeros of the fraction go, and with a whole second the point goes too: 30.500 becomes
// 30.5, and 30.520 becomes 30.52. Offset zero is written as Z. At three and a half hours west,
// 02:20 UTC falls on the evening before, 22:50 on April 30.
TEST_F(LoggerTest, Rfc3339TrimsTheFractionAndWritesZAtOffsetZero) {
  EXPECT_EQ(FormatRfc3339Local(std::chrono::system_clock::time_point(kNoon + 123456789ns - 500ms)),
            "2024-05-01T10:20:30.123456789+08:00");
  EXPECT_EQ(FormatRfc3339Local(std::chrono::system_clock::time_point(kNoon - 500ms)),
            "2024-05-01T10:20:30+08:00");
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(FormatRfc3339Local(std::chrono::system_clock::time_point(kNoon + 20ms)),
            "2024-05-01T02:20:30.52Z");
  setenv("TZ", "<-0330>3:30", 1);
  tzset();
  EXPECT_EQ(FormatRfc3339Local(std::chrono::system_clock::time_point(kNoon)),
            "2024-04-30T22:50:30.5-03:30");
}

TEST_F(LoggerTest, PlainLayoutsOfTheFirstTwoStages) {
  logger.Log(Level::kInfo, "Use default config", {{"zeta", "two words"}, {"alpha", 1}, {"mid", true}},
             "/x.cpp", 1);
  logger.Log(Level::kDebug, "dropped at info", {}, "/x.cpp", 2);
  EXPECT_EQ(err.text(),
            "time=\"2024-05-01T10:20:30+08:00\" level=info msg=\"Use default config\" alpha=1 "
            "mid=true zeta=\"two words\"\n");

  err.clear();
  logger.InitDefaultLog();
  logger.Log(Level::kError, "Failed",
             {{"error", Error("no such file")}, {"path", "/a b"}, {"at", "127.0.0.1:9650"}},
             "/x.cpp", 3);
  logger.Log(Level::kWarning, "done\n", {}, "/x.cpp", 4);
  logger.Log(Level::kWarning, "two\nlines", {}, "/x.cpp", 5);
  logger.Log(Level::kWarning, "csi\xC2\x9B" "2J", {{"v", "\xC2\x9B" "1;1H"}}, "/x.cpp", 6);
  EXPECT_EQ(err.text(),
            "level=error msg=Failed at=127.0.0.1:9650 error=\"no such file\" path=\"/a b\"\n"
            "level=warning msg=done\n"
            "level=warning msg=\"two\\nlines\"\n"
            "level=warning msg=\"csi\\x9b2J\" v=\"\\x9b1;1H\"\n");
  EXPECT_EQ(out.text(), "");
}

// Names match in any case, but only debug, info and warn are known. Even "warning" and "error" are
// refused, and then the level becomes warning and two lines explain why. Those lines are warnings
// themselves, so they pass the level just set.
TEST_F(LoggerTest, LevelNames) {
  const struct {
    const char* text;
    Level level;
    bool complains;
  } cases[] = {
      {"debug", Level::kDebug, false},   {"DEBUG", Level::kDebug, false},
      {"Debug", Level::kDebug, false},   {"info", Level::kInfo, false},
      {"INFO", Level::kInfo, false},     {"warn", Level::kWarning, false},
      {"Warn", Level::kWarning, false},  {"warning", Level::kWarning, true},
      {"error", Level::kWarning, true},  {"", Level::kWarning, true},
      {"TRACE", Level::kWarning, true},
  };
  for (const auto& c : cases) {
    // Each round initialises the same logger again with a new writer, so the text holds only what
    // this level name caused.
    StringWriter* file = Configure(c.text);
    EXPECT_EQ(logger.level(), c.level) << c.text;
    const std::string text = file->text();
    if (c.complains) {
      std::string lower = c.text;
      // The complaint shows the name in lower case, so "TRACE" is reported as "trace". The cast to
      // unsigned char is needed because tolower is undefined for negative values other than EOF.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_THAT(text, HasSubstr("[WARNING] "));
      EXPECT_THAT(text, HasSubstr(":  unknown log level: " + lower + ", use default level: warn\n"));
      EXPECT_THAT(text, HasSubstr(":  support level is [debug,info,warn]\n"));
    } else {
      EXPECT_EQ(text, "") << c.text;
    }
  }
}

TEST_F(LoggerTest, WarningLevelDropsInfoAndDebug) {
  StringWriter* file = Configure("warn");
  logger.Log(Level::kInfo, "info", {}, "/x.cpp", 1);
  logger.Log(Level::kDebug, "debug", {}, "/x.cpp", 1);
  logger.Log(Level::kTrace, "trace", {}, "/x.cpp", 1);
  EXPECT_EQ(file->text(), "");
  logger.Log(Level::kError, "error", {}, "/x.cpp", 1);
  EXPECT_THAT(file->text(), HasSubstr("[ERROR]"));
}

// A writer that keeps what it gets, or fails while told to.
class SwitchWriter : public Writer {
 public:
  explicit SwitchWriter(std::string error) : error_(std::move(error)) {}
  Result<std::size_t> Write(std::string_view bytes) override {
    if (failing) return Error(error_);
    text += bytes;
    return bytes.size();
  }
  bool failing = false;
  std::string text;

 private:
  std::string error_;
};

// Each destination gets every line it can take, whatever the other does; a destination's
// failure is reported once, and again only after it took a line and failed anew.
TEST_F(LoggerTest, EachDestinationGetsEveryLineAndEachFailureIsReportedOnce) {
  SwitchWriter standard_output("write /dev/stdout: Broken pipe");
  Logger tee(standard_output, err, [] { return std::chrono::system_clock::time_point(kNoon); });
  auto rotator = std::make_unique<SwitchWriter>("write /var/log/x.log: No space left on device");
  SwitchWriter* file = rotator.get();
  tee.Init(std::move(rotator), "info");
  const auto log = [&](int from, int to) {
    for (int i = from; i < to; ++i) tee.Info(fmt::format("line {}", i));
  };
  const auto lines = [](const std::string& text) {
    return std::count(text.begin(), text.end(), '\n');
  };

  standard_output.failing = true;  // the reader of the pipe went away
  log(0, 100);
  EXPECT_EQ(lines(file->text), 100);
  EXPECT_EQ(err.text(), "Failed to write to log, write /dev/stdout: Broken pipe\n");

  standard_output.failing = false;
  log(100, 101);
  EXPECT_THAT(standard_output.text, HasSubstr(":  line 100\n"));
  standard_output.failing = true;
  file->failing = true;
  log(101, 150);
  EXPECT_EQ(err.text(),
            "Failed to write to log, write /dev/stdout: Broken pipe\n"
            "Failed to write to log, write /dev/stdout: Broken pipe; "
            "write /var/log/x.log: No space left on device\n");

  standard_output.failing = false;
  file->failing = false;
  log(150, 151);
  EXPECT_THAT(standard_output.text, ::testing::EndsWith(":  line 150\n"));
  EXPECT_THAT(file->text, ::testing::EndsWith(":  line 150\n"));
  EXPECT_EQ(lines(file->text), 102);
  EXPECT_EQ(lines(err.text()), 2);
}

// A destination that fails on its own is reported once too, and a batch counts as one write.
TEST_F(LoggerTest, FailedWriteIsReportedOnceAndLoggingGoesOn) {
  logger.Init(std::make_unique<FailingWriter>(), "info");
  logger.Log(Level::kInfo, "first", {}, "/x.cpp", 1);
  logger.Log(Level::kInfo, "second", {}, "/x.cpp", 2);
  ASSERT_TRUE(logger.BeginBatch());
  logger.Log(Level::kInfo, "third", {}, "/x.cpp", 3);
  logger.EndBatch();
  EXPECT_EQ(err.text(), "Failed to write to log, disk full\n");
  EXPECT_THAT(out.text(), HasSubstr(":  first\n"));
  EXPECT_THAT(out.text(), HasSubstr(":  second\n"));
  EXPECT_THAT(out.text(), HasSubstr(":  third\n"));
}

// Standard output gets the bare text with no line feed added, while the log entry goes out
// separately at info level.
TEST_F(LoggerTest, LogOutputPrintsTheTextAsItIsAndLogsIt) {
  logger.InitDefaultLog();
  logger.LogOutput("Shutting down server...");
  EXPECT_EQ(out.text(), "Shutting down server...");
  EXPECT_EQ(err.text(), "level=info msg=\"Shutting down server...\"\n");
}

TEST_F(LoggerTest, ProcessLoggerReportsTheCallSite) {
  auto rotator = std::make_unique<StringWriter>();
  StringWriter* file = rotator.get();
  // This is the free function, which sets up the process logger; the fixture's own `logger` takes
  // no part here.
  Init(std::move(rotator), "debug");
  debug("from the test", {{"k", "v"}});
  // Must stay directly below the debug call, since it works out that call's line from its own.
  const int line = __LINE__ - 1;
  EXPECT_THAT(file->text(),
              HasSubstr(fmt::format("  [{}:{}]: k=v  from the test\n", __FILE__, line)));
  EXPECT_TRUE(Enabled(Level::kDebug));
  EXPECT_FALSE(Enabled(Level::kTrace));
}

// A batch keeps its entries, in order, and writes them with one write per destination when it
// closes; an entry at error level writes what was kept and itself at once; so does a batch
// past its size; nested batches write when the outermost closes. (Kept for an hour here, so
// that only these rules write.)
TEST_F(LoggerTest, BatchWritesItsEntriesTogether) {
  Logger batched(out, err, [] { return std::chrono::system_clock::time_point(kNoon); },
                 std::chrono::hours(1));
  auto rotator = std::make_unique<StringWriter>();
  StringWriter* file = rotator.get();
  batched.Init(std::move(rotator), "debug");
  ASSERT_TRUE(batched.BeginBatch());
  ASSERT_TRUE(batched.BeginBatch());
  batched.Debug("one");
  batched.Info("two");
  batched.Warning("three");
  // Closes only the inner batch, so the three entries are still held and nothing has been written.
  batched.EndBatch();
  EXPECT_EQ(out.writes(), 0);
  batched.EndBatch();
  EXPECT_EQ(out.writes(), 1);
  EXPECT_EQ(file->writes(), 1);
  // MatchesRegex has to match the whole text, so an extra or misplaced entry fails too.
  EXPECT_THAT(out.text(), ::testing::MatchesRegex("\\[DEBUG\\][^\n]*one\n\\[INFO\\][^\n]*two\n"
                                                  "\\[WARNING\\][^\n]*three\n"));
  EXPECT_EQ(file->text(), out.text());

  // clear empties the text but not the count of writes, so the counts below go on from 1.
  out.clear();
  file->clear();
  ASSERT_TRUE(batched.BeginBatch());
  batched.Debug("kept");
  batched.Error("failed");
  EXPECT_EQ(out.writes(), 2);  // one for the batch before, one now
  EXPECT_THAT(out.text(), ::testing::MatchesRegex("[^\n]*kept\n[^\n]*failed\n"));
  // Each line is longer than 80 bytes, so 2000 of them make over 160,000 bytes, well past the
  // 65,536 that force a write before the batch closes.
  for (int i = 0; i < 2000; ++i) batched.Debug("Unsupported array key", {{"Key", "Effective priority"}});
  EXPECT_GE(out.writes(), 3) << "64 KiB kept without a write";
  batched.EndBatch();
  const std::string text = out.text();
  // The 2000 entries of the loop plus "kept" and "failed".
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2002);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both long texts.
  EXPECT_TRUE(file->text() == text) << "the file got other entries than standard output";

  // Without a batch every entry is written at once again; after StopBatching even in one.
  const int before = out.writes();
  batched.Info("alone");
  EXPECT_EQ(out.writes(), before + 1);
  ASSERT_TRUE(batched.BeginBatch());
  batched.Debug("kept until stopped");
  // Writes the kept entry at once. The batch is still open, yet the next entry is written straight
  // away, and later calls of BeginBatch return false.
  batched.StopBatching();
  EXPECT_EQ(out.writes(), before + 2);
  batched.Debug("at the end");
  EXPECT_EQ(out.writes(), before + 3);
  batched.EndBatch();
  EXPECT_FALSE(batched.BeginBatch());
  EXPECT_THAT(out.text(), ::testing::EndsWith("at the end\n"));
}

// Entries kept in a batch that stays open are written after the delay, not at its end.
TEST_F(LoggerTest, BatchKeptEntriesAreWrittenInTime) {
  Logger batched(out, err, &std::chrono::system_clock::now, std::chrono::milliseconds(50));
  batched.Init(std::make_unique<StringWriter>(), "debug");
  ASSERT_TRUE(batched.BeginBatch());
  // Taken before the entry is logged, so the measured time cannot come out shorter than the delay
  // itself.
  const auto start = std::chrono::steady_clock::now();
  batched.Info("waiting for the dumps");
  // The loop makes no call into the logger, so the write has to come from the delay alone. The
  // limit of ten seconds turns a write that never comes into a failure instead of a hang.
  while (out.writes() == 0 && std::chrono::steady_clock::now() - start < 10s) {
    std::this_thread::sleep_for(5ms);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(out.text(), HasSubstr("waiting for the dumps"));
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 2s);
  batched.EndBatch();
  // Closing the batch finds nothing left to write, so the count stays at one.
  EXPECT_EQ(out.writes(), 1);
}

// The process logger's batch, through the scope type; Flush writes what is kept.
TEST_F(LoggerTest, ProcessLoggerBatchAndFlush) {
  auto rotator = std::make_unique<StringWriter>();
  StringWriter* file = rotator.get();
  Init(std::move(rotator), "debug");
  {
    Batch outer;
    debug("first");
    {
      Batch inner;
      debug("second");
    }
    // The outer batch is still open here, so "second" can be relied on in the file only because of
    // this call. "third" is written at the latest when `outer` goes out of scope.
    Flush();
    EXPECT_THAT(file->text(), HasSubstr("second"));
    debug("third");
  }
  EXPECT_THAT(file->text(), HasSubstr("third"));
}

// EXPECT_EXIT runs the statement in a child process and matches what that process wrote to its
// standard error. Real descriptors are needed, because text collected in the child's memory would
// be lost with it.
TEST(LoggerDeathTest, FatalLogsAndEndsWithStatusOne) {
  FdWriter out(1, "/dev/stdout");
  FdWriter err(2, "/dev/stderr");
  Logger logger(out, err);
  logger.InitDefaultLog();
  EXPECT_EXIT(logger.Fatal("cannot go on", {{"path", "/x"}}), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"cannot go on\" path=/x");
}

}  // namespace
}  // namespace zorvane::logging
