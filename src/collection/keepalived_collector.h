// The keepalived collector: on every gathering it makes keepalived dump its state afresh
// (retrying for up to 2 s), joins the dumps into VRRP records and sends the samples of the
// metric catalogue. A failed fetch shows as keepalived_up 0, and of the other families only
// the exporter's own account of its collections: how long the last one took and how many
// failed.
//
// What the dumps hold never fails a scrape: the collection hands the gathering no two samples
// with equal labels. An address listed twice in an instance (keepalived's own example does
// that, and 2.1 and 2.2 keep both entries) is one sample of each of its families, and a second
// section of a tracker script's name gives none; the first time such a duplicate shows it is
// warned of, later collections log it at debug level. An instance that the dumps do not
// describe whole (no state, no router ID, no counters) is left out with an error, and the
// others are sent.
//
// Scrapes that arrive together share collections (exposition/shared_scrapes.h): each attempt of
// a collection's fetch is told to the round it gathers for, so that a round answers the scrapes
// that arrived before its latest attempt began, and the retry time counts from the arrival of
// the round's first scrape. Called outside of a round, a collection is a lone scrape's. One
// collection runs at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "access/collector.h"
#include "base/backoff.h"
#include "base/duration.h"
#include "base/result.h"
#include "collection/catalogue.h"
#include "collection/registry.h"
#include "dumps/vrrp.h"
#include "exposition/metrics.h"
#include "exposition/shared_scrapes.h"
#include "logging/logger.h"

namespace zorvane::collection {

// Tracker script status words: "BAD" 0, "GOOD" 1 (whole word, exact case); others none.
std::optional<int> ScriptStatusNumber(std::string_view status);
// Tracker script states, in keepalived's own words: "idle" 0, "running" 1,
// "requested termination" 2, "forcing termination" 3; others none.
std::optional<int> ScriptStateNumber(std::string_view state);

// How the check command runs on each collection: every address is checked at the same time,
// at most `max_running` at once, and together they end within `timeout` after the dumps were
// read. Past it a command is killed with everything it started and counts as failed. Of
// each command's standard output and standard error `output_cap` bytes are kept for the log.
struct CheckCommandLimits {
  Duration timeout = std::chrono::seconds(2);
  std::size_t max_running = 8;
  std::size_t output_cap = 64 * 1024;
};

// A Metric of the exporter's Registry, not an exposition collector of its own: the metrics
// registry reaches it through the Registry. `collector` below is the access interface.
class KeepalivedCollector final : public Metric {
 public:
  // `use_json`: read keepalived.json rather than the data and stats dumps (no tracker
  // scripts then). `script_path`: the check command run once per virtual IP address, empty for
  // none. `collector`: host or container access. `timing`: clock, sleeper and random source of
  // the retry loop (the real ones unless a test injects its own). `check_limits`: the bounds of
  // the check command.
  KeepalivedCollector(bool use_json, std::string script_path,
                      std::shared_ptr<access::Collector> collector,
                      BackoffEnv timing = BackoffEnv::System(),
                      CheckCommandLimits check_limits = {});

  // Every description of the catalogue.
  void Describe(std::vector<exposition::DescPtr>& out) const;

  // Sends the samples of a collection made now, for the round of the calling thread's
  // gathering if there is one. Never fails; failures end in keepalived_up 0 or in log messages.
  void Collect(exposition::SampleSink& ch) override;

  // One attempt: Refresh, then the JSON dump, or the scripts, stats and data dumps joined by
  // instance name.
  Result<dumps::KeepalivedStats> getKeepalivedStats();
  // Runs the check command for one address; true when it exited with status 0 in time.
  bool checkScript(const std::string& address);
  // Runs the check command for every address at once, within the limits; one answer each, in
  // order. A failure is logged as "Check script failed". Text that is no IP address (IsIPAddress)
  // is never handed to the command: it answers false, logged as "Check script not run".
  std::vector<bool> checkScripts(const std::vector<std::string>& addresses);

 private:
  struct ParsedInstance;

  // The samples of one whole collection, under the collection lock, for `round` (or none).
  void collectSamples(exposition::SampleSink& ch, exposition::RoundAttempts* round);
  // The fetch, retried with exponential back-off (10 ms, x1.5, randomised by 0.5) until 2 s
  // after the round's first scrape arrived (after now without a round). Each attempt's start
  // is told to the round.
  Result<dumps::KeepalivedStats> collectWithRetry(exposition::RoundAttempts* round);
  void fillMetrics();
  void newConstMetric(exposition::SampleSink& ch, std::string_view short_name,
                      exposition::MetricType type, double value,
                      std::initializer_list<std::string_view> label_values);
  void sendInstance(exposition::SampleSink& ch, const ParsedInstance& instance,
                    const std::vector<bool>& checks, std::size_t& next_check);
  void sendScript(exposition::SampleSink& ch, const dumps::VRRPScript& script);
  // The parsed descriptions of an instance's address list (`excluded`: its excluded
  // addresses), one for each interface and address: an address listed twice is one, installed
  // when either entry is, and logDuplicate tells of it.
  std::vector<dumps::VIPAddress> parseVIPs(const dumps::VRRPData& data,
                                           const std::vector<std::string>& descriptions,
                                           bool excluded);
  // Why an instance cannot be exported (it lacks its state or router ID), or nothing.
  std::optional<Error> missingValues(const dumps::VRRPData& data) const;
  // Logs a duplicate of the dumps, `key` naming it: at warning level the first time it shows,
  // at debug level on later collections.
  void logDuplicate(std::string key, std::string_view message, const logging::Fields& fields);

  std::mutex mu_;  // the collection lock: one collection at a time
  bool use_json_;
  std::string script_path_;
  MetricDescs metrics_;
  std::shared_ptr<access::Collector> collector_;
  BackoffEnv timing_;
  CheckCommandLimits check_limits_;
  std::uint64_t failures_ = 0;  // collections that ended with keepalived_up 0; under mu_
  // The duplicates warned of, by the hash of their keys, at most kMaxRememberedDuplicates
  // (past that a new one is warned of every time); under mu_.
  std::set<std::size_t> warned_duplicates_;
};

}  // namespace zorvane::collection
