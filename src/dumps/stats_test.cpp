/*
 * Checks the stats dump reader alone, then the rule that the readers of the different dumps agree
 * on instance names. The first tests feed ParseStats short texts, failing values and a fixture,
 * and compare the whole map or the exact error message. The InstanceNameTest cases put the same
 * names through the stats and data readers, and repeated names through the JSON reader as well,
 * where the captured log is checked too. An expected record of std::nullopt means that no listed
 * counter was stored, which differs from a record full of zeros.
 */
#include "dumps/stats.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dumps/data.h"
#include "dumps/json.h"
#include "support/dump_fixtures.h"

namespace zorvane::dumps {
namespace {

// A failed parse is reported here and becomes an empty map, so a table loop goes on to its next
// case. The "empty input" case wants an empty map anyway and relies on this expectation to notice
// an error.
VRRPStatsMap MustParse(std::string_view text) {
  Result<VRRPStatsMap> got = ParseStats(text);
  EXPECT_TRUE(got.ok()) << got.error().message();
  return got.ok() ? *got : VRRPStatsMap{};
}

// "Invalid Type" stands under two sub-sections, so the name alone does not pick the field: 3 must
// reach InvalidTypeRcvd and 4 InvalidAuthType. The top-level counters between the sub-sections
// also check that a new sub-section header is taken up after them.
TEST(ParseStatsTest, WorkedExample) {
  VRRPStatsMap got = MustParse(
      "VRRP Instance: VI_1\n"
      "  Advertisements:\n"
      "    Received: 10\n"
      "    Sent: 12\n"
      "  Became master: 1\n"
      "  Released master: 0\n"
      "  Packet Errors:\n"
      "    Invalid Type: 3\n"
      "  Authentication Errors:\n"
      "    Invalid Type: 4\n"
      "  Priority Zero:\n"
      "    Sent: 2\n");
  VRRPStatsMap want{{"VI_1", VRRPStats{.AdvertRcvd = 10,
                                       .AdvertSent = 12,
                                       .BecomeMaster = 1,
                                       .InvalidTypeRcvd = 3,
                                       .InvalidAuthType = 4,
                                       .PRIZeroSent = 2}}};
  EXPECT_EQ(got, want);
}

TEST(ParseStatsTest, Cases) {
  // The "every counter" case fills VRRPStats by position, in the order of the struct's fields and
  // not of the dump: after Length 5 comes 8, the Advertisement Interval, and only then TTL 6 and
  // Invalid Type 7. Reordering the fields means reordering these numbers. Each counter has its own
  // value, so two swapped fields show.
  const struct {
    std::string name;
    std::string input;
    // The parser keeps its sub-section across an instance header but drops it at a top-level
    // counter. That is why "Sent: 7" right under instance B counts as Priority Zero, while
    // "Received: 9" after "Became master: 1" is skipped.
    VRRPStatsMap want;
  } cases[] = {
      {"empty input", "", {}},
      {"every counter",
       "VRRP Instance: A\n"
       "  Advertisements:\n    Received: 1\n    Sent: 2\n"
       "  Became master: 3\n  Released master: 4\n"
       "  Packet Errors:\n    Length: 5\n    TTL: 6\n    Invalid Type: 7\n"
       "    Advertisement Interval: 8\n    Address List: 9\n"
       "  Authentication Errors:\n    Invalid Type: 10\n    Type Mismatch: 11\n"
       "    Failure: 12\n"
       "  Priority Zero:\n    Received: 13\n    Sent: 14\n",
       {{"A", VRRPStats{1, 2, 3, 4, 5, 8, 6, 7, 9, 10, 11, 12, 13, 14}}}},
      {"second header of a name ignored with its counters, the first kept",
       "VRRP Instance: A\n  Became master: 5\nVRRP Instance: A\n  Released master: 2\n",
       {{"A", VRRPStats{.BecomeMaster = 5}}}},
      {"counters after a header use the previous instance's sub-section",
       "VRRP Instance: A\n  Priority Zero:\n    Sent: 1\nVRRP Instance: B\n    Sent: 7\n",
       {{"A", VRRPStats{.PRIZeroSent = 1}}, {"B", VRRPStats{.PRIZeroSent = 7}}}},
      {"four-blank lines after a top-level counter skipped",
       "VRRP Instance: A\n  Advertisements:\n  Became master: 1\n    Received: 9\n",
       {{"A", VRRPStats{.BecomeMaster = 1}}}},
      {"unlisted counters ignored",
       "VRRP Instance: A\n  Advertisements:\n    Lost: 3\n    Sent: 1\n  Other: -4\n",
       {{"A", VRRPStats{.AdvertSent = 1}}}},
      {"signed values", "VRRP Instance: A\n  Became master: -0\n  Released master: +7\n",
       {{"A", VRRPStats{.ReleaseMaster = 7}}}},
      {"a section without a counter of the table has no record",
       "VRRP Instance: A\n  Advertisements:\n    Lost: 3\nVRRP Instance: B\n"
       "VRRP Instance: C\n  Became master: 0\n",
       {{"A", std::nullopt}, {"B", std::nullopt}, {"C", VRRPStats{}}}},
      {"header without colon changes nothing",
       "VRRP Instance: A\nVRRP Instance B\n  Became master: 2\n",
       {{"A", VRRPStats{.BecomeMaster = 2}}}},
      {"name holds the separators, whole after the header's own colon",
       "VRRP Instance: VI_web:1=x\n  Became master: 2\n",
       {{"VI_web:1=x", VRRPStats{.BecomeMaster = 2}}}},
      {"name with blanks inside, blanks around it trimmed",
       "VRRP Instance: \t VI with blank \t\n  Became master: 2\n",
       {{"VI with blank", VRRPStats{.BecomeMaster = 2}}}},
      {"name right after the colon", "VRRP Instance:B\n  Became master: 2\n",
       {{"B", VRRPStats{.BecomeMaster = 2}}}},
      {"header without a name: counted, counters up to the next header dropped",
       "VRRP Instance: A\n  Became master: 1\nVRRP Instance: \n  Became master: 2\n"
       "VRRP Instance: C\n  Became master: 3\n",
       {{"A", VRRPStats{.BecomeMaster = 1}},
        {"", std::nullopt},
        {"C", VRRPStats{.BecomeMaster = 3}}}},
      {"counters before the first header dropped",
       "  Became master: 2\n  Advertisements:\n    Sent: 1\nVRRP Instance: A\n"
       "  Became master: 1\n",
       {{"A", VRRPStats{.BecomeMaster = 1}}}},
      {"lines without colon or of blanks only skipped",
       "VRRP Instance: A\n  \n    \n  Advertisements:\n    Sent 5\n      \n    Sent: 6\n",
       {{"A", VRRPStats{.AdvertSent = 6}}}},
      {"carriage returns", "VRRP Instance: A\r\n  Became master: 2\r\n",
       {{"A", VRRPStats{.BecomeMaster = 2}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustParse(c.input), c.want) << c.name;
  }
}

TEST(ParseStatsTest, NonIntegerOrNegativeValueFails) {
  // Conversion comes before the table lookup, so the unlisted "Unknown: x" fails too; the sign is
  // checked only after the lookup. "  Became master: " needs its trailing blank: a line ending in
  // the colon would be read as a sub-section header. The value -9223372036854775808 is the lowest
  // 64-bit integer, so it converts and is refused for its sign, not its range.
  const struct {
    std::string input;
    std::string error;
  } cases[] = {
      {"  Became master: 1.5", R"(parsing "1.5": invalid syntax)"},
      {"  Released master: 1e3", R"(parsing "1e3": invalid syntax)"},
      {"  Became master: ", R"(parsing "": invalid syntax)"},
      {"  Advertisements:\n    Unknown: x", R"(parsing "x": invalid syntax)"},
      {"  Whatever: 12 ms", R"(parsing "12 ms": invalid syntax)"},
      // What keepalived never writes, and a counter never is.
      {"  Became master: -1", R"(instance "A": "Became master" is negative: -1)"},
      {"  Advertisements:\n    Received: -9223372036854775808",
       R"(instance "A": "Advertisements: Received" is negative: -9223372036854775808)"},
      {"  Authentication Errors:\n    Invalid Type: -3",
       R"(instance "A": "Authentication Errors: Invalid Type" is negative: -3)"},
  };
  for (const auto& c : cases) {
    // The header is needed for the negative cases: without a current instance the reader converts
    // a value but returns before it checks the sign, and the error would have no name to quote.
    Result<VRRPStatsMap> got = ParseStats("VRRP Instance: A\n" + c.input + "\n");
    ASSERT_FALSE(got.ok()) << c.input;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(ParseStatsTest, RealDump) {
  testing::FixtureFile file("two-instances.stats");
  LineReader lines(file.file());
  Result<VRRPStatsMap> got = ParseStats(lines);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // VI_2 has a record of zeros, not std::nullopt: a listed counter that was written as 0 still
  // counts as stored.
  VRRPStatsMap want{{"VI_1", VRRPStats{.AdvertSent = 786, .BecomeMaster = 1}},
                    {"VI_2", VRRPStats{}}};
  EXPECT_EQ(*got, want);
}

// The collection joins the two dumps by name: whatever keepalived takes as a name, both readers
// must give the same one, the one configured.
TEST(InstanceNameTest, StatsAndDataDumpsAgree) {
  // None of the names starts or ends with a blank, since the header's name is trimmed and such a
  // name would not come back unchanged.
  const std::string_view names[] = {
      "VI_1", "VI_web:1", "VI_db=2", "a=b:c=d", "VI with blank", "::", "==", "VI:=:1 x",
  };
  for (std::string_view name : names) {
    Result<VRRPStatsMap> stats = ParseStats(fmt::format("VRRP Instance: {}\n", name));
    Result<VRRPDataMap> data = ParseVRRPData(fmt::format(" VRRP Instance = {}\n", name));
    ASSERT_TRUE(stats.ok() && data.ok()) << name;
    // With exactly one entry, begin() below is valid and must be the name under test.
    ASSERT_EQ(stats->size(), 1u) << name;
    ASSERT_EQ(data->size(), 1u) << name;
    // These dumps hold a header and no counters, so the stats record itself is empty; only its key
    // matters here.
    EXPECT_EQ(stats->begin()->first, name);
    EXPECT_EQ(data->begin()->first, name);
    EXPECT_EQ(data->begin()->second.IName, name);
  }
}

// Only a forged dump names an instance twice (keepalived refuses such a configuration): every
// reader keeps the first record of the name, and warns once of each name however often it
// comes back.
TEST(InstanceNameTest, EveryDumpKeepsTheFirstOfANameAndWarnsOnce) {
  // Each header of A carries different values, so a later one that replaced the first or was
  // merged into it would change the expected record. A comes three times, so a reader that warned
  // at each repeat would warn twice.
  const std::string data =
      " VRRP Instance = A\n   State = MASTER\n   Virtual Router ID = 1\n"
      " VRRP Instance = B\n   State = BACKUP\n   Virtual Router ID = 2\n"
      " VRRP Instance = A\n   State = FAULT\n   Virtual Router ID = 3\n"
      " VRRP Instance = A\n   Virtual Router ID = 4\n";
  const std::string stats =
      "VRRP Instance: A\n  Became master: 1\nVRRP Instance: B\n  Became master: 2\n"
      "VRRP Instance: A\n  Became master: 3\nVRRP Instance: A\n  Released master: 4\n";
  const std::string json = R"([{"data":{"iname":"A","vrid":1}},{"data":{"iname":"B","vrid":2}},)"
                           R"({"data":{"iname":"A","vrid":3}},{"data":{"iname":"A","vrid":4}}])";
  ::testing::internal::CaptureStderr();
  // The three parses run while stderr is captured, so one log holds the warnings of all of them.
  Result<VRRPDataMap> from_data = ParseVRRPData(data);
  Result<VRRPStatsMap> from_stats = ParseStats(stats);
  Result<std::vector<VRRP>> from_json = JSONParser{}.Parse(json);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(from_data.ok() && from_stats.ok() && from_json.ok());
  EXPECT_EQ(*from_data,
            (VRRPDataMap{{"A", VRRPData{.IName = "A", .State = kStateMaster, .VRID = 1}},
                         {"B", VRRPData{.IName = "B", .State = kStateBackup, .VRID = 2}}}));
  EXPECT_EQ(*from_stats, (VRRPStatsMap{{"A", VRRPStats{.BecomeMaster = 1}},
                                       {"B", VRRPStats{.BecomeMaster = 2}}}));
  // The JSON reader returns a list, so the size is checked before the two records are read by
  // index.
  ASSERT_EQ(from_json->size(), 2u);
  EXPECT_EQ((*from_json)[0].Data, (VRRPData{.IName = "A", .VRID = 1}));
  EXPECT_EQ((*from_json)[1].Data, (VRRPData{.IName = "B", .VRID = 2}));
  for (const char* dump : {"data", "stats", "JSON"}) {
    const std::string warning = fmt::format(
        "level=warning msg=\"VRRP instance listed twice in the {} dump, the first is kept\" "
        "iname=A",
        dump);
    // Counts the occurrences by searching again from one character past the last hit. A count of 0
    // means the warning is missing, 2 that the second repeat was warned of as well.
    std::size_t count = 0;
    for (std::size_t at = log.find(warning); at != std::string::npos;
         at = log.find(warning, at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 1u) << dump << "\n" << log;
  }
  // B is listed once in each dump, so no warning may name it.
  EXPECT_EQ(log.find("iname=B"), std::string::npos) << log;
}

// keepalived 2.2.7's own dumps of instances named "VI_web:1", "VI_db=2" and "VI with blank".
TEST(InstanceNameTest, RealDumpsAgree) {
  Result<VRRPStatsMap> stats = ParseStats(testing::ReadFixture("names-and-brd.stats"));
  Result<VRRPDataMap> data = ParseVRRPData(testing::ReadFixture("names-and-brd.data"));
  ASSERT_TRUE(stats.ok() && data.ok());
  std::vector<std::string> stats_names, data_names;
  for (const auto& [name, record] : *stats) stats_names.push_back(name);
  for (const auto& [name, record] : *data) data_names.push_back(name);
  // Sorted as the map's keys are: a blank comes before "_", and "d" before "w".
  const std::vector<std::string> want = {"VI with blank", "VI_db=2", "VI_web:1"};
  EXPECT_EQ(stats_names, want);
  EXPECT_EQ(data_names, want);
}

}  // namespace
}  // namespace zorvane::dumps
