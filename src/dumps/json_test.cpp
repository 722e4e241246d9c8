/*
 * Checks the JSON dump parser against tables of small inputs and against one dump fixture.
 * Accepted inputs go through a helper that unwraps the result, and the records are compared whole,
 * so a field that ends up set by mistake fails a case just as a missing one does. Refused inputs
 * are run twice over: one table asks only that they fail with some message, another pins the exact
 * wording. Two further tests bound the length of messages about huge tokens and hold the stream
 * and text overloads to the same records.
 */
#include "dumps/json.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/excerpt.h"
#include "support/dump_fixtures.h"

namespace zorvane::dumps {
namespace {

// Unwraps a parse that is expected to succeed. A failure is recorded without ending the test, so
// the remaining rows of a table still run.
std::vector<VRRP> MustParse(std::string_view text) {
  Result<std::vector<VRRP>> got = JSONParser{}.Parse(text);
  EXPECT_TRUE(got.ok()) << text << ": " << got.error().message();
  // The empty vector keeps a failed result from being dereferenced. It would compare equal to an
  // expected empty list, so for rows such as "[]" it is the check above that catches a failure.
  return got.ok() ? *got : std::vector<VRRP>{};
}

// A record with nothing but its name set; every other field keeps its default, as after parsing an
// element that holds only "iname".
VRRP Named(std::string name) { return VRRP{.Data = VRRPData{.IName = std::move(name)}}; }

// Duplicates are judged by name, and an absent name counts as the empty one. In the row with five
// elements, the second "A" falls to the first, which keeps vrid 1, and the second null falls to
// the first null, so three records remain: A, B and an unnamed one.
TEST(JSONParserTest, Cases) {
  const struct {
    std::string name;
    std::string input;
    // Fields not listed in a record stand at their defaults and are compared too. That is how the
    // nested-values row proves that "vrid":9 inside the unknown "o" does not reach VRID, and that
    // the "data" inside "extra" adds no record.
    std::vector<VRRP> want;
  } cases[] = {
      {"empty array", "[]", {}},
      {"null", "null", {}},
      {"leading white space", " \n\t[]", {}},
      {"null element is a zero record", "[null]", {VRRP{}}},
      {"data without stats", R"([{"data":{"iname":"A","vrid":7}}])",
       {VRRP{.Data = VRRPData{.IName = "A", .VRID = 7}}}},
      {"unknown keys in an element", R"([{"x":1,"y":{"z":[1]}}])", {VRRP{}}},
      {"unknown keys with nested values",
       R"([{"meta":{"a":[1,{"b":[[]]}],"c":null},"data":{"track":[{"x":1}],"iname":"A",)"
       R"("o":{"vrid":9},"vips":["v"]},"stats":{"x":[1.5,"s",true],"advert_sent":3},)"
       R"("extra":[{"data":{"iname":"B"}}]}])",
       {VRRP{.Data = VRRPData{.IName = "A", .VIPs = {"v"}}, .Stats = VRRPStats{.AdvertSent = 3}}}},
      {"of two elements of the same name the first",
       R"([{"data":{"iname":"A","vrid":1}},{"data":{"iname":"B"}},{"data":{"iname":"A"}},null,)"
       R"(null])",
       {VRRP{.Data = VRRPData{.IName = "A", .VRID = 1}}, Named("B"), VRRP{}}},
      {"keys without regard to case",
       R"([{"DATA":{"STATE":2,"WantState":1,"IfP_IfName":"eth0","VIPs":["a"],"EVIPS":["b"]},)"
       R"("Stats":{"ADVERT_RCVD":4}}])",
       {VRRP{.Data = VRRPData{.State = 2, .WantState = 1, .Intf = "eth0", .VIPs = {"a"},
                              .ExcludedVIPs = {"b"}},
             .Stats = VRRPStats{.AdvertRcvd = 4}}}},
      {"nulls leave zero values",
       R"([{"data":{"iname":null,"state":null,"vips":null},"stats":null}])", {VRRP{}}},
      {"null inside an address list is an empty entry", R"([{"data":{"vips":["a",null]}}])",
       {VRRP{.Data = VRRPData{.VIPs = {"a", ""}}}}},
      {"a repeated list replaces the earlier one",
       R"([{"data":{"vips":["a","b"],"vips":["c"]}}])",
       {VRRP{.Data = VRRPData{.VIPs = {"c"}}}}},
      {"repeated data objects merge", R"([{"data":{"iname":"A"},"data":{"vrid":2}}])",
       {VRRP{.Data = VRRPData{.IName = "A", .VRID = 2}}}},
      {"states, counters and delay in range",
       R"([{"data":{"state":3,"wantstate":0,"vrid":-1,"garp_delay":0},"stats":{"auth_failure":0,)"
       R"("pri_zero_sent":9223372036854775807}}])",
       {VRRP{.Data = VRRPData{.State = 3, .WantState = 0, .VRID = -1},
             .Stats = VRRPStats{.PRIZeroSent = 9223372036854775807}}}},
      {"priorities, wanted state and last transition",
       R"([{"data":{"base_priority":150,"effective_priority":140,"wantstate":3,)"
       R"("last_transition":1797348820.921348}}])",
       {VRRP{.Data = VRRPData{.WantState = kStateFault,
                              .BasePriority = 150,
                              .EffectivePriority = 140,
                              .LastTransition = 1797348820.921348}}}},
      {"last transition in whole seconds", R"([{"data":{"last_transition":1797348820}}])",
       {VRRP{.Data = VRRPData{.LastTransition = 1797348820.0}}}},
      {"a release without those keys leaves them empty, not zero",
       R"([{"data":{"iname":"A","master_priority":9}}])", {Named("A")}},
      {"nulls leave them empty",
       R"([{"data":{"base_priority":null,"effective_priority":null,"wantstate":null,)"
       R"("last_transition":null}}])",
       {VRRP{}}},
      {"escapes decoded", R"([{"data":{"iname":"a\"b\u00e9\/"}}])", {Named("a\"b\xc3\xa9/")}},
      {"text after the first document ignored", R"([{"data":{"iname":"A"}}] [1] {)",
       {Named("A")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustParse(c.input), c.want) << c.name;
  }
}

// Numbers sit just past a limit where that matters: 9223372036854775808 is one more than the
// largest signed 64-bit integer, 1e12 is above the 1e11 bound of "last_transition", and 1e400 does
// not fit a double at all. The integral 1.0 is refused because the notation counts, not the value.
// In the last row a good record comes before the bad one, and the parse must still fail as a
// whole.
TEST(JSONParserTest, FailuresReturnNoRecords) {
  const struct {
    std::string name;
    std::string input;
  } cases[] = {
      {"empty input", ""},
      {"only white space", "  \n"},
      {"malformed", R"([{"data":{"iname":"A"})"},
      {"top-level object", R"({"data":{}})"},
      {"top-level number", "1"},
      {"element not an object", R"([1])"},
      {"element an array", R"([[]])"},
      {"data not an object", R"([{"data":[]}])"},
      {"stats a string", R"([{"stats":"x"}])"},
      {"string for an integer", R"([{"data":{"state":"2"}}])"},
      {"fraction for an integer", R"([{"data":{"vrid":1.5}}])"},
      {"exponent for an integer", R"([{"stats":{"advert_sent":1e3}}])"},
      {"integral float", R"([{"data":{"vrid":1.0}}])"},
      {"beyond 64 bits", R"([{"data":{"vrid":9223372036854775808}}])"},
      {"far beyond 64 bits", R"([{"data":{"vrid":123456789012345678901234567890}}])"},
      {"boolean for an integer", R"([{"data":{"garp_delay":true}}])"},
      {"number for a text", R"([{"data":{"iname":5}}])"},
      {"string for a list", R"([{"data":{"vips":"a"}}])"},
      {"number in a list", R"([{"data":{"evips":["a",1]}}])"},
      {"string for a priority", R"([{"data":{"base_priority":"150"}}])"},
      {"fraction for a priority", R"([{"data":{"effective_priority":149.5}}])"},
      {"string for the last transition", R"([{"data":{"last_transition":"1797348820.9"}}])"},
      {"negative last transition", R"([{"data":{"last_transition":-1.5}}])"},
      {"negative whole last transition", R"([{"data":{"last_transition":-1}}])"},
      {"last transition past the bound", R"([{"data":{"last_transition":1e12}}])"},
      {"last transition beyond double", R"([{"data":{"last_transition":1e400}}])"},
      {"last transition beyond 64 bits", R"([{"data":{"last_transition":99999999999999999999}}])"},
      {"type error after good records", R"([{"data":{"iname":"A"}},{"data":{"vrid":"x"}}])"},
  };
  for (const auto& c : cases) {
    Result<std::vector<VRRP>> got = JSONParser{}.Parse(c.input);
    EXPECT_FALSE(got.ok()) << c.name;
    // The error is read only from a failed result; a parse that wrongly succeeds has already been
    // reported above, and the loop goes on.
    if (!got.ok()) {
      EXPECT_FALSE(got.error().message().empty()) << c.name;
    }
  }
}

// Messages are compared in full, so changing the parser's wording means changing this table. A key
// of the wrong type is quoted as the input spells it ("State"). Range errors must name the
// instance even when "iname" comes after the bad value, as in the rows with state 99 and with
// "stats" before "data", so the range cannot be judged for good until the name is known.
TEST(JSONParserTest, ErrorsNameTheKeyAndTheInstance) {
  const struct {
    std::string input;
    std::string error;
  } cases[] = {
      {R"([{"data":{"State":"MASTER"}}])",
       R"(cannot read JSON dump: key "State" holds string, not a 64-bit integer)"},
      // Values keepalived never writes; the instance's name may follow them.
      {R"([{"data":{"state":99,"iname":"VI_1"}}])",
       R"(cannot read JSON dump: instance "VI_1": "state" is 99, not a VRRP state (0 to 3))"},
      {R"([{"data":{"iname":"VI_1","state":-1}}])",
       R"(cannot read JSON dump: instance "VI_1": "state" is -1, not a VRRP state (0 to 3))"},
      {R"([{"data":{"iname":"VI_1","wantstate":-5}}])",
       R"(cannot read JSON dump: instance "VI_1": "wantstate" is -5, not a VRRP state (0 to 3))"},
      {R"([{"stats":{"advert_rcvd":-9223372036854775808},"data":{"iname":"VI_1"}}])",
       R"(cannot read JSON dump: instance "VI_1": "advert_rcvd" is negative: -9223372036854775808)"},
      {R"([{"data":{"iname":"VI_1"},"stats":{"pri_zero_sent":-1}}])",
       R"(cannot read JSON dump: instance "VI_1": "pri_zero_sent" is negative: -1)"},
      {R"([{"data":{"iname":"VI_1","garp_delay":-5}}])",
       R"(cannot read JSON dump: instance "VI_1": "garp_delay" is negative: -5)"},
      // checked before the second of a name is dropped
      {R"([{"data":{"iname":"A"}},{"data":{"iname":"A","state":4}}])",
       R"(cannot read JSON dump: instance "A": "state" is 4, not a VRRP state (0 to 3))"},
  };
  for (const auto& c : cases) {
    Result<std::vector<VRRP>> got = JSONParser{}.Parse(c.input);
    // Ends the test at the first input that parses, since the next line needs an error to read.
    ASSERT_FALSE(got.ok()) << c.input;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// The parser's messages quote the token they stopped at; a forged dump's token may be as long
// as the dump. The error keeps an excerpt.
TEST(JSONParserTest, ErrorsQuoteAnExcerptOfAHugeBadToken) {
  // Digits for a number far beyond the range of a double, so the whole run is one bad token.
  const std::string long_run(200000, '9');
  // Three ways to a bad token of about 200,000 bytes: a string that is never closed, a number out
  // of range, and a key holding a raw control character, which JSON allows only in escaped form.
  for (const std::string& input : {R"([{"data":{"iname":")" + std::string(200000, 'a'),
                                   R"([{"data":{"last_transition":)" + long_run + "}}]",
                                   "[{\"" + std::string(200000, 'k') + "\x01\":1}]"}) {
    Result<std::vector<VRRP>> got = JSONParser{}.Parse(input);
    ASSERT_FALSE(got.ok());
    // Twice the excerpt limit leaves room for the fixed words around the quoted part, yet is far
    // below the token's length.
    EXPECT_LT(got.error().message().size(), 2 * kMaxQuotedBytes)
        << got.error().message().substr(0, 200);
    // The cut has to be visible: the message says how many bytes were left out.
    EXPECT_NE(got.error().message().find(" more bytes)"), std::string::npos)
        << got.error().message().substr(0, 200);
  }
}

// Runs a complete dump of two instances through the parser, one master and one in fault.
TEST(JSONParserTest, RealDump) {
  std::ifstream in(testing::FixturePath("two-instances.json"), std::ios::binary);
  ASSERT_TRUE(in);
  Result<std::vector<VRRP>> got = JSONParser{}.Parse(in);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // VI_2 lists no excluded addresses and no counters here, so those must come out empty and zero.
  std::vector<VRRP> want{
      VRRP{.Data = VRRPData{.IName = "VI_1",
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
                            .LastTransition = 1797348820.921348},
           .Stats = VRRPStats{.AdvertSent = 786, .BecomeMaster = 1}},
      VRRP{.Data = VRRPData{.IName = "VI_2",
                            .State = kStateFault,
                            .WantState = kStateFault,
                            .Intf = "va",
                            .GArpDelay = 5,
                            .VRID = 52,
                            .VIPs = {"10.200.0.200 dev va scope global"},
                            .BasePriority = 100,
                            .EffectivePriority = 100,
                            .LastTransition = 1797348817.500915}},
  };
  EXPECT_EQ(*got, want);
  // The same fixture through the text overload must give the same records as the stream did.
  EXPECT_EQ(MustParse(testing::ReadFixture("two-instances.json")), want);
}

}  // namespace
}  // namespace zorvane::dumps
