/*
 * Runs the tracker script parser over short dump texts and one fixture dump and compares the whole
 * list of records, order included. The table of cases goes through the text overload by way of
 * MustParse, while the fixture goes through both overloads, which must give the same two scripts.
 * A record is written as name, Status word and State word, and a word that was not read is
 * expected as an empty string.
 */
#include "dumps/scripts.h"

#include <gtest/gtest.h>


#include "support/dump_fixtures.h"

namespace zorvane::dumps {
namespace {

// Reports a failed parse and still returns an empty list, so the caller's comparison runs without
// reading a value that is not there. For a case that wants no scripts, the expectation in here is
// the only one that shows the failure.
std::vector<VRRPScript> MustParse(std::string_view text) {
  Result<std::vector<VRRPScript>> got = TextParser{}.ParseVRRPScript(text);
  EXPECT_TRUE(got.ok()) << got.error().message();
  return got.ok() ? *got : std::vector<VRRPScript>{};
}

TEST(ParseVRRPScriptTest, Cases) {
  // In the colon case, "State = running: since boot" splits into the key "State = running" and the
  // value "since boot"; that key is not "State", so the word stays empty.
  const struct {
    std::string name;
    std::string input;
    std::vector<VRRPScript> want;
  } cases[] = {
      {"no script header", "   State = idle\n Status = GOOD\n", {}},
      {"header alone", " VRRP Script = chk\n", {{"chk", "", ""}}},
      {"indented header, both separators",
       "\t    VRRP Script = chk\n   Status: GOOD\n   State = idle\n",
       {{"chk", "GOOD", "idle"}}},
      {"no blank after = is no header", " VRRP Script =chk\n   State = idle\n", {}},
      {"two blanks after = keep one in the name", " VRRP Script =  chk\n",
       {{" chk", "", ""}}},
      {"colon wins over =", " VRRP Script = chk\n   State = running: since boot\n",
       {{"chk", "", ""}}},
      {"value keeps further separators", " VRRP Script = chk\n   Status: a: b\n",
       {{"chk", "a: b", ""}}},
      {"keys compared exactly", " VRRP Script = chk\n   status = GOOD\n   STATE = idle\n",
       {{"chk", "", ""}}},
      {"later line wins", " VRRP Script = chk\n   State = idle\n   State = running\n",
       {{"chk", "", "running"}}},
      {"same name twice gives two records", " VRRP Script = a\n VRRP Script = a\n",
       {{"a", "", ""}, {"a", "", ""}}},
      {"section banner ends the script",
       " VRRP Script = chk\n   State = idle\n------< Interfaces >------\n Name = lo\n"
       "   State = UP, RUNNING\n   Status = DOWN\n",
       {{"chk", "", "idle"}}},
      {"a header after a banner starts a script again",
       "------< VRRP Scripts >------\n VRRP Script = a\n------< X >------\n"
       " VRRP Script = b\n   State = running\n",
       {{"a", "", ""}, {"b", "", "running"}}},
      {"carriage returns", " VRRP Script = chk\r\n   Status = BAD\r\n",
       {{"chk", "BAD", ""}}},
      // keepalived writes instance names whole, punctuation and all, under the script.
      {"tracked instance names are no keys",
       " VRRP Script = chk\n   Status = GOOD\n   VRRP instances :\n     Status = BAD\n"
       "   Tracking instances :\n     Status: BAD, weight 0\n     State = x, weight 0\n"
       "   State = idle\n",
       {{"chk", "GOOD", "idle"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustParse(c.input), c.want) << c.name;
  }
}

TEST(ParseVRRPScriptTest, RealDumpKeepsLastScriptState) {
  // The section after the scripts is "Interfaces", full of "State = UP, RUNNING" lines; they
  // must not reach chk_bad.
  testing::FixtureFile file("two-instances.data");
  LineReader lines(file.file());
  std::vector<VRRPScript> want{{"chk_ok", "GOOD", "idle"}, {"chk_bad", "BAD", "idle"}};
  Result<std::vector<VRRPScript>> got = TextParser{}.ParseVRRPScript(lines);
  // Stops the test on an error, because the next line reads the parsed value.
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, want);
  EXPECT_EQ(MustParse(testing::ReadFixture("two-instances.data")), want);
}

}  // namespace
}  // namespace zorvane::dumps
