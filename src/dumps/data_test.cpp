/*
 * Checks how the text of a keepalived data dump turns into VRRPData records, and how the states,
 * interfaces and addresses in it are read. Table tests write small dumps as strings and pass them
 * through MustParse, which reports a failed parse and hands back a map to compare; the error table
 * calls ParseVRRPData itself, since it wants the failure. Fixture tests read real dumps: one
 * through a LineReader as well as a string, others beside the JSON dump of the same name, with
 * both parsers held to one set of expected values through SplitVIPs. The last tests call addVIP,
 * StateWord, StateNumber and ParseVIP directly.
 */
#include "dumps/data.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dumps/json.h"
#include "support/dump_fixtures.h"

namespace zorvane::dumps {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Parses a dump that is expected to be good. A failure is recorded with the parser's message and
// an empty map is returned, so the caller carries on and its own comparison runs against no
// instances. EXPECT is needed here because the ASSERT macros return without a value and do not
// compile in a function that returns a map.
VRRPDataMap MustParse(std::string_view text) {
  Result<VRRPDataMap> got = ParseVRRPData(text);
  EXPECT_TRUE(got.ok()) << got.error().message();
  return got.ok() ? *got : VRRPDataMap{};
}

TEST(ParseVRRPDataTest, WorkedExample) {
  // The indentation carries the structure: the header has one blank, its keys three, the addresses
  // under "Virtual IP" five. "any text" starts in the first column and so ends the instance; the
  // "State = BACKUP" after it belongs to nobody, and State stays MASTER.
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
  // Designated initializers must follow the order in which VRRPData declares its fields, here and
  // in the tables below; a field added in the middle of the struct has to be named at the same
  // place.
  VRRPData want{.IName = "VI_1",
                .State = kStateMaster,
                .WantState = kStateMaster,
                .Intf = "eth0",
                .GArpDelay = 5,
                .VRID = 51,
                .VIPs = {"192.168.1.100/32 dev eth0 scope global",
                         "192.168.1.101/32 dev eth0 scope global"},
                .ExcludedVIPs = {}};
  // Checked before the lookup, because operator[] on a map inserts a default record for a name it
  // does not find; after that the size would no longer tell what the parser returned.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got["VI_1"], want);
}

// Rows on where an instance begins and ends and which key a line belongs to. Two rules differ on
// purpose: an ordinary value stops at the next separator, so "Interface = a=b" gives "a", while an
// instance name runs to the end of its line, so "VI_db=2:x" stays whole.
TEST(ParseVRRPDataTest, Cases) {
  const struct {
    std::string name;
    // A whole dump, header included. In the row with "state = bogus" the key differs from "State"
    // only in case, so it is an unknown key and its value is not converted; under the exact key
    // the same word would fail the parse.
    std::string input;
    // The complete map rather than one record, so an instance that should not exist fails the row
    // too. The header without a name shows the difference: it leaves an entry under the empty
    // name, but the State line below it does not reach that entry.
    VRRPDataMap want;
  } cases[] = {
      {"empty input", "", {}},
      {"header without name makes no current instance",
       " VRRP Instance =\n   State = MASTER\n",
       {{"", VRRPData{}}}},
      {"second header of a name ignored with its lines, the first kept",
       " VRRP Instance = A\n   Virtual Router ID = 1\n   Interface = x\n"
       " VRRP Instance = A\n   Virtual Router ID = 2\n   State = FAULT\n",
       {{"A", VRRPData{.IName = "A", .Intf = "x", .VRID = 1}}}},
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
    // EXPECT lets the remaining rows run after a mismatch; the row's name is what tells them apart
    // in the output.
    EXPECT_EQ(MustParse(c.input), c.want) << c.name;
  }
}

// The interface line as 2.1.5 to 2.3.3 write it: for an instance on a VMAC or an ipvlan that
// keepalived made, the name of that interface (as the JSON dump's "ifp_ifname" gives it), never
// the phrase around it.
TEST(ParseVRRPDataTest, InterfaceName) {
  const struct {
    std::string_view value;
    std::string_view want;
  } cases[] = {
      {"eth0", "eth0"},
      {"vrrp.1, vmac on eth0", "vrrp.1"},
      {"vrrp_web, vmac on vb, xmit base i/f", "vrrp_web"},
      {"ipvl_web, ipvlan on eth0", "ipvl_web"},
      {"ipvl_web, ipvlan on eth0, xmit base i/f", "ipvl_web"},
      {"vrrp.1, vmac on (unknown)", "vrrp.1"},  // 2.2 on, when the base is gone
      {"not configured", ""},                   // no interface (unicast only)
      // other values are kept as written: names may hold a comma, and only these phrases
      // follow one
      {"eth0,", "eth0,"},
      {"a,b", "a,b"},
      {"vrrp.1 vmac on eth0", "vrrp.1 vmac on eth0"},
      {"vrrp.1, bond on eth0", "vrrp.1, bond on eth0"},
      {", vmac on eth0", ", vmac on eth0"},
      {"not", "not"},
  };
  for (const auto& c : cases) {
    // A value set before is replaced, also by none.
    VRRPData data{.Intf = "eth0"};
    // Calls the setter directly, without the parser's line splitting, so the value arrives exactly
    // as the table has it. With "eth0" already in the field, "not configured" has to clear it and
    // not merely leave it alone.
    data.setIntf(c.value);
    EXPECT_EQ(data.Intf, c.want) << c.value;
  }
  // The same phrase once more through the parser, under both keys that fill Intf. This shows that
  // the line's value reaches setIntf with its commas intact, and that the keys before and after it
  // do not disturb it.
  for (std::string_view key : {"Interface", "Listening device"}) {
    VRRPDataMap got = MustParse(fmt::format(
        " VRRP Instance = A\n   State = MASTER\n   {} = vrrp.1, vmac on eth0, xmit base i/f\n"
        "   Virtual Router ID = 1\n",
        key));
    EXPECT_EQ(got["A"].Intf, "vrrp.1") << key;
  }
}

// Priorities, the wanted state and the last transition as the releases write them; a release
// that does not write a line leaves its field empty rather than zero.
TEST(ParseVRRPDataTest, PrioritiesWantstateAndLastTransition) {
  const struct {
    std::string name;
    // Only the lines below the header; the loop puts " VRRP Instance = A" in front. A row can
    // still leave the instance, as the last one does with "other" in the first column, after which
    // its Priority and Last transition are dropped.
    std::string lines;
    // "Total priority" and "Master priority" have no field of their own: a dump with "Priority =
    // 100" and "Master priority = 7" yields a base priority of 100 and no effective priority. For
    // the last transition only the number counts, and the date in brackets after it is left out.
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
    VRRPDataMap got = MustParse(" VRRP Instance = A\n" + c.lines);
    // Guards the operator[] below, which would otherwise create the record it is asked for.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got["A"], c.want) << c.name;
  }
}

// One bad value fails the whole parse, not just its line or instance. The message begins with the
// field and ends with the converter's own reason, which separates text that is no number ("invalid
// syntax") from a number that does not fit ("value out of range").
TEST(ParseVRRPDataTest, BadValuesFailWithWrappedErrors) {
  const struct {
    // Put below the header of VI_1, the name that the State and negative delay messages repeat.
    // Twenty nines are well-formed digits but exceed the largest 64-bit integer,
    // 9223372036854775807, hence the range error; "-5" does convert and is refused afterwards for
    // its sign.
    std::string line;
    // Compared in full, quoting included. For "-1 (Thu Jan  1 00:00:00 1970)" the quoted text is
    // just "-1", so the bracketed date is cut off before conversion. The form of a time is checked
    // before its size: 1234567890123, with 13 digits, is a syntax error, while 100000000001.5,
    // with 12 before the point, is well formed and fails as larger than 1e11.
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
      // exported as a counter, which is never negative
      {"   Gratuitous ARP delay = -5", R"(instance "VI_1": "Gratuitous ARP delay" is negative: -5)"},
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
    Result<VRRPDataMap> got = ParseVRRPData(" VRRP Instance = VI_1\n" + c.line + "\n");
    // ASSERT, because a successful result has no error for the next line to read. It also ends the
    // test at the first bad value that is accepted.
    ASSERT_FALSE(got.ok()) << c.line;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(ParseVRRPDataTest, RealDump) {
  testing::FixtureFile file("two-instances.data");
  // A named variable, since this overload takes the reader by non-const reference and cannot bind
  // to a temporary.
  LineReader lines(file.file());
  Result<VRRPDataMap> got = ParseVRRPData(lines);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The addresses are kept as the dump words them, with the trailing "set" of an installed
  // address. VI_1 is master and its lines have it; VI_2 is in FAULT and its line does not.
  // ParseVIP turns that word into a flag later.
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
  // The fixture once more as one string: both overloads of ParseVRRPData must agree on the same
  // dump.
  EXPECT_EQ(*got, MustParse(testing::ReadFixture("two-instances.data")));
}

// "<address> <interface> <installed>" of each description, to compare whole lists.
std::vector<std::string> SplitVIPs(const std::vector<std::string>& descriptions) {
  std::vector<std::string> out;
  for (const std::string& description : descriptions) {
    std::optional<VIPAddress> vip = ParseVIP(description);
    out.push_back(vip ? fmt::format("{} {} {}", vip->Address, vip->Intf, vip->Installed)
                      : "invalid: " + description);
  }
  return out;
}

// Real dumps of each release, both modes (tests/fixtures/keepalived-*/vmac.conf, strict.conf
// and ipvlan.conf): instances on VMACs and ipvlans keepalived made, addresses on them, on
// another interface and on an address's own VMAC; and, under vrrp_strict, installed addresses
// with their firewall mark. The interfaces are the same in the data and the JSON dump.
TEST(ParseVRRPDataTest, RealVMACAndStrictDumpsOfEachRelease) {
  // What one instance must look like in both dumps. The address lists are in the form SplitVIPs
  // returns, not in the dump's wording.
  struct Instance {
    std::string name;
    std::string intf;
    std::vector<std::string> vips;
    std::vector<std::string> excluded;
  };
  // Builds the list for the "vmac" dumps, where the releases differ in one point only: the
  // interface that holds 192.0.2.65. The order of the instances matters, since the JSON records
  // are matched to it by position.
  const auto vmac = [](std::string_view own_vmac_intf) {
    return std::vector<Instance>{
        {"VI_vmac", "vrrp.61",
         {"192.0.2.61/24 vrrp.61 true", "192.0.2.62 vb true",
          fmt::format("192.0.2.65 {} true", own_vmac_intf)},
         {"192.0.2.63 vrrp.61 true"}},
        {"VI_named", "vrrp_web", {"192.0.2.64/24 vrrp_web true"}, {}},
        {"VI_v6", "vrrp6_db", {"fd00::63/64 vrrp6_db true"}, {}},
    };
  };
  const std::vector<Instance> strict{
      {"VI_strict", "vrrp.71", {"192.0.2.71/24 vrrp.71 true", "192.0.2.72 vb true"}, {}}};
  // From 2.2 on, an ipvlan instance's addresses are on the base interface.
  const auto ipvlan = [](std::string_view web, std::string_view other) {
    // The arguments change only where the addresses sit. The instance's own interface stays
    // ipvl_web or vrrp.92 in every release, so the two must not be derived from each other.
    return std::vector<Instance>{
        {"VI_ipvlan", "ipvl_web", {fmt::format("192.0.2.90/24 {} true", web)}, {}},
        {"VI_ipvlan2", "vrrp.92", {fmt::format("192.0.2.92/24 {} true", other)}, {}},
    };
  };
  const struct {
    std::string release;
    std::string dump;
    std::vector<Instance> want;
  } cases[] = {
      // 2.1.5 has no VMAC of an address's own: that address stays on vb.
      {"2.1.5", "vmac", vmac("vb")},
      {"2.2.7", "vmac", vmac("vrrp1.61")},
      {"2.3.3", "vmac", vmac("vrrp1.61")},
      {"2.1.5", "strict", strict},
      {"2.2.7", "strict", strict},
      {"2.3.3", "strict", strict},
      {"2.1.5", "ipvlan", ipvlan("ipvl_web", "vrrp.92")},
      {"2.2.7", "ipvlan", ipvlan("va", "vb")},
      {"2.3.3", "ipvlan", ipvlan("va", "vb")},
  };
  for (const auto& c : cases) {
    const std::string path = "../keepalived-" + c.release + "/" + c.dump;
    // Adds the dump's path to failures inside this loop; the messages below name only the
    // instance, and the same names recur in each release.
    SCOPED_TRACE(path);
    VRRPDataMap data = MustParse(testing::ReadFixture(path + ".data"));
    Result<std::vector<VRRP>> json = JSONParser{}.Parse(testing::ReadFixture(path + ".json"));
    ASSERT_TRUE(json.ok()) << json.error().message();
    // Both sizes must hold before the loop: the JSON records are indexed by position, and an index
    // past the end of a vector is undefined. Together with the name check below, the equal size
    // also proves that the data dump has no further instance.
    ASSERT_EQ(data.size(), c.want.size());
    ASSERT_EQ(json->size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const Instance& want = c.want[i];
      // Needed before the operator[] in the next lines, which would add an empty record for an
      // unknown name and hide that the parser did not find it.
      ASSERT_TRUE(data.contains(want.name)) << want.name;
      const VRRPData* from_data = &data[want.name];
      // The JSON parser returns a vector in the order of the document, the data parser a map
      // sorted by name; hence an index here and a name above.
      const VRRPData* from_json = &(*json)[i].Data;
      for (const VRRPData* got : {from_data, from_json}) {
        EXPECT_EQ(got->IName, want.name);
        EXPECT_EQ(got->Intf, want.intf) << want.name;
        // Compared after splitting, because the wording varies between releases, for instance in
        // the "@" base name or "use_vmac", while address, interface and installed flag are what
        // the expected lists fix.
        EXPECT_EQ(SplitVIPs(got->VIPs), want.vips) << want.name;
        EXPECT_EQ(SplitVIPs(got->ExcludedVIPs), want.excluded) << want.name;
      }
    }
  }
}

// ElementsAre demands exactly the listed entries, so a blank description stored as an empty string
// would fail as a second element. The carriage return case matters for dumps with "\r\n" line
// ends.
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
  // The position of a word is its state number, which is how the JSON dump gives a state; the loop
  // checks the mapping in both directions.
  const std::string_view words[] = {"INIT", "BACKUP", "MASTER", "FAULT"};
  for (std::int64_t n = 0; n < 4; ++n) {
    EXPECT_EQ(StateWord(n), words[n]);
    EXPECT_EQ(StateNumber(words[n]), n);
  }
  // The JSON parser relies on this empty word: it refuses a "state" or "wantstate" for which
  // StateWord returns nothing.
  EXPECT_EQ(StateWord(4), "");
  // Words are matched by exact case, in line with "State = backup" being an error in a data dump.
  EXPECT_EQ(StateNumber("master"), std::nullopt);
}

// The interface is the word after "dev" when there is one, whatever comes before it (keepalived
// writes "brd <broadcast>" or "peer <address>" there), without the base interface keepalived
// puts after an "@"; without a "dev" it is the third word.
TEST(ParseVIPTest, Cases) {
  const struct {
    std::string_view vip;
    // Two outcomes must stay apart: no value means the description is refused as a whole, while a
    // pair with an empty second part is a valid address on no interface, as for "dev @NOWHERE".
    // The search for "dev" starts after the first word: "dev x eth0" has the address "dev", finds
    // no "dev" after it and falls back to the third word.
    std::optional<std::pair<std::string, std::string>> want;
    // Rows that leave it out expect false. A "set" counts only if it is not the value of the word
    // before it: in "label set set" the first is the label and the second means installed, whereas
    // in "label set nftable_set" the only "set" is the label. After it may come iptable_set, then
    // nftable_set, but not nftable_set twice.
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
      // an interface on a base interface (VMAC, ipvlan, macvlan): its own name, up to the last
      // "@"; 2.1.5 writes no base, 2.2.7 and 2.3.3 "use_vmac" for an address's own VMAC
      {"192.0.2.61/24 dev vrrp.61@va scope global set", std::pair{"192.0.2.61/24", "vrrp.61"}, true},
      {"192.0.2.61/24 dev vrrp.61 scope global set", std::pair{"192.0.2.61/24", "vrrp.61"}, true},
      {"192.0.2.65 dev vrrp1.61@vb use_vmac scope global set", std::pair{"192.0.2.65", "vrrp1.61"},
       true},
      {"fd00::63/64 dev vrrp6_db@va scope global preferred_lft forever set",
       std::pair{"fd00::63/64", "vrrp6_db"}, true},
      {"10.0.0.1 dev a@b@eth0 scope global", std::pair{"10.0.0.1", "a@b"}},
      {"10.0.0.1 dev vrrp.1@ scope global", std::pair{"10.0.0.1", "vrrp.1"}},
      {"10.0.0.1 on eth0@x", std::pair{"10.0.0.1", "eth0"}},
      // an address on no interface: kept, with no interface
      {"10.0.0.1 dev (null)@NOWHERE scope global", std::pair{"10.0.0.1", ""}},
      {"10.0.0.1 dev @NOWHERE scope global set", std::pair{"10.0.0.1", ""}, true},
      {"10.0.0.1 dev @va scope global", std::pair{"10.0.0.1", ""}},
      // the firewall marks of vrrp_strict after "set"; alone they do not mean installed
      {"192.0.2.71/24 dev vrrp.71@va scope global set nftable_set",
       std::pair{"192.0.2.71/24", "vrrp.71"}, true},
      {"10.0.0.2 dev eth0 scope global set iptable_set", std::pair{"10.0.0.2", "eth0"}, true},
      {"10.0.0.2 dev eth0 scope global set iptable_set nftable_set", std::pair{"10.0.0.2", "eth0"},
       true},
      {"10.0.0.2 dev eth0 scope global nftable_set", std::pair{"10.0.0.2", "eth0"}},
      {"10.0.0.2 dev eth0 scope global iptable_set", std::pair{"10.0.0.2", "eth0"}},
      {"10.0.0.2 dev eth0 scope global set nftable_set nftable_set", std::pair{"10.0.0.2", "eth0"}},
      // "set" as the value of a word before it
      {"10.0.0.2 dev eth0 scope global label set", std::pair{"10.0.0.2", "eth0"}},
      {"10.0.0.2 dev eth0 scope global label set set", std::pair{"10.0.0.2", "eth0"}, true},
      {"10.0.0.2 dev eth0 scope global label set nftable_set", std::pair{"10.0.0.2", "eth0"}},
      {"10.0.0.2 dev eth0 scope global track_group set", std::pair{"10.0.0.2", "eth0"}},
      {"10.0.0.2 dev set", std::pair{"10.0.0.2", "set"}},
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
    // Once both sides agree on having a value, the check of got below also covers reading the
    // expected pair. Without it, a description wrongly accepted would lead to reading an empty
    // optional.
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
