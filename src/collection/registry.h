// The exporter's own list of collectors. Collectors register with the process-wide Registry
// during start-up; the HTTP set-up hands that Registry to the Server's metrics registry as one
// unchecked collector, so every scrape runs Collect of each registered collector in turn.
#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "platform/metrics/metrics.h"
#include "platform/result.h"

namespace zorvane::collection {

// A collector of the exporter: sends its samples to the gathering's sink.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(prom::SampleSink& ch) = 0;
};

class Registry {
 public:
  // Appends m to the list; the list only grows, during start-up.
  void Register(std::shared_ptr<Metric> m);
  // The registered collectors, in registration order.
  std::vector<std::shared_ptr<Metric>> GetMetrics() const;
  // Announces nothing, which keeps the Registry an unchecked collector.
  void Describe(std::vector<prom::DescPtr>& out) const;
  // Runs Collect of every registered collector in order, on the caller's thread, without
  // holding the lock while they run.
  void Collect(prom::SampleSink& ch) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Metric>> metrics_;
};

// The process-wide Registry; lives until the process ends.
Registry& DefaultRegistry();

// Makes the process-wide Registry a collector of reg. A refused registration ends the process
// abnormally; a collector that describes nothing is never refused.
void RegisterPrometheus(prom::Registry& reg);

// The same for another Registry; reg keeps a reference to it.
Status RegisterPrometheus(prom::Registry& reg, std::shared_ptr<const Registry> registry);

}  // namespace zorvane::collection
