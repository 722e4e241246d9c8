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

const char* const kReleases[] = {"2.1.5", "2.2.7", "2.3.3"};  // the keepalived of Debian 11-13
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

// Serves the fixture dumps of a keepalived release through the real parsers, as host access
// does with keepalived's.
std::shared_ptr<FakeAccess> FixtureAccess(const std::string& dumps,
                                          const std::string& release = "2.2.7") {
  const std::string stem =
      std::string(ZORVANE_FIXTURES_DIR) + "/keepalived-" + release + "/" + dumps;
  auto access = std::make_shared<FakeAccess>();
  access->version = *Version::Parse(release);  // the release that wrote them
  access->data = [stem] { return dumps::ParseVRRPData(ReadFile(stem + ".data")); };
  access->stats = [stem] { return dumps::ParseStats(ReadFile(stem + ".stats")); };
  access->scripts = [stem] {
    return dumps::TextParser().ParseVRRPScript(ReadFile(stem + ".data"));
  };
  access->json = [stem] { return dumps::JSONParser().Parse(ReadFile(stem + ".json")); };
  return access;
}

// Gathers through the exporter's Registry, as a scrape does, and writes the text format.
std::string Scrape(const std::string& dumps, bool use_json, const std::string& check_command,
                   const std::string& release = "2.2.7") {
  FakeTime time;
  FixedRandom random(0.5);
  auto collector = std::make_shared<KeepalivedCollector>(
      use_json, check_command, FixtureAccess(dumps, release), BackoffEnv{&time, &time, &random});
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

bool Rewriting() {
  const char* update = std::getenv("ZORVANE_UPDATE_GOLDEN");
  return update != nullptr && std::string(update) == "1";
}

// Compares an exposition with a golden file of tests/golden, or rewrites the file.
void ExpectGolden(const std::string& name, const std::string& got) {
  const std::string golden = kGoldenDir + name;
  if (Rewriting()) {
    std::filesystem::create_directories(kGoldenDir);
    std::ofstream(golden, std::ios::binary) << got;
    return;
  }
  const std::string want = ReadFile(golden);
  ASSERT_FALSE(want.empty()) << golden << " is missing; ZORVANE_UPDATE_GOLDEN=1 writes it";
  EXPECT_EQ(got, want) << "the exposition differs from " << golden
                       << "; if the change is intended, rerun with ZORVANE_UPDATE_GOLDEN=1";
}

TEST(GoldenOutput, FixtureDumpsInTextMode) {
  for (const FixtureSet& set : kSets) {
    SCOPED_TRACE(set.dumps);
    ExpectGolden(set.golden, Scrape(set.dumps, false, "true"));
  }
  if (Rewriting()) GTEST_SKIP() << "rewrote the golden files in " << kGoldenDir;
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

// The dumps that the keepalived of each release wrote with keepalived's documented example of
// an address listed twice (duplicates.conf: plainly and with a label, once more on another
// interface, an excluded one twice): 2.1.5 and 2.2.7 keep every entry, 2.3.3 drops the
// repeats. One sample per instance, interface and address, in text mode and, less the
// scripts, in JSON mode.
TEST(GoldenOutput, AnAddressListedTwiceInTheDumpsOfEachRelease) {
  for (const char* release : kReleases) {
    SCOPED_TRACE(release);
    const std::string text = Scrape("duplicates", false, "true", release);
    ExpectGolden(std::string("fixture-") + release + "-duplicates-metrics.txt", text);
    EXPECT_EQ(Scrape("duplicates", true, "true", release), text);  // it has no scripts
  }
  if (Rewriting()) GTEST_SKIP() << "rewrote the golden files in " << kGoldenDir;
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
