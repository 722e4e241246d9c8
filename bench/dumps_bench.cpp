// The dump readers on a dump of 1,000 VRRP instances (about 17,000 data dump lines), built
// from the real keepalived 2.2.7 dumps of tests/fixtures.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "dumps/data.h"
#include "dumps/json.h"
#include "dumps/scripts.h"
#include "dumps/stats.h"
#include "platform/files.h"

namespace {

// Times the dump readers on one shared set of synthetic dumps. The first call of Get() builds them
// by cutting one instance out of each fixture and repeating it under new names; the benchmarks
// then borrow the strings by const reference. Each calls Get() before its loop, so the building is
// not timed. Throughput is the input's length times the iterations.
constexpr int kInstances = 1000;

std::string FixturesDir() {
#ifdef ZORVANE_FIXTURES_DIR
  return ZORVANE_FIXTURES_DIR;
#else
  const std::string self = __FILE__;  // <source>/bench/dumps_bench.cpp
  // "/src/bench/dumps_bench.cpp" is cut at its last slash, giving "/src/bench/../tests/fixtures".
  return self.substr(0, self.rfind('/')) + "/../tests/fixtures";
#endif
}

std::string ReadFixture(const std::string& name) {
  // A fixture that cannot be opened gives an empty string here; Between then finds no `from` and
  // its substr throws std::out_of_range.
  std::ifstream in(FixturesDir() + "/keepalived-2.2.7/" + name);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// `text` between the first `from` and the first `to` after it.
std::string Between(const std::string& text, const std::string& from, const std::string& to) {
  std::size_t begin = text.find(from);
  // The result keeps `from` and leaves out `to`. Without a `to`, `end` is npos and the block runs
  // to the end of the text.
  std::size_t end = text.find(to, begin + 1);
  return text.substr(begin, end - begin);
}

std::string Renamed(std::string block, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text. Renaming VI_1 to VI_10 leaves "VI_1" inside the
  // new name, so searching again from `at` would never end.
  for (std::size_t at = block.find(from); at != std::string::npos;
       at = block.find(from, at + to.size())) {
    block.replace(at, from.size(), to);
  }
  return block;
}

// The fixture's first instance (and its counters) repeated under new names.
struct Dumps {
  std::string data, stats, json;
  Dumps() {
    const std::string real_data = ReadFixture("two-instances.data");
    const std::string instance = Between(real_data, " VRRP Instance = VI_1", " VRRP Instance = VI_2");
    const std::string real_stats = ReadFixture("two-instances.stats");
    const std::string counters = Between(real_stats, "VRRP Instance: VI_1", "VRRP Instance: VI_2");
    const std::string real_json = ReadFixture("two-instances.json");
    const std::string element = Between(real_json, "{\"data\":{\"iname\":\"VI_1\"", ",{\"data\"");
    data = real_data.substr(0, real_data.find(" VRRP Instance = VI_1"));
    json = "[";
    for (int i = 0; i < kInstances; ++i) {
      // VI_0 to VI_999 are all distinct, which the size checks need: the data and stats readers
      // return maps keyed by instance name.
      const std::string name = "VI_" + std::to_string(i);
      data += Renamed(instance, "VI_1", name);
      stats += Renamed(counters, "VI_1", name);
      if (i > 0) json += ',';
      // With its quotes, the name matches only as a whole JSON string, not as part of a longer
      // one.
      json += Renamed(element, "\"VI_1\"", "\"" + name + "\"");
    }
    json += "]";
    // The data dump is the fixture's text before its first instance, the 1,000 copies, then this
    // tail. The fixture's own second instance is left out.
    data += real_data.substr(real_data.find("------< VRRP Sockpool >------"));
  }
};

const Dumps& Get() {
  static const Dumps dumps;
  return dumps;
}

void BM_ParseVRRPData(benchmark::State& state) {
  const std::string& data = Get().data;
  for (auto _ : state) {
    auto result = zorvane::dumps::ParseVRRPData(data);
    if (!result.ok() || result->size() != kInstances) state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ParseVRRPData);

// As the exporter reads it: from a file, 4,096 bytes at a time.
void BM_ParseVRRPDataFile(benchmark::State& state) {
  const std::string& data = Get().data;
  const int fd = memfd_create("data", MFD_CLOEXEC);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    state.SkipWithError("cannot make the file");
    return;
  }
  // Opened afresh through the file's link under /proc for each reading, as the exporter
  // opens its dump for each scrape.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const zorvane::FileRules rules{
      .max_bytes = zorvane::kMaxDumpBytes, .follow_link = true, .owner = std::nullopt};
  for (auto _ : state) {
    // The write left `fd`'s offset at the end of the file; a fresh open starts at offset 0, and
    // its cost is part of the timing.
    zorvane::Result<zorvane::CheckedFile> file = zorvane::CheckedFile::Open(path, rules);
    if (!file.ok()) {
      state.SkipWithError(file.error().message().c_str());
      // Leaves only the loop, so `fd` is still closed below.
      break;
    }
    zorvane::dumps::LineReader lines(*file);
    auto result = zorvane::dumps::ParseVRRPData(lines);
    benchmark::DoNotOptimize(result);
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ParseVRRPDataFile);

void BM_ParseVRRPScript(benchmark::State& state) {
  // The script parser gets the whole data dump, instances included. Only instances were
  // multiplied, so kInstances is no expected count for its result.
  const std::string& data = Get().data;
  for (auto _ : state) {
    auto result = zorvane::dumps::TextParser{}.ParseVRRPScript(data);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ParseVRRPScript);

void BM_ParseStats(benchmark::State& state) {
  const std::string& stats = Get().stats;
  for (auto _ : state) {
    auto result = zorvane::dumps::ParseStats(stats);
    if (!result.ok() || result->size() != kInstances) state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stats.size()));
}
BENCHMARK(BM_ParseStats);

void BM_JSONParse(benchmark::State& state) {
  const std::string& json = Get().json;
  for (auto _ : state) {
    auto result = zorvane::dumps::JSONParser{}.Parse(json);
    if (!result.ok() || result->size() != kInstances) state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_JSONParse);

}  // namespace
