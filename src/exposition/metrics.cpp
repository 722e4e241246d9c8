/*
 * Describes metrics, builds samples that match their descriptions, and gathers the samples of
 * registered collectors into sorted families. A Desc checks its names once and stores a failure as
 * its error, which is looked at when a sample is built, a collector registered or a sample
 * gathered. Register files a collector with the descriptions it announced; Gather copies that list
 * under the lock, runs the collectors without it, then checks, groups and sorts what they sent.
 * Gathering notes problems and carries on, but a single one makes the whole result an error.
 * Samples carry their labels in name order, which the comparisons rely on.
 */
#include "exposition/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <numeric>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "exposition/text_format.h"

namespace zorvane::exposition {
namespace {

// Plain comparisons, unlike isalpha, do not depend on the locale and accept negative char values.
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence at text[pos], or 0 when it is malformed.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t pos) {
  // char may be signed, and a byte such as 0xC3 would then compare as negative, below 0x80.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80;  // bounds of the second byte rule out overlong forms,
  unsigned char high = 0xBF;  // surrogates and values past U+10FFFF
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms. They end in the last
  // branch, as do continuation bytes 0x80 to 0xBF, which cannot lead a sequence.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 80 80 would spell a value that fits in fewer bytes, and ED A0 80 would be the surrogate
    // U+D800.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    // F4 90 80 80 would be U+110000, one past the last code point.
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Has to come before the reads below: a sequence cut off by the end of the text counts as
  // malformed.
  if (pos + length > text.size()) return 0;
  if (byte(pos + 1) < low || byte(pos + 1) > high) return 0;
  // Starts at the third byte; the second was checked against its own bounds.
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(pos + i) < 0x80 || byte(pos + i) > 0xBF) return 0;
  }
  return length;
}

// A quoted form of text for error messages: escapes quotes, backslashes, control characters
// and bytes that are not UTF-8; keeps other characters as they are.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = Utf8SequenceLength(text, i);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (length == 0 || c < 0x20 || c == 0x7F) {
      // Escapes this one byte and goes on with the next, so the text after a malformed byte stays
      // readable: a byte FF followed by "a" gives \xffa.
      out.append(fmt::format("\\x{:02x}", c));
    } else {
      // Copies the character whole and skips the ++i below, which would step past the start of the
      // next one.
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

// The sample in the compact text form of its protocol-buffer message, as error messages show
// it: label:<name:"a" value:"b" > gauge:<value:1 >
std::string DescribeSample(MetricType type, const std::vector<LabelPair>& labels, double value) {
  // The result ends in a space, so the messages in Gather put the next word directly after it, as
  // in "{}has help".
  std::string out;
  for (const LabelPair& label : labels) {
    out.append("label:<name:").append(Quote(label.name));
    out.append(" value:").append(Quote(label.value)).append(" > ");
  }
  out.append(TypeName(type)).append(":<value:");
  AppendFloat(out, value);
  out.append(" > ");
  return out;
}

// The capitalised names appear in the message about a wrong type. Values outside the switch cases
// fall through to "Untyped".
std::string_view GoTypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter: return "Counter";
    case MetricType::kGauge: return "Gauge";
    case MetricType::kUntyped: break;
  }
  return "Untyped";
}

// Orders the samples of one family: fewer labels first, then by label values (labels sorted by
// name), then by label names, so samples with equal labels end up next to each other.
bool PointLess(const MetricPoint& a, const MetricPoint& b) {
  // Settles different sizes first, which makes it valid to index b with positions of a below.
  if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size();
  // Values at all positions count before any name: {b="1"} comes before {a="2"}.
  for (std::size_t i = 0; i < a.labels.size(); ++i) {
    if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
  }
  for (std::size_t i = 0; i < a.labels.size(); ++i) {
    if (a.labels[i].name != b.labels[i].name) return a.labels[i].name < b.labels[i].name;
  }
  // Equal samples must give false in both directions, as the sort functions require.
  return false;
}

bool SameDesc(const Desc& a, const Desc& b) {
  // The pointer comparison is a shortcut. Comparing contents lets a collector send an equal
  // description that is a different object from the one it announced. The order of the label names
  // counts here.
  return &a == &b || (a.fq_name() == b.fq_name() && a.help() == b.help() &&
                      a.variable_labels() == b.variable_labels());
}

// Collects one collector's samples into the gathering's list.
class VectorSink final : public SampleSink {
 public:
  // Keeps a reference, so the samples of successive collectors end up in one vector, which must
  // outlive the sink.
  explicit VectorSink(std::vector<Sample>& samples) : samples_(samples) {}
  void Send(Sample sample) override { samples_.push_back(std::move(sample)); }

 private:
  std::vector<Sample>& samples_;
};

// "N error(s) occurred:" and one line per error, or the one error alone.
Error JoinErrors(const std::vector<std::string>& errors) {
  // Expects at least one error. Two errors a and b give "2 error(s) occurred:" followed by the
  // lines "* a" and "* b".
  if (errors.size() == 1) return Error(errors.front());
  std::string text = fmt::format("{} error(s) occurred:", errors.size());
  for (const std::string& error : errors) text.append("\n* ").append(error);
  return Error(std::move(text));
}

}  // namespace

std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter: return "counter";
    case MetricType::kGauge: return "gauge";
    case MetricType::kUntyped: break;
  }
  return "untyped";
}

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // A digit may not come first: "http_2xx" passes, "2xx" does not. Colons are allowed here but
    // not in label names.
    if (!(IsAsciiLetter(c) || c == '_' || c == ':' || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  // Refuses names such as "__name__", while a single leading underscore is accepted.
  if (name.empty() || name.starts_with("__")) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(IsAsciiLetter(c) || c == '_' || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Most metric text is ASCII, so this common case avoids the call.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = Utf8SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

Desc::Desc(std::string fq_name, std::string help, std::vector<std::string> variable_labels)
    : fq_name_(std::move(fq_name)),
      help_(std::move(help)),
      variable_labels_(std::move(variable_labels)),
      sorted_label_order_(variable_labels_.size()) {
  // Sorts positions, not the names, so the declared order stays available for matching label
  // values. Labels declared as b, a give the order 1, 0. The size comes from the member and not
  // from the moved-from parameter, so variable_labels_ has to be declared before
  // sorted_label_order_.
  std::iota(sorted_label_order_.begin(), sorted_label_order_.end(), std::size_t{0});
  std::sort(sorted_label_order_.begin(), sorted_label_order_.end(),
            [&](std::size_t a, std::size_t b) { return variable_labels_[a] < variable_labels_[b]; });
  // A constructor cannot return a Result, so the first problem found is stored and the object
  // still exists. Code that uses a description has to look at error() first.
  if (!IsValidMetricName(fq_name_)) {
    error_ = Errorf("{} is not a valid metric name", Quote(fq_name_));
    return;
  }
  for (const std::string& label : variable_labels_) {
    if (!IsValidLabelName(label)) {
      error_ = Errorf("{} is not a valid label name for metric {}", Quote(label), Quote(fq_name_));
      return;
    }
  }
  // In sorted order equal names are neighbours, so comparing each with the one before finds any
  // duplicate.
  for (std::size_t i = 1; i < sorted_label_order_.size(); ++i) {
    if (variable_labels_[sorted_label_order_[i]] == variable_labels_[sorted_label_order_[i - 1]]) {
      error_ = Errorf("duplicate label names in constant and variable labels for metric {}",
                      Quote(fq_name_));
      return;
    }
  }
}

std::string Desc::ToString() const {
  std::string labels;
  for (const std::string& label : variable_labels_) {
    if (!labels.empty()) labels.push_back(',');
    labels.append(label);
  }
  // Doubled braces print single ones. Name up, help h and labels a, b give Desc{fqName: "up",
  // help: "h", constLabels: {}, variableLabels: {a,b}}.
  return fmt::format("Desc{{fqName: {}, help: {}, constLabels: {{}}, variableLabels: {{{}}}}}",
                     Quote(fq_name_), Quote(help_), labels);
}

namespace {

// The checks of NewConstMetric, and the labels paired with their names in name order.
template <class Values, class Take>
Result<Sample> MakeConstMetric(DescPtr desc, MetricType type, double value, Values& label_values,
                               Take take) {
  if (!desc) return Error("no metric description given");
  // An invalid description fails here with its own error, before its label names are used.
  if (desc->error()) return *desc->error();
  if (label_values.size() != desc->variable_labels().size()) {
    return Errorf("inconsistent label cardinality: expected {} label values but got {} in {}",
                  desc->variable_labels().size(), label_values.size(), desc->ToString());
  }
  // Checked in full before anything is moved, so the message can still quote the value.
  for (std::size_t i = 0; i < label_values.size(); ++i) {
    if (!IsValidUtf8(label_values[i])) {
      return Errorf("label value {} is not valid UTF-8", Quote(label_values[i]));
    }
  }
  std::vector<LabelPair> labels;
  labels.reserve(label_values.size());
  // Values arrive in declared order and leave in name order: labels b, a with values "1", "2"
  // become a="2", b="1". Each position occurs once in the order, so take moves from each string at
  // most once.
  for (const std::size_t i : desc->sorted_label_order()) {
    labels.push_back(LabelPair{desc->variable_labels()[i], take(label_values[i])});
  }
  // desc is given away last, because the loop above reads its order and names.
  return Sample{std::move(desc), type, value, std::move(labels)};
}

}  // namespace

Result<Sample> NewConstMetric(DescPtr desc, MetricType type, double value,
                              std::vector<std::string> label_values) {
  // label_values is this function's own copy, so its strings can be moved into the sample.
  return MakeConstMetric(std::move(desc), type, value, label_values,
                         [](std::string& v) { return std::move(v); });
}

Result<Sample> NewConstMetricOfViews(DescPtr desc, MetricType type, double value,
                                     std::span<const std::string_view> label_values) {
  // A view does not own its text, so the sample needs a copy that can outlive the caller's buffer.
  return MakeConstMetric(std::move(desc), type, value, label_values,
                         [](std::string_view v) { return std::string(v); });
}

Status Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return Error("no collector given");
  std::vector<DescPtr> descs;
  try {
    // Runs before the lock is taken, so a slow Describe does not hold up other users of the
    // registry.
    collector->Describe(descs);
  } catch (const std::exception& e) {
    return Errorf("describing the collector failed: {}", e.what());
  }
  std::lock_guard lock(mu_);
  // Needed apart from the checks on descriptions, because a collector that announces none would
  // pass those however often it was added.
  for (const Entry& entry : entries_) {
    if (entry.collector == collector) {
      return Error("duplicate metrics collector registration attempted");
    }
  }
  // A checked collector's descriptions must be valid, new, and agree in help text and label
  // names with any registered description of the same name.
  std::unordered_set<std::string_view> own;
  for (const DescPtr& desc : descs) {
    // own holds views of the names, which stay valid because descs keeps the descriptions alive.
    if (!desc) return Error("collector described a missing metric description");
    if (desc->error()) return *desc->error();
    if (!own.insert(desc->fq_name()).second) {
      return Errorf("descriptor {} already exists with the same fully-qualified name and const "
                    "label values",
                    desc->ToString());
    }
    for (const Entry& entry : entries_) {
      for (const DescPtr& other : entry.descs) {
        if (other->fq_name() != desc->fq_name()) continue;
        // The three-iterator is_permutation assumes equally long ranges, so the sizes are compared
        // first. Labels a, b and b, a count as the same names.
        if (other->help() != desc->help() ||
            other->variable_labels().size() != desc->variable_labels().size() ||
            !std::is_permutation(other->variable_labels().begin(), other->variable_labels().end(),
                                 desc->variable_labels().begin())) {
          return Errorf("a previously registered descriptor with the same fully-qualified name "
                        "as {} has different label names or a different help string",
                        desc->ToString());
        }
        // A full match is refused too; only the message differs.
        return Error("duplicate metrics collector registration attempted");
      }
    }
  }
  // The registry changes here and nowhere earlier, so a refused registration leaves it as it was.
  // An empty descs marks an unchecked collector, whose samples Gather does not compare with
  // announced descriptions.
  entries_.push_back(Entry{std::move(collector), std::move(descs)});
  return Ok();
}

Result<std::vector<MetricFamily>> Registry::Gather() const {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mu_);
    // The copied shared pointers keep the collectors alive after the lock is released.
    entries = entries_;
  }

  // Collect first, outside the lock, so concurrent gatherings run the collectors side by side.
  std::vector<Sample> samples;
  // The size of an earlier gathering serves as a guess for this one. A stale value costs at most
  // some memory or a reallocation, so relaxed ordering is enough.
  samples.reserve(size_hint_.load(std::memory_order_relaxed));
  std::vector<std::string> errors;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;  // [begin, end) of samples per entry
  for (const Entry& entry : entries) {
    const std::size_t begin = samples.size();
    VectorSink sink(samples);
    try {
      entry.collector->Collect(sink);
    } catch (const std::exception& e) {
      // Samples sent before the exception stay in the list and are still checked, so their
      // problems are reported as well.
      errors.push_back(fmt::format("error collecting metrics: {}", e.what()));
    }
    // Positions instead of pointers, since the vector may move its elements as later collectors
    // add to it.
    ranges.emplace_back(begin, samples.size());
  }
  size_hint_.store(samples.size(), std::memory_order_relaxed);

  std::vector<MetricFamily> families;
  std::unordered_map<std::string_view, std::size_t> family_index;
  // Keyed by address, which is sound because samples holds every sent description until the end,
  // so no address can be reused meanwhile.
  std::unordered_map<const Desc*, std::size_t> desc_family;
  const Desc* last_desc = nullptr;
  std::size_t last_family = 0;
  for (std::size_t e = 0; e < entries.size(); ++e) {
    const std::vector<DescPtr>& announced = entries[e].descs;
    // Starts empty for each entry: approval holds against what this collector announced, not
    // against another's list.
    std::unordered_set<const Desc*> approved;
    for (std::size_t s = ranges[e].first; s < ranges[e].second; ++s) {
      Sample& sample = samples[s];
      const Desc* desc = sample.desc.get();
      if (desc == nullptr) {
        errors.emplace_back("collected a sample without a metric description");
        continue;
      }
      if (desc->error()) {
        errors.push_back(
            fmt::format("error collecting metric {}: {}", desc->ToString(), desc->error()->message()));
        continue;
      }
      const std::vector<std::string>& names = desc->variable_labels();
      // A collector can fill in a Sample without NewConstMetric, so its checks are repeated here.
      // This one also has to precede the loop below, which indexes both lists.
      if (sample.labels.size() != names.size()) {
        errors.push_back(fmt::format(
            "error collecting metric {}: inconsistent label cardinality: expected {} label values "
            "but got {}",
            desc->ToString(), names.size(), sample.labels.size()));
        continue;
      }
      const std::vector<std::size_t>& order = desc->sorted_label_order();
      bool named = true;
      for (std::size_t k = 0; k < order.size() && named; ++k) {
        // The label at position k must carry the k-th name in sorted order. For labels declared as
        // b, a the sample must hold a first, then b.
        named = sample.labels[k].name == names[order[k]];
      }
      MetricPoint point;
      point.value = sample.value;
      // The labels leave the sample here, so the messages from now on read them from point.
      point.labels = std::move(sample.labels);
      if (!named) {
        errors.push_back(fmt::format("collected metric {} {}has label names other than those of {}",
                                     desc->fq_name(),
                                     DescribeSample(sample.type, point.labels, point.value),
                                     desc->ToString()));
        continue;
      }
      const std::string& name = desc->fq_name();
      // A checked collector's description is looked for among those it announced once.
      if (!announced.empty() && !approved.contains(desc)) {
        if (std::none_of(announced.begin(), announced.end(),
                         [&](const DescPtr& d) { return SameDesc(*d, *desc); })) {
          errors.push_back(fmt::format("collected metric {} {}with unregistered descriptor {}",
                                       name, DescribeSample(sample.type, point.labels, point.value),
                                       desc->ToString()));
          continue;
        }
        approved.insert(desc);
      }
      bool valid = true;
      for (const LabelPair& label : point.labels) {
        // Label names need no such check: they equal those of the description, which accepts ASCII
        // names only.
        if (!IsValidUtf8(label.value)) {
          errors.push_back(fmt::format(
              "collected metric {} {{ {}}} has a label named {} whose value is not utf8: {}",
              Quote(name), DescribeSample(sample.type, point.labels, point.value),
              Quote(label.name), Quote(label.value)));
          // A continue in this inner loop would not skip the sample, so the flag carries the
          // decision outwards.
          valid = false;
          break;
        }
      }
      if (!valid) continue;

      // Collectors send a family's samples together, or interleave a few families: look a
      // family up by name once per description.
      if (desc != last_desc) {
        auto [known, first_use] = desc_family.try_emplace(desc, 0);
        if (first_use) {
          // Two descriptions with the same name share a family. The first sample to arrive sets
          // its help and type, and later ones are measured against those.
          auto [it, inserted] = family_index.try_emplace(name, families.size());
          if (inserted) {
            MetricFamily& family = families.emplace_back();
            family.name = name;
            family.help = desc->help();
            family.type = sample.type;
          }
          known->second = it->second;
        }
        last_family = known->second;
        last_desc = desc;
      }
      // Looked up again for each sample, because emplace_back may move the families and leave an
      // older reference dangling.
      MetricFamily& family = families[last_family];
      if (family.help != desc->help()) {
        errors.push_back(fmt::format("collected metric {} {}has help {} but should have {}", name,
                                     DescribeSample(sample.type, point.labels, point.value),
                                     Quote(desc->help()), Quote(family.help)));
        continue;
      }
      // The type belongs to the sample and not to its description, so even samples of one
      // description can disagree.
      if (family.type != sample.type) {
        errors.push_back(fmt::format("collected metric {} {}should be a {}", name,
                                     DescribeSample(sample.type, point.labels, point.value),
                                     GoTypeName(family.type)));
        continue;
      }
      family.metrics.push_back(std::move(point));
    }
  }

  // Sorting makes the positions stored in the two maps above meaningless; they are not used after
  // this.
  std::sort(families.begin(), families.end(),
            [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  for (MetricFamily& family : families) {
    // Stable, so of two equal samples the later one is named as the duplicate. Collectors
    // often send a family in order already; checking that costs far less than sorting.
    if (!std::is_sorted(family.metrics.begin(), family.metrics.end(), PointLess)) {
      std::stable_sort(family.metrics.begin(), family.metrics.end(), PointLess);
    }
    // Equal samples are neighbours now, so one pass finds them. Three equal samples give two
    // errors, one for each repeat.
    for (std::size_t i = 1; i < family.metrics.size(); ++i) {
      const MetricPoint& a = family.metrics[i - 1];
      const MetricPoint& b = family.metrics[i];
      if (a.labels == b.labels) {
        errors.push_back(fmt::format(
            "collected metric {} {{ {}}} was collected before with the same name and label values",
            Quote(family.name), DescribeSample(family.type, b.labels, b.value)));
      }
    }
  }
  // One bad sample discards the good families too, so a caller gets either a consistent set or the
  // full list of problems.
  if (!errors.empty()) return JoinErrors(errors);
  return families;
}

}  // namespace zorvane::exposition
