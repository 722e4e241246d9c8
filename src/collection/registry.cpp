#include "collection/registry.h"

#include <mutex>

namespace zorvane::collection {
namespace {

// The Registry as the metrics registry sees it: one unchecked exposition collector.
class ExposedRegistry : public exposition::Collector {
 public:
  explicit ExposedRegistry(std::shared_ptr<const Registry> registry)
      : registry_(std::move(registry)) {}

  void Describe(std::vector<exposition::DescPtr>& out) const override { registry_->Describe(out); }
  void Collect(exposition::SampleSink& sink) override { registry_->Collect(sink); }

 private:
  std::shared_ptr<const Registry> registry_;
};

}  // namespace

void Registry::Register(std::shared_ptr<Metric> m) {
  std::unique_lock lock(mu_);
  metrics_.push_back(std::move(m));
}

std::vector<std::shared_ptr<Metric>> Registry::GetMetrics() const {
  std::shared_lock lock(mu_);
  return metrics_;
}

void Registry::Describe(std::vector<exposition::DescPtr>& /*out*/) const {}

void Registry::Collect(exposition::SampleSink& ch) const {
  for (const auto& m : GetMetrics()) m->Collect(ch);
}

Registry& DefaultRegistry() {
  // Never destroyed: scrapes still running while the process ends may use it.
  static Registry* const registry = new Registry();
  return *registry;
}

Status RegisterPrometheus(exposition::Registry& reg) {
  // A non-owning handle: the process-wide Registry is never destroyed.
  std::shared_ptr<const Registry> registry(&DefaultRegistry(), [](const Registry*) {});
  return RegisterPrometheus(reg, std::move(registry));
}

Status RegisterPrometheus(exposition::Registry& reg, std::shared_ptr<const Registry> registry) {
  return reg.Register(std::make_shared<ExposedRegistry>(std::move(registry)));
}

}  // namespace zorvane::collection
