// End to end: the real keepalived 2.2.7 dumps of tests/fixtures, read by the real parsers,
// collected, gathered and written as exposition text, must match tests/golden exactly.
// Set ZORVANE_UPDATE_GOLDEN=1 to rewrite the golden file on purpose, then review its diff.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "collection/exporter_metrics.h"
#include "collection/keepalived_collector.h"
#include "collection/registry.h"
#include "dumps/data.h"
#include "dumps/json.h"
#include "dumps/scripts.h"
#include "dumps/stats.h"
#include "exposition/text_format.h"
#include "support/collection_support.h"

namespace zorvane::collection {
namespace {

using namespace testing;  // the fakes

const std::string kFixtures = std::string(ZORVANE_FIXTURES_DIR) + "/keepalived-2.2.7/";
const std::string kGoldenDir = std::string(ZORVANE_SOURCE_DIR) + "/tests/golden/";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A set of dumps written by one real keepalived, and the exposition kept for it.
struct FixtureSet {
  std::string dumps;   // <dumps>.data, .stats and .json under tests/fixtures
  std::string golden;  // under tests/golden
};

// two-instances: a MASTER with VIPs and an excluded one, an instance in FAULT, two tracker
// scripts. names-and-brd: instance names holding ":", "=" and blanks, VIPs written with a
// broadcast address and on another interface than their instance's.
const FixtureSet kSets[] = {
    {"two-instances", "fixture-metrics.txt"},
    {"names-and-brd", "fixture-names-and-brd-metrics.txt"},
};

// Serves the fixture dumps through the real parsers, as host access does with keepalived's.
std::shared_ptr<FakeAccess> FixtureAccess(const std::string& dumps) {
  const std::string stem = kFixtures + dumps;
  auto access = std::make_shared<FakeAccess>();
  access->version = *Version::Parse("2.2.7");  // the release that wrote them
  access->data = [stem] { return dumps::ParseVRRPData(ReadFile(stem + ".data")); };
  access->stats = [stem] { return dumps::ParseStats(ReadFile(stem + ".stats")); };
  access->scripts = [stem] {
    return dumps::TextParser().ParseVRRPScript(ReadFile(stem + ".data"));
  };
  access->json = [stem] { return dumps::JSONParser().Parse(ReadFile(stem + ".json")); };
  return access;
}

// Gathers through the exporter's Registry, as a scrape does, and writes the text format.
std::string Scrape(const std::string& dumps, bool use_json, const std::string& check_command) {
  FakeTime time;
  FixedRandom random(0.5);
  auto collector = std::make_shared<KeepalivedCollector>(
      use_json, check_command, FixtureAccess(dumps), BackoffEnv{&time, &time, &random});
  auto registry = std::make_shared<Registry>();
  registry->Register(collector);
  exposition::Registry gatherer;
  EXPECT_TRUE(RegisterPrometheus(gatherer, registry).ok());

  LogCapture quiet;  // the collector logs its records at error level on every scrape
  Result<std::vector<exposition::MetricFamily>> families = gatherer.Gather();
  quiet.Stop();
  if (!families.ok()) {
    ADD_FAILURE() << families.error().message();
    return "";
  }
  std::string text;
  exposition::WriteText(*families, text);
  return text;
}

TEST(GoldenOutput, FixtureDumpsInTextMode) {
  const char* update = std::getenv("ZORVANE_UPDATE_GOLDEN");
  const bool rewrite = update != nullptr && std::string(update) == "1";
  for (const FixtureSet& set : kSets) {
    SCOPED_TRACE(set.dumps);
    const std::string golden = kGoldenDir + set.golden;
    const std::string got = Scrape(set.dumps, false, "true");
    if (rewrite) {
      std::filesystem::create_directories(kGoldenDir);
      std::ofstream(golden, std::ios::binary) << got;
      continue;
    }
    const std::string want = ReadFile(golden);
    ASSERT_FALSE(want.empty()) << golden << " is missing; ZORVANE_UPDATE_GOLDEN=1 writes it";
    EXPECT_EQ(got, want) << "the exposition differs from " << golden
                         << "; if the change is intended, rerun with ZORVANE_UPDATE_GOLDEN=1";
  }
  if (rewrite) GTEST_SKIP() << "rewrote the golden files in " << kGoldenDir;
}

// The JSON dump of the same keepalived gives the same families, less the tracker scripts.
TEST(GoldenOutput, JsonModeMatchesTextModeWithoutScripts) {
  for (const FixtureSet& set : kSets) {
    SCOPED_TRACE(set.dumps);
    std::istringstream text_mode(Scrape(set.dumps, false, "true"));
    std::string want;
    for (std::string line; std::getline(text_mode, line);) {
      if (line.find("keepalived_script_") == std::string::npos) want += line + "\n";
    }
    EXPECT_EQ(Scrape(set.dumps, true, "true"), want);
  }
}

// promtool lints the whole exposition of a scrape as Prometheus would see it: keepalived's
// families and the exporter's own.
TEST(GoldenOutput, PromtoolFindsNothingToComplainAbout) {
  const char* promtool = "/usr/bin/promtool";
  if (::access(promtool, X_OK) != 0) GTEST_SKIP() << "promtool is not installed at " << promtool;
  auto registry = std::make_shared<Registry>();
  registry->Register(std::make_shared<ExporterMetrics>("1.0.0", "abc123"));
  exposition::Registry gatherer;
  ASSERT_TRUE(RegisterPrometheus(gatherer, registry).ok());
  Result<std::vector<exposition::MetricFamily>> own = gatherer.Gather();
  ASSERT_TRUE(own.ok()) << own.error().message();
  std::string text = Scrape("two-instances", false, "true");
  exposition::WriteText(*own, text);

  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("zorvane-promtool-" + std::to_string(::getpid()));
  std::ofstream(file) << text;
  const std::string command = std::string(promtool) + " check metrics < '" + file.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = ::pclose(pipe);
  std::filesystem::remove(file);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "") << text;
}

}  // namespace
}  // namespace zorvane::collection
