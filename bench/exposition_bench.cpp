// The exposition path of one scrape: gather a registry of 20,000 samples, write it, compress it.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "exposition/metrics.h"
#include "exposition/scrape.h"

namespace zorvane::exposition {
namespace {

// Times a scrape in three cuts over one shared registry: gathering alone, rendering alone, and the
// whole of Scrape with given header values. SyntheticCollector supplies the samples through
// BenchRegistry, which lives across all the benchmarks. Every pass handles 20 x 1,000 = 20,000
// samples, and the item rates are computed from that product.
constexpr std::string_view kProtoAccept =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

// 20 families of 1,000 samples each, with three labels, shaped like an exporter's output.
class SyntheticCollector : public Collector {
 public:
  SyntheticCollector() {
    for (int f = 0; f < kFamilies; ++f) {
      // The descriptions are built once and shared by pointer with every sample. The label names
      // here must stay in the order of the label values that Collect sends.
      descs_.push_back(std::make_shared<Desc>("bench_family_" + std::to_string(f) + "_total",
                                              "A benchmark family with a help text of some length.",
                                              std::vector<std::string>{"instance", "interface", "state"}));
    }
  }

  void Collect(SampleSink& sink) override {
    static const char* const kStates[] = {"MASTER", "BACKUP", "FAULT"};
    for (int f = 0; f < kFamilies; ++f) {
      for (int i = 0; i < kPerFamily; ++i) {
        // Collected in reverse, so the registry has real sorting to do.
        const int n = kPerFamily - 1 - i;
        // For f = 2 and i = 0, n is 999: the value is 999 * 1234.5 + 2 = 1233267.5 and the labels
        // are VI_999, eth7 and MASTER. Interfaces and states repeat, but VI_n keeps each label set
        // unique within its family.
        sink.Send(Sample{descs_[f], MetricType::kCounter, n * 1234.5 + f,
                         {"VI_" + std::to_string(n), "eth" + std::to_string(n % 8), kStates[n % 3]}});
      }
    }
  }

  static constexpr int kFamilies = 20;
  static constexpr int kPerFamily = 1000;

 private:
  std::vector<DescPtr> descs_;
};

const Registry& BenchRegistry() {
  // Built on first use and never deleted, so no destructor runs for it at exit.
  static Registry* registry = [] {
    auto* r = new Registry();
    (void)r->Register(std::make_shared<SyntheticCollector>());
    return r;
  }();
  return *registry;
}

void BM_Gather(benchmark::State& state) {
  for (auto _ : state) {
    Result<std::vector<MetricFamily>> families = BenchRegistry().Gather();
    benchmark::DoNotOptimize(families);
  }
  state.SetItemsProcessed(state.iterations() * SyntheticCollector::kFamilies *
                          SyntheticCollector::kPerFamily);
}
BENCHMARK(BM_Gather)->Unit(benchmark::kMillisecond);

// Writing alone, from families gathered once.
void BM_Write(benchmark::State& state, Format format) {
  // Gathering before the loop keeps it out of the timing, and kIdentity below keeps compression
  // out.
  const std::vector<MetricFamily> families = *BenchRegistry().Gather();
  for (auto _ : state) {
    Result<ScrapeResponse> response = Render(families, format, Encoding::kIdentity);
    benchmark::DoNotOptimize(response);
  }
  state.SetItemsProcessed(state.iterations() * SyntheticCollector::kFamilies *
                          SyntheticCollector::kPerFamily);
}
BENCHMARK_CAPTURE(BM_Write, text, Format::kText)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Write, protobuf, Format::kProtoDelimited)->Unit(benchmark::kMillisecond);

// Gather, write and compress, as one scrape does.
void BM_Scrape(benchmark::State& state, std::string_view accept, std::string_view encoding) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    ScrapeResponse response = Scrape(BenchRegistry(), accept, encoding);
    // On any other status the response body serves as the error message.
    if (response.status != 200) state.SkipWithError(response.body.c_str());
    // Overwritten on each pass, so body_bytes reports the size of the last body as sent, after any
    // compression, not a sum.
    bytes = response.body.size();
    benchmark::DoNotOptimize(response);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * SyntheticCollector::kFamilies *
                          SyntheticCollector::kPerFamily);
}
BENCHMARK_CAPTURE(BM_Scrape, text, "", "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scrape, text_gzip, "", "gzip")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scrape, text_zstd, "", "zstd")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scrape, protobuf, kProtoAccept, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scrape, protobuf_zstd, kProtoAccept, "zstd")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorvane::exposition
