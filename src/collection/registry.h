// The exporter's Registry of collectors: zorvane::collection::Registry is the process-wide list
// of the exporter's own collectors, each a zorvane::collection::Metric (the exporter registers
// two: the keepalived collector and the exporter's account of itself). RegisterPrometheus hands the whole Registry to the
// Server's metrics registry as one unchecked exposition collector, so every scrape runs Collect
// of each registered Metric in turn. A Metric is not an exposition collector
// (zorvane::exposition::Collector, the interface a metrics registry gathers from: only the
// Registry as a whole is one) and not the access interface (zorvane::access::Collector, through
// which the keepalived collector reaches keepalived and which sends no sample).
#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "base/result.h"
#include "exposition/metrics.h"

namespace zorvane::collection {

// A collector of the exporter, registered with the Registry: sends its samples to the
// gathering's sink.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(exposition::SampleSink& ch) = 0;
};

class Registry {
 public:
  // Appends m to the list; the list only grows, during start-up.
  void Register(std::shared_ptr<Metric> m);
  // The registered collectors, in registration order.
  std::vector<std::shared_ptr<Metric>> GetMetrics() const;
  // Announces nothing, which keeps the Registry an unchecked collector.
  void Describe(std::vector<exposition::DescPtr>& out) const;
  // Runs Collect of every registered collector in order, on the caller's thread, without
  // holding the lock while they run.
  void Collect(exposition::SampleSink& ch) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Metric>> metrics_;
};

// The process-wide Registry; lives until the process ends.
Registry& DefaultRegistry();

// Makes the process-wide Registry a collector of reg. A collector that describes nothing is
// never refused; start-up ends the process abnormally if it is.
Status RegisterPrometheus(exposition::Registry& reg);

// The same for another Registry; reg keeps a reference to it.
Status RegisterPrometheus(exposition::Registry& reg, std::shared_ptr<const Registry> registry);

}  // namespace zorvane::collection
