/*
 * Checks the parser of the data dump from whole texts down to single values. Most parser tests
 * feed a short dump to MustParse and compare the resulting map with records written out in full,
 * so a field set by mistake fails as surely as a missing one. Inputs that must fail go to
 * ParseVRRPData directly, and their exact error text is compared. A recorded dump is read both
 * from a file and from memory. The last tests call the record's add methods, the state conversions
 * and ParseVIP without a dump around them.
 */
#include "dumps/data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "support/dump_fixtures.h"

namespace zorvane::dumps {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Uses EXPECT because a fatal ASSERT cannot stand in a function that returns a value. After a
// failed parse the caller gets an empty map and goes on to its own comparison, without reading a
// result that is not there.
VRRPDataMap MustParse(std::string_view text) {
  Result<VRRPDataMap> got = ParseVRRPData(text);
  EXPECT_TRUE(got.ok()) << got.error().message();
  return got.ok() ? *got : VRRPDataMap{};
}

// "Virtual IP (2):" has no "=", so it is split at the colon into the key "Virtual IP (2)" and an
// empty value, which adds nothing; the two deeper lines are then added under that key. "any text"
// is not indented and ends the instance, so the later BACKUP does not replace MASTER.
TEST(ParseVRRPDataTest, WorkedExample) {
  VRRPDataMap got = MustParse(
      " VRRP Instance = VI_1\n"
      "   State = MASTER\n"
      "   Wantstate = MASTER\n"
      "   Interface = eth0\n"
      "   Virtual Router ID = 51\n"
      "   Gratuitous ARP delay = 5\n"
      "   Virtual IP (2):\n"
      "     192.168.1.100/32 dev eth0 scope global\n"
      "     192.168.1.101/32 dev eth0 scope global\n"
      "any text\n"
      "   State = BACKUP\n");
  VRRPData want{.IName = "VI_1",
                .State = kStateMaster,
                .WantState = kStateMaster,
                .Intf = "eth0",
                .GArpDelay = 5,
                .VRID = 51,
                .VIPs = {"192.168.1.100/32 dev eth0 scope global",
                         "192.168.1.101/32 dev eth0 scope global"},
                .ExcludedVIPs = {}};
  // The size is checked first because operator[] below would itself add a record for a missing
  // name.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got["VI_1"], want);
}

TEST(ParseVRRPDataTest, Cases) {
  // Indentation decides how a line is read: three blanks start a key line, five or more a
  // continuation that belongs to the last key. That key survives a new header, so "     b" under B
  // is still an Interface value, taken from A's key line, and sets B's interface to "b".
  const struct {
    std::string name;
    // An instance name is everything after the header's first "=", so "VI_db=2:x" stays whole,
    // while a key line's value stops at the next separator and "a=b" gives "a". For "Virtual IP =
    // 2" the value is dropped, or "2" would be listed as an address.
    std::string input;
    // A header with an empty name still leaves a default record under "", but the lines after it
    // are not applied to it.
    VRRPDataMap want;
  } cases[] = {
      {"empty input", "", {}},
      {"header without name makes no current instance",
       " VRRP Instance =\n   State = MASTER\n",
       {{"", VRRPData{}}}},
      {"second header of a name replaces the record",
       " VRRP Instance = A\n   Virtual Router ID = 1\n   Interface = x\n"
       " VRRP Instance = A\n   Virtual Router ID = 2\n",
       {{"A", VRRPData{.IName = "A", .VRID = 2}}}},
      {"array key value unused, continuation lines added",
       " VRRP Instance = A\n   Virtual IP = 2\n     10.0.0.1 dev a\n     10.0.0.2 dev a\n",
       {{"A", VRRPData{.IName = "A", .VIPs = {"10.0.0.1 dev a", "10.0.0.2 dev a"}}}}},
      {"excluded addresses go to their own list",
       " VRRP Instance = A\n   Virtual IP Excluded (1):\n     10.0.0.9 dev a\n",
       {{"A", VRRPData{.IName = "A", .ExcludedVIPs = {"10.0.0.9 dev a"}}}}},
      {"continuation under State is a state word",
       " VRRP Instance = A\n   State = MASTER\n     FAULT\n",
       {{"A", VRRPData{.IName = "A", .State = kStateFault}}}},
      {"continuation after a header uses the last key, on the new instance",
       " VRRP Instance = A\n   Interface = a\n VRRP Instance = B\n     b\n",
       {{"A", VRRPData{.IName = "A", .Intf = "a"}}, {"B", VRRPData{.IName = "B", .Intf = "b"}}}},
      {"colon separator", " VRRP Instance = A\n   Interface: eth0\n",
       {{"A", VRRPData{.IName = "A", .Intf = "eth0"}}}},
      {"value ends at the next separator", " VRRP Instance = A\n   Interface = a=b\n",
       {{"A", VRRPData{.IName = "A", .Intf = "a"}}}},
      {"listening device", " VRRP Instance = A\n   Listening device = d\n",
       {{"A", VRRPData{.IName = "A", .Intf = "d"}}}},
      {"leading zeros", " VRRP Instance = A\n   Virtual Router ID = 051\n",
       {{"A", VRRPData{.IName = "A", .VRID = 51}}}},
      {"script header keeps the instance current",
       " VRRP Instance = A\n VRRP Script = chk\n   Interface = s\n",
       {{"A", VRRPData{.IName = "A", .Intf = "s"}}}},
      {"unindented text ends the instance",
       " VRRP Instance = A\nother\n VRRP Script = chk\n   Interface = s\n",
       {{"A", VRRPData{.IName = "A"}}}},
      {"name holds the separators, whole after the header's own =",
       " VRRP Instance = VI_db=2:x\n   Interface = a\n",
       {{"VI_db=2:x", VRRPData{.IName = "VI_db=2:x", .Intf = "a"}}}},
      {"name with blanks inside, blanks around it trimmed",
       " VRRP Instance = \t VI with blank \t\n   Interface = a\n",
       {{"VI with blank", VRRPData{.IName = "VI with blank", .Intf = "a"}}}},
      {"header without = ends the instance",
       " VRRP Instance = A\n VRRP Instance A\n   Interface = s\n",
       {{"A", VRRPData{.IName = "A"}}}},
      {"keys compared exactly, lines without separator skipped",
       " VRRP Instance = A\n   state = bogus\n   Interface eth0\n   Wantstate = INIT\n",
       {{"A", VRRPData{.IName = "A", .WantState = kStateInit}}}},
      {"carriage returns", " VRRP Instance = A\r\n   State = BACKUP\r\n",
       {{"A", VRRPData{.IName = "A", .State = kStateBackup}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustParse(c.input), c.want) << c.name;
  }
}

// Priorities, the wanted state and the last transition as the releases write them; a release
// that does not write a line leaves its field empty rather than zero.
TEST(ParseVRRPDataTest, PrioritiesWantstateAndLastTransition) {
  // "Total priority" and "Master priority" are not among the keys the parser knows. Keys are
  // compared whole, so neither line is taken for "Priority".
  const struct {
    std::string name;
    std::string lines;
    VRRPData want;
  } cases[] = {
      {"2.1.5 to 2.3.3",
       "   Wantstate = BACKUP\n"
       "   Last transition = 1797348820.921348 (Tue Dec 15 15:33:40.921348 2026)\n"
       "   Priority = 150\n   Effective priority = 140\n   Total priority = 140\n",
       VRRPData{.IName = "A",
                .WantState = kStateBackup,
                .BasePriority = 150,
                .EffectivePriority = 140,
                .LastTransition = 1797348820.921348}},
      {"a release without effective priority, transition time or wanted state",
       "   Priority = 100\n   Master priority = 7\n",
       VRRPData{.IName = "A", .BasePriority = 100}},
      {"no line of them", "   State = MASTER\n", VRRPData{.IName = "A", .State = kStateMaster}},
      {"whole seconds, no date text", "   Last transition = 17\n",
       VRRPData{.IName = "A", .LastTransition = 17.0}},
      {"lines outside an instance are not its own",
       "other\n   Priority = 9\n   Last transition = 5 (x)\n", VRRPData{.IName = "A"}},
  };
  for (const auto& c : cases) {
    // The header is added here, so each case lists just the lines that follow it.
    VRRPDataMap got = MustParse(" VRRP Instance = A\n" + c.lines);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got["A"], c.want) << c.name;
  }
}

TEST(ParseVRRPDataTest, BadValuesFailWithWrappedErrors) {
  // The first value that does not convert fails the whole parse. An empty value reaches the
  // converter as well and is a syntax error, unlike an empty virtual IP, which is skipped. The
  // priorities and the last transition can fail a dump just as the state and the router ID can.
  const struct {
    std::string line;
    // The 20-digit number is made of digits alone but exceeds a 64-bit integer, so it is out of
    // range, while "1.5" is a syntax error. For the last transition the date in brackets is cut
    // off first, which is why the error quotes only "-1".
    std::string error;
  } cases[] = {
      {"   State = backup", "invalid VRRP state: backup for instance: VI_1"},
      {"   Wantstate = UP", "invalid wantstate: UP"},
      {"   Virtual Router ID = 5 1", R"(invalid VRID value: parsing "5 1": invalid syntax)"},
      {"   Virtual Router ID =", R"(invalid VRID value: parsing "": invalid syntax)"},
      {"   Gratuitous ARP delay = 1.5",
       R"(invalid GArpDelay value: parsing "1.5": invalid syntax)"},
      {"   Gratuitous ARP delay = 99999999999999999999",
       R"(invalid GArpDelay value: parsing "99999999999999999999": value out of range)"},
      {"   Priority = high", R"(invalid priority value: parsing "high": invalid syntax)"},
      {"   Priority = 99999999999999999999",
       R"(invalid priority value: parsing "99999999999999999999": value out of range)"},
      {"   Effective priority = 1.5",
       R"(invalid effective priority value: parsing "1.5": invalid syntax)"},
      {"   Last transition = -1 (Thu Jan  1 00:00:00 1970)",
       R"(invalid last transition value: parsing "-1": invalid syntax)"},
      {"   Last transition = 1e9", R"(invalid last transition value: parsing "1e9": invalid syntax)"},
      {"   Last transition = nan", R"(invalid last transition value: parsing "nan": invalid syntax)"},
      {"   Last transition = 1797348820. (x)",
       R"(invalid last transition value: parsing "1797348820.": invalid syntax)"},
      {"   Last transition = 1797348820.1234567890",
       R"(invalid last transition value: parsing "1797348820.1234567890": invalid syntax)"},
      {"   Last transition = 1234567890123",
       R"(invalid last transition value: parsing "1234567890123": invalid syntax)"},
      {"   Last transition = 100000000001.5",
       R"(invalid last transition value: parsing "100000000001.5": value out of range)"},
      {"   Last transition =", R"(invalid last transition value: parsing "": invalid syntax)"},
  };
  for (const auto& c : cases) {
    // The instance is called VI_1 because the error for a wrong state includes the instance's
    // name.
    Result<VRRPDataMap> got = ParseVRRPData(" VRRP Instance = VI_1\n" + c.line + "\n");
    ASSERT_FALSE(got.ok()) << c.line;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(ParseVRRPDataTest, RealDump) {
  testing::FixtureFile file("two-instances.data");
  LineReader lines(file.file());
  Result<VRRPDataMap> got = ParseVRRPData(lines);
  ASSERT_TRUE(got.ok()) << got.error().message();
  VRRPDataMap want{
      {"VI_1", VRRPData{.IName = "VI_1",
                        .State = kStateMaster,
                        .WantState = kStateMaster,
                        .Intf = "va",
                        .GArpDelay = 5,
                        .VRID = 51,
                        .VIPs = {"10.200.0.100 dev va scope global set",
                                 "10.200.0.101 dev va scope global label va:1 set"},
                        .ExcludedVIPs = {"10.200.0.150 dev va scope global set"},
                        .BasePriority = 150,
                        .EffectivePriority = 150,
                        .LastTransition = 1797348820.921348}},
      {"VI_2", VRRPData{.IName = "VI_2",
                        .State = kStateFault,
                        .WantState = kStateFault,
                        .Intf = "va",
                        .GArpDelay = 5,
                        .VRID = 52,
                        .VIPs = {"10.200.0.200 dev va scope global"},
                        .ExcludedVIPs = {},
                        .BasePriority = 100,
                        .EffectivePriority = 100,
                        .LastTransition = 1797348817.500915}},
  };
  EXPECT_EQ(*got, want);
  // Reading the same dump from memory must give the same map as reading it from the open file.
  EXPECT_EQ(*got, MustParse(testing::ReadFixture("two-instances.data")));
}

// The add methods trim for themselves, carriage return included, and ignore text that is blank
// after trimming, so callers need not check first.
TEST(VRRPDataTest, AddVIPTrimsAndSkipsBlank) {
  VRRPData data;
  data.addVIP("  10.0.0.1 dev eth0 \t");
  data.addVIP(" \t ");
  data.addExcludedVIP(" 10.0.0.2 dev eth0\r");
  data.addExcludedVIP("");
  EXPECT_THAT(data.VIPs, ElementsAre("10.0.0.1 dev eth0"));
  EXPECT_THAT(data.ExcludedVIPs, ElementsAre("10.0.0.2 dev eth0"));
}

TEST(StateTest, WordsAndNumbers) {
  const std::string_view words[] = {"INIT", "BACKUP", "MASTER", "FAULT"};
  // A word's position in the array is its state number, so both directions are checked against one
  // list; 4 is the first number without a word.
  for (std::int64_t n = 0; n < 4; ++n) {
    EXPECT_EQ(StateWord(n), words[n]);
    EXPECT_EQ(StateNumber(words[n]), n);
  }
  EXPECT_EQ(StateWord(4), "");
  EXPECT_EQ(StateNumber("master"), std::nullopt);
}

// The interface is the word after "dev" when there is one, whatever comes before it (keepalived
// writes "brd <broadcast>" or "peer <address>" there); without a "dev" it is the third word.
TEST(ParseVIPTest, Cases) {
  const struct {
    std::string_view vip;
    std::optional<std::pair<std::string, std::string>> want;
    // Left out by the cases that expect false, and not compared where the description is refused.
    bool installed = false;
  } cases[] = {
      {"10.0.0.1 dev eth0", std::pair{"10.0.0.1", "eth0"}},
      {"10.200.0.101 dev va scope global label va:1 set", std::pair{"10.200.0.101", "va"}, true},
      {"  10.0.0.1/32\tdev   eth0 ", std::pair{"10.0.0.1/32", "eth0"}},
      {"fd00::63/64 dev vb scope global preferred_lft forever set", std::pair{"fd00::63/64", "vb"},
       true},
      // dev present after other words
      {"10.0.0.2/24 brd 10.0.0.255 dev eth0 scope global set", std::pair{"10.0.0.2/24", "eth0"},
       true},
      // installed only when "set" is the last word, exactly
      {"10.0.0.2 dev eth0 scope global set \t", std::pair{"10.0.0.2", "eth0"}, true},
      {"10.0.0.2 dev eth0 scope global SET", std::pair{"10.0.0.2", "eth0"}},
      {"10.0.0.2 dev eth0 set scope global", std::pair{"10.0.0.2", "eth0"}},
      {"10.0.0.2 dev eth0 scope global settled", std::pair{"10.0.0.2", "eth0"}},
      {"10.0.0.2/24 brd 10.0.0.255 dev eth0", std::pair{"10.0.0.2/24", "eth0"}},
      {"10.0.0.2 peer 10.0.0.9/32 brd 10.0.0.255 dev e1", std::pair{"10.0.0.2", "e1"}},
      {"10.0.0.1 dev dev scope global", std::pair{"10.0.0.1", "dev"}},
      {"10.0.0.1 scope global dev eth1 dev eth2", std::pair{"10.0.0.1", "eth1"}},
      {"dev x eth0", std::pair{"dev", "eth0"}},  // the address is never the "dev"
      // no dev: the third word
      {"10.0.0.1 on eth0", std::pair{"10.0.0.1", "eth0"}},
      {"10.0.0.1 Dev eth0 scope", std::pair{"10.0.0.1", "eth0"}},  // "dev" is matched exactly
      {"10.0.0.1", std::nullopt},
      {"10.0.0.1 eth0", std::nullopt},
      {"", std::nullopt},
      // dev with nothing after it names no interface, even with three words or more
      {"10.0.0.1 dev", std::nullopt},
      {"10.0.0.1 scope dev", std::nullopt},
      {"10.0.0.2/24 brd 10.0.0.255 dev", std::nullopt},
      {"10.0.0.2/24 brd 10.0.0.255 dev \t ", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<VIPAddress> got = ParseVIP(c.vip);
    // Stops on a mismatch, so that c.want holds a pair whenever got holds an address.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.vip;
    if (got) {
      EXPECT_EQ(got->Address, c.want->first) << c.vip;
      EXPECT_EQ(got->Intf, c.want->second) << c.vip;
      EXPECT_EQ(got->Installed, c.installed) << c.vip;
    }
  }
}

}  // namespace
}  // namespace zorvane::dumps
