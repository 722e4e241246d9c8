#include "base/yaml.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zorvane::yaml {
namespace {

// Every word the settings readers took as a boolean before they shared this, and the ones next
// to them that they refused.
TEST(YamlBoolean, TakesTheYaml11WordsInPlainScalarsOnly) {
  const struct {
    std::string text;
    std::optional<bool> want;
  } cases[] = {
      {"y", true},       {"Y", true},        {"yes", true},     {"Yes", true},
      {"YES", true},     {"true", true},     {"True", true},    {"TRUE", true},
      {"on", true},      {"On", true},       {"ON", true},      {"n", false},
      {"N", false},      {"no", false},      {"No", false},     {"NO", false},
      {"false", false},  {"False", false},   {"FALSE", false},  {"off", false},
      {"Off", false},    {"OFF", false},
      // Quoted or tagged text is text, whatever it says.
      {"\"true\"", std::nullopt}, {"'no'", std::nullopt}, {"!!str yes", std::nullopt},
      // Mixed case, numbers, other words and nothing are not booleans.
      {"tRUE", std::nullopt}, {"yES", std::nullopt}, {"oN", std::nullopt},
      {"1", std::nullopt},    {"0", std::nullopt},   {"enabled", std::nullopt},
      {"~", std::nullopt},    {"[true]", std::nullopt}, {"{a: true}", std::nullopt},
  };
  for (const auto& c : cases) {
    Result<YAML::Node> root = Parse("key: " + c.text);
    ASSERT_TRUE(root.ok()) << c.text << ": " << root.error().message();
    EXPECT_EQ(Boolean((*root)["key"]), c.want) << c.text;
  }
}

TEST(YamlScalars, TellTextKindsAndLines) {
  Result<YAML::Node> root =
      Parse("plain: 8\nquoted: \"8\"\ntagged: !!str 8\nlist: [1]\nmap: {a: 1}\n");
  ASSERT_TRUE(root.ok()) << root.error().message();
  EXPECT_FALSE(IsText((*root)["plain"]));
  EXPECT_TRUE(IsText((*root)["quoted"]));
  EXPECT_TRUE(IsText((*root)["tagged"]));
  EXPECT_EQ(Kind((*root)["plain"]), "a scalar");
  EXPECT_EQ(Kind((*root)["list"]), "a sequence");
  EXPECT_EQ(Kind((*root)["map"]), "a mapping");
  EXPECT_EQ(KeyProblem((*root)["list"], "list", "a sequence where text belongs").message(),
            "line 4: a sequence where text belongs for key \"list\"");
}

TEST(YamlParse, ASyntaxErrorIsAValueNamingItsPlace) {
  Result<YAML::Node> root = Parse("a: [1,\n");
  ASSERT_FALSE(root.ok());
  EXPECT_NE(root.error().message().find("line"), std::string::npos) << root.error().message();
}

}  // namespace
}  // namespace zorvane::yaml
