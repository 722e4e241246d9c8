// End to end: the real keepalived 2.2.7 dumps of tests/fixtures, read by the real parsers,
// collected, gathered and written as exposition text, must match tests/golden exactly.
// Set ZORVANE_UPDATE_GOLDEN=1 to rewrite the golden file on purpose, then review its diff.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "collection/keepalived_collector.h"
#include "collection/registry.h"
#include "collection/test_support.h"
#include "dumps/data.h"
#include "dumps/json.h"
#include "dumps/scripts.h"
#include "dumps/stats.h"
#include "platform/metrics/text_format.h"

namespace zorvane::collection {
namespace {

using namespace testing;  // the fakes

const std::string kFixtures = std::string(ZORVANE_FIXTURES_DIR) + "/keepalived-2.2.7/";
const std::string kGolden = std::string(ZORVANE_SOURCE_DIR) + "/tests/golden/fixture-metrics.txt";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Serves the fixture dumps through the real parsers, as host access does with keepalived's.
std::shared_ptr<FakeAccess> FixtureAccess() {
  auto access = std::make_shared<FakeAccess>();
  access->data = [] { return dumps::ParseVRRPData(ReadFile(kFixtures + "two-instances.data")); };
  access->stats = [] { return dumps::ParseStats(ReadFile(kFixtures + "two-instances.stats")); };
  access->scripts = [] {
    return dumps::TextParser().ParseVRRPScript(ReadFile(kFixtures + "two-instances.data"));
  };
  access->json = [] { return dumps::JSONParser().Parse(ReadFile(kFixtures + "two-instances.json")); };
  return access;
}

// Gathers through the exporter's Registry, as a scrape does, and writes the text format.
std::string Scrape(bool use_json, const std::string& check_command) {
  FakeTime time;
  FixedRandom random(0.5);
  auto collector = std::make_shared<KeepalivedCollector>(use_json, check_command, FixtureAccess(),
                                                         BackoffEnv{&time, &time, &random});
  auto registry = std::make_shared<Registry>();
  registry->Register(collector);
  prom::Registry gatherer;
  EXPECT_TRUE(RegisterPrometheus(gatherer, registry).ok());

  LogCapture quiet;  // the collector logs its records at error level on every scrape
  Result<std::vector<prom::MetricFamily>> families = gatherer.Gather();
  quiet.Stop();
  if (!families.ok()) {
    ADD_FAILURE() << families.error().message();
    return "";
  }
  std::string text;
  prom::WriteText(*families, text);
  return text;
}

TEST(GoldenOutput, FixtureDumpsInTextMode) {
  const std::string got = Scrape(false, "true");
  const char* update = std::getenv("ZORVANE_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::filesystem::create_directories(std::filesystem::path(kGolden).parent_path());
    std::ofstream(kGolden, std::ios::binary) << got;
    GTEST_SKIP() << "rewrote " << kGolden;
  }
  const std::string want = ReadFile(kGolden);
  ASSERT_FALSE(want.empty()) << kGolden << " is missing; ZORVANE_UPDATE_GOLDEN=1 writes it";
  EXPECT_EQ(got, want) << "the exposition differs from " << kGolden
                       << "; if the change is intended, rerun with ZORVANE_UPDATE_GOLDEN=1";
}

// The JSON dump of the same keepalived gives the same families, less the tracker scripts.
TEST(GoldenOutput, JsonModeMatchesTextModeWithoutScripts) {
  std::istringstream text_mode(Scrape(false, "true"));
  std::string want;
  for (std::string line; std::getline(text_mode, line);) {
    if (line.find("keepalived_script_") == std::string::npos) want += line + "\n";
  }
  EXPECT_EQ(Scrape(true, "true"), want);
}

}  // namespace
}  // namespace zorvane::collection
