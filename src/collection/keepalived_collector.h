// The keepalived collector: on every gathering it makes keepalived dump its state afresh
// (retrying for up to 2 s), joins the dumps into VRRP records and sends the samples of the
// metric catalogue. A failed fetch shows as the single sample keepalived_up 0.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/collector.h"
#include "collection/catalogue.h"
#include "collection/registry.h"
#include "dumps/vrrp.h"
#include "platform/backoff.h"
#include "platform/metrics/metrics.h"
#include "platform/result.h"

namespace zorvane::collection {

// Tracker script status words: "BAD" 0, "GOOD" 1 (whole word, exact case); others none.
std::optional<int> ScriptStatusNumber(std::string_view status);
// Tracker script states, in keepalived's own words: "idle" 0, "running" 1,
// "requested termination" 2, "forcing termination" 3; others none.
std::optional<int> ScriptStateNumber(std::string_view state);

class KeepalivedCollector final : public prom::Collector, public Metric {
 public:
  // `use_json`: read keepalived.json rather than the data and stats dumps (no tracker
  // scripts then). `script_path`: the check command run once per virtual IP address, empty for
  // none. `collector`: host or container access. `timing`: clock, sleeper and random source of
  // the retry loop (the real ones unless a test injects its own).
  KeepalivedCollector(bool use_json, std::string script_path,
                      std::shared_ptr<access::Collector> collector,
                      BackoffEnv timing = BackoffEnv::System());

  // Every description of the catalogue.
  void Describe(std::vector<prom::DescPtr>& out) const override;

  // One collection, under the collection lock: a concurrent call waits, then collects on its
  // own. Never fails; failures end in keepalived_up 0 or in log messages.
  void Collect(prom::SampleSink& ch) override;

  // The fetch, retried with exponential back-off (10 ms, x1.5, randomised by 0.5) for up to 2 s.
  Result<dumps::KeepalivedStats> collectWithRetry();
  // One attempt: Refresh, then the JSON dump, or the scripts, stats and data dumps joined by
  // instance name.
  Result<dumps::KeepalivedStats> getKeepalivedStats();
  // Runs the check command for one address; true when it exited with status 0.
  bool checkScript(const std::string& address);

 private:
  void fillMetrics();
  void newConstMetric(prom::SampleSink& ch, std::string_view short_name, prom::MetricType type,
                      double value, std::vector<std::string> label_values);
  void sendInstance(prom::SampleSink& ch, const dumps::VRRP& vrrp);
  void sendScript(prom::SampleSink& ch, const dumps::VRRPScript& script);

  std::mutex mu_;  // the collection lock: one collection at a time
  bool use_json_;
  std::string script_path_;
  MetricDescs metrics_;
  std::shared_ptr<access::Collector> collector_;
  BackoffEnv timing_;
};

}  // namespace zorvane::collection
