// The exposition's metrics model: descriptions, constant samples, collectors and the registry
// that gathers, checks and sorts them, in namespace zorvane::exposition. Knows nothing of
// keepalived. Its Collector (zorvane::exposition::Collector) is anything a metrics registry
// gathers samples from; the exporter registers exactly one, its whole Registry of collectors
// (zorvane::collection::Registry, collection/registry.h), whose members are the exporter's own
// collectors (zorvane::collection::Metric). Neither is the access interface
// (zorvane::access::Collector), through which the keepalived collector reaches keepalived.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zorvane::exposition {

enum class MetricType { kCounter, kGauge, kUntyped };

// "counter", "gauge" or "untyped", as the text format writes it.
std::string_view TypeName(MetricType type);

// True for a valid metric name ([a-zA-Z_:][a-zA-Z0-9_:]*) or label name ([a-zA-Z_][a-zA-Z0-9_]*,
// not starting with the reserved "__").
bool IsValidMetricName(std::string_view name);
bool IsValidLabelName(std::string_view name);
// True when text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsValidUtf8(std::string_view text);

// A metric family's fixed part: fully-qualified name, help text and variable label names.
// An invalid name or a repeated label name does not throw: the description keeps the error,
// NewConstMetric returns it and a gathering fails on it.
class Desc {
 public:
  Desc(std::string fq_name, std::string help, std::vector<std::string> variable_labels);

  const std::string& fq_name() const { return fq_name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& variable_labels() const { return variable_labels_; }

  // Why this description is unusable, if it is.
  const std::optional<Error>& error() const { return error_; }
  // Positions of variable_labels() in the order of their names.
  const std::vector<std::size_t>& sorted_label_order() const { return sorted_label_order_; }
  // Desc{fqName: "x", help: "h", constLabels: {}, variableLabels: {a,b}}
  std::string ToString() const;

 private:
  std::string fq_name_;
  std::string help_;
  std::vector<std::string> variable_labels_;
  std::vector<std::size_t> sorted_label_order_;
  std::optional<Error> error_;
};

using DescPtr = std::shared_ptr<const Desc>;

// A label of a gathered or collected sample.
struct LabelPair {
  std::string name;
  std::string value;
  friend bool operator==(const LabelPair&, const LabelPair&) = default;
};

// One sample as a collector produces it, before gathering. Its labels are paired with their
// names and sorted by name already (as NewConstMetric makes them), so that gathering takes them
// over as they are.
struct Sample {
  DescPtr desc;
  MetricType type = MetricType::kUntyped;
  double value = 0;
  std::vector<LabelPair> labels;  // desc->variable_labels(), in desc->sorted_label_order()
};

// A constant sample, its label values given in the order of the description's label names;
// fails when their number does not match the description or a label value is not valid UTF-8.
Result<Sample> NewConstMetric(DescPtr desc, MetricType type, double value,
                              std::vector<std::string> label_values);
// The same with label values copied from where they lie: no list of strings is made first.
Result<Sample> NewConstMetricOfViews(DescPtr desc, MetricType type, double value,
                                     std::span<const std::string_view> label_values);

// Where a collector sends its samples during one gathering. Not safe for concurrent Send calls.
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  virtual void Send(Sample sample) = 0;
};

// What a metrics registry gathers samples from on every scrape.
class Collector {
 public:
  virtual ~Collector() = default;
  // Announces the descriptions this collector may send; an empty list makes it unchecked.
  virtual void Describe(std::vector<DescPtr>& /*out*/) const {}
  virtual void Collect(SampleSink& sink) = 0;
};

// Gathered, checked and sorted output: what the writers turn into bytes.
struct MetricPoint {
  std::vector<LabelPair> labels;  // sorted by name
  double value = 0;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<MetricPoint> metrics;  // sorted by label values
};

// The registry a scrape gathers from. Gather() calls every collector, checks the samples as
// a Prometheus registry does (valid names and label names, UTF-8 label values, one help text
// and type per family, no two samples of a family with equal label values) and returns the
// families sorted by name; a failed check fails the whole gathering.
//
// A collector whose Describe announces nothing is unchecked: it always registers and may send
// any sample. A checked collector registers only with valid descriptions that agree with those
// already registered, and may send samples of its announced descriptions alone.
class Registry {
 public:
  Status Register(std::shared_ptr<Collector> collector);
  Result<std::vector<MetricFamily>> Gather() const;

 private:
  struct Entry {
    std::shared_ptr<Collector> collector;
    std::vector<DescPtr> descs;  // empty for an unchecked collector
  };

  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  mutable std::atomic<std::size_t> size_hint_{0};  // samples of the last gathering
};

}  // namespace zorvane::exposition
