// Collectors for the exposition tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "exposition/metrics.h"

namespace zorvane::exposition::testing {

// An unchecked collector that runs the given function on each gathering.
class FuncCollector : public Collector {
 public:
  explicit FuncCollector(std::function<void(SampleSink&)> collect,
                         std::vector<DescPtr> describe = {})
      : collect_(std::move(collect)), describe_(std::move(describe)) {}
  void Describe(std::vector<DescPtr>& out) const override {
    out.insert(out.end(), describe_.begin(), describe_.end());
  }
  void Collect(SampleSink& sink) override { collect_(sink); }

 private:
  std::function<void(SampleSink&)> collect_;
  std::vector<DescPtr> describe_;
};

inline DescPtr MakeDesc(std::string name, std::string help, std::vector<std::string> labels = {}) {
  return std::make_shared<Desc>(std::move(name), std::move(help), std::move(labels));
}

// Sends a sample built without the checks of NewConstMetric, as a careless collector might.
inline void SendRaw(SampleSink& sink, DescPtr desc, MetricType type, double value,
                    std::vector<std::string> label_values = {}) {
  // Paired with the description's label names as NewConstMetric pairs them; a number of
  // values that does not match goes out as it is, without names.
  std::vector<LabelPair> labels;
  if (desc && label_values.size() == desc->variable_labels().size() &&
      desc->sorted_label_order().size() == label_values.size()) {
    for (const std::size_t i : desc->sorted_label_order()) {
      labels.push_back(LabelPair{desc->variable_labels()[i], std::move(label_values[i])});
    }
  } else {
    for (std::string& value_text : label_values) labels.push_back(LabelPair{"", std::move(value_text)});
  }
  sink.Send(Sample{std::move(desc), type, value, std::move(labels)});
}

// A registry holding one unchecked collector that sends the given samples.
inline std::unique_ptr<Registry> RegistryWith(std::function<void(SampleSink&)> collect) {
  auto registry = std::make_unique<Registry>();
  (void)registry->Register(std::make_shared<FuncCollector>(std::move(collect)));
  return registry;
}

}  // namespace zorvane::exposition::testing
