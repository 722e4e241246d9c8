/*
 * Turns the figures of the running process into samples on each collection. The constructor builds
 * the descriptions once; Collect then reads the figures afresh and passes each through Send, which
 * leaves out those that are absent. The one member that changes after construction is the warning
 * flag, which is atomic so that concurrent collections can share it.
 */
#include "collection/exporter_metrics.h"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "logging/logger.h"
#include "platform/process_stats.h"

namespace zorvane::collection {
namespace {

using exposition::MetricType;

exposition::DescPtr MakeDesc(std::string name, std::string help,
                             std::vector<std::string> labels = {}) {
  return std::make_shared<const exposition::Desc>(std::move(name), std::move(help),
                                                  std::move(labels));
}

void Send(exposition::SampleSink& ch, const exposition::DescPtr& desc, MetricType type,
          const std::optional<double>& value, std::vector<std::string> labels = {}) {
  // An absent figure gives no sample at all, because a 0 would look like a real measurement.
  if (!value) return;
  Result<exposition::Sample> sample = exposition::NewConstMetric(desc, type, *value, std::move(labels));
  // A refused sample costs only its own family: the error is logged and Collect goes on to the
  // next.
  if (!sample.ok()) {
    logging::error(fmt::format("Failed to register {:?} metric", desc->fq_name()),
                   {{"error", sample.error()}});
    return;
  }
  ch.Send(std::move(sample).value());
}

}  // namespace

// The values in build_labels_ must stand in the order of the label names given to build_info_:
// version, then revision.
ExporterMetrics::ExporterMetrics(std::string version, std::string revision)
    : build_info_(MakeDesc("zorvane_build_info",
                           "The exporter's version and the revision it was built from",
                           {"version", "revision"})),
      build_labels_{std::move(version), std::move(revision)},
      cpu_(MakeDesc("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.")),
      resident_(MakeDesc("process_resident_memory_bytes", "Resident memory size in bytes.")),
      virtual_(MakeDesc("process_virtual_memory_bytes", "Virtual memory size in bytes.")),
      start_(MakeDesc("process_start_time_seconds",
                      "Start time of the process since unix epoch in seconds.")),
      open_fds_(MakeDesc("process_open_fds", "Number of open file descriptors.")),
      max_fds_(MakeDesc("process_max_fds", "Maximum number of open file descriptors.")) {}

void ExporterMetrics::Collect(exposition::SampleSink& ch) {
  // The value is a constant 1, as the information is in the labels. It does not depend on the
  // process figures, so it is sent even when they cannot be read.
  Send(ch, build_info_, MetricType::kGauge, 1, build_labels_);
  const ProcessStats stats = ReadProcessStats();
  // exchange sets the flag and returns its old value in one step, so of two collections failing at
  // once only one logs. The error is tested first, otherwise a clean reading would use up the
  // single warning.
  if (stats.error && !warned_.exchange(true)) {
    logging::warning("Process metrics incomplete", {{"error", *stats.error}});
  }
  Send(ch, cpu_, MetricType::kCounter, stats.cpu_seconds);
  Send(ch, resident_, MetricType::kGauge, stats.resident_bytes);
  Send(ch, virtual_, MetricType::kGauge, stats.virtual_bytes);
  Send(ch, start_, MetricType::kGauge, stats.start_time_seconds);
  Send(ch, open_fds_, MetricType::kGauge, stats.open_fds);
  Send(ch, max_fds_, MetricType::kGauge, stats.max_fds);
}

}  // namespace zorvane::collection
