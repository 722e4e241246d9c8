/*
 * Collects the exporter's own families in two ways: straight into a recording sink, to check
 * order, values and types, and then through the registries and the text writer, to check the
 * written form. The figures are those of the running test process, so they are held against bounds
 * rather than exact numbers.
 */
#include "collection/exporter_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "exposition/text_format.h"
#include "support/collection_support.h"

namespace zorvane::collection {
namespace {

// Build information first, then every process family with a plausible value, written in the
// text format without error.
TEST(ExporterMetrics, BuildInformationAndProcessVitals) {
  ExporterMetrics metrics("1.2.3", "abc123");
  testing::RecordingSink sink;
  metrics.Collect(sink);
  const std::vector<std::string> lines = sink.Lines();
  ASSERT_FALSE(lines.empty());
  // The sink shows the labels in the order they were declared, version first.
  EXPECT_EQ(lines.front(), R"(zorvane_build_info{version="1.2.3",revision="abc123"} 1)");

  std::map<std::string, double> values;
  for (const exposition::Sample& s : sink.samples) values[s.desc->fq_name()] = s.value;
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_start_time_seconds",
                           "process_open_fds"}) {
    // Checked before the lookups below, because operator[] adds a missing name with the value 0.
    EXPECT_TRUE(values.contains(name)) << name;
  }
  EXPECT_GT(values["process_resident_memory_bytes"], 0);
  EXPECT_GT(values["process_open_fds"], 0);
  const double now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  // One second of slack above allows for rounding. The lower bound takes the test process to be
  // less than an hour old, and it would catch a start time counted from boot instead of from the
  // epoch.
  EXPECT_LE(values["process_start_time_seconds"], now + 1);
  EXPECT_GT(values["process_start_time_seconds"], now - 3600);
  for (const exposition::Sample& s : sink.samples) {
    // The type must agree with the name: here only process_cpu_seconds_total is a counter.
    EXPECT_EQ(s.type, s.desc->fq_name().ends_with("_total") ? exposition::MetricType::kCounter
                                                             : exposition::MetricType::kGauge)
        << s.desc->fq_name();
  }

  // Through a Registry, as a scrape gathers it.
  auto registry = std::make_shared<Registry>();
  // The unqualified Registry is the collection one, which holds the metrics; the exposition one
  // gathers them once RegisterPrometheus has joined the two.
  registry->Register(std::make_shared<ExporterMetrics>("1.2.3", "abc123"));
  exposition::Registry gatherer;
  ASSERT_TRUE(RegisterPrometheus(gatherer, registry).ok());
  Result<std::vector<exposition::MetricFamily>> families = gatherer.Gather();
  ASSERT_TRUE(families.ok()) << families.error().message();
  std::string text;
  exposition::WriteText(*families, text);
  EXPECT_THAT(text, ::testing::HasSubstr("# TYPE process_cpu_seconds_total counter\n"));
  // Gathered output has the labels sorted by name, so revision now comes before version.
  EXPECT_THAT(text, ::testing::HasSubstr("zorvane_build_info{revision=\"abc123\",version=\"1.2.3\"} 1\n"));
}

}  // namespace
}  // namespace zorvane::collection
