// The exporter's own families, whatever keepalived does: the standard process_* families of
// every Prometheus client on Linux (CPU time, memory, file descriptors, start time) and
// zorvane_build_info, the exporter's version and revision.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "collection/registry.h"
#include "exposition/metrics.h"

namespace zorvane::collection {

class ExporterMetrics final : public Metric {
 public:
  // `version` and `revision` as the exporter reports them (--version).
  ExporterMetrics(std::string version, std::string revision);

  // zorvane_build_info, then each process_* family the kernel tells. What it does not tell
  // has no sample; the first such failure is logged at warning level, once.
  void Collect(exposition::SampleSink& ch) override;

 private:
  exposition::DescPtr build_info_;
  std::vector<std::string> build_labels_;
  exposition::DescPtr cpu_, resident_, virtual_, start_, open_fds_, max_fds_;
  std::atomic<bool> warned_{false};
};

}  // namespace zorvane::collection
