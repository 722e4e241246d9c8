// Test doubles for the collection cycle: a scripted keepalived access object, time that only
// moves when someone sleeps, a fixed random source, a sample sink and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "access/collector.h"
#include "base/backoff.h"
#include "exposition/metrics.h"
#include "logging/logger.h"
#include "support/backoff_fakes.h"

namespace zorvane::collection::testing {

// Every operation answers through a replaceable function; every call is recorded.
class FakeAccess : public access::Collector {
 public:
  std::function<Status()> refresh = [] { return Ok(); };
  std::function<Result<std::vector<dumps::VRRP>>()> json = [] { return std::vector<dumps::VRRP>{}; };
  std::function<Result<std::vector<dumps::VRRPScript>>()> scripts = [] {
    return std::vector<dumps::VRRPScript>{};
  };
  std::function<Result<dumps::VRRPStatsMap>()> stats = [] { return dumps::VRRPStatsMap{}; };
  std::function<Result<dumps::VRRPDataMap>()> data = [] { return dumps::VRRPDataMap{}; };
  bool script_state_support = true;
  std::optional<Version> version;  // none: as if start-up could not detect it
  bool vrrp_process = true;  // false: keepalived runs no VRRP process (as the last Refresh found)

  Status Refresh() override { return Record("Refresh", refresh); }
  Result<std::vector<dumps::VRRP>> JSONVrrps() override { return Record("JSONVrrps", json); }
  Result<std::vector<dumps::VRRPScript>> ScriptVrrps() override {
    return Record("ScriptVrrps", scripts);
  }
  Result<dumps::VRRPStatsMap> StatsVrrps() override { return Record("StatsVrrps", stats); }
  Result<dumps::VRRPDataMap> DataVrrps() override { return Record("DataVrrps", data); }
  bool HasVRRPScriptStateSupport() const override { return script_state_support; }
  bool HasVRRPProcess() const override { return vrrp_process; }
  std::optional<Version> KeepalivedVersion() const override { return version; }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int CountCalls(const std::string& name) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), name));
  }
  // The most calls that were ever running at the same time.
  int MaxConcurrent() const { return max_concurrent_; }

 private:
  template <typename Fn>
  auto Record(const char* name, Fn& fn) -> decltype(fn()) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(name);
    }
    int now = ++running_;
    int seen = max_concurrent_.load();
    while (now > seen && !max_concurrent_.compare_exchange_weak(seen, now)) {
    }
    auto result = fn();
    --running_;
    return result;
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
  std::atomic<int> running_{0};
  std::atomic<int> max_concurrent_{0};
};

// The back-off's clock and random source.
using fakes::FakeTime;
using fakes::FixedRandom;

// Samples in the order they were sent, as `name{label="value",...} value` (labels in the
// description's order).
class RecordingSink : public exposition::SampleSink {
 public:
  void Send(exposition::Sample sample) override { samples.push_back(std::move(sample)); }

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const exposition::Sample& s : samples) {
      std::vector<std::string> labels;
      for (const std::string& name : s.desc->variable_labels()) {
        for (const exposition::LabelPair& label : s.labels) {
          if (label.name == name) labels.push_back(fmt::format("{}=\"{}\"", name, label.value));
        }
      }
      lines.push_back(fmt::format("{}{}{}{} {}", s.desc->fq_name(), labels.empty() ? "" : "{",
                                  fmt::join(labels, ","), labels.empty() ? "" : "}", s.value));
    }
    return lines;
  }

  std::vector<exposition::Sample> samples;
};

// Captures what the process logger writes (standard error in its start-up stage), at debug
// level, until Stop().
class LogCapture {
 public:
  LogCapture() : saved_(logging::Default().level()) {
    logging::Default().SetLevel(logging::Level::kDebug);
    ::testing::internal::CaptureStderr();
  }
  ~LogCapture() {
    if (!stopped_) Stop();
  }
  std::string Stop() {
    stopped_ = true;
    std::string text = ::testing::internal::GetCapturedStderr();
    logging::Default().SetLevel(saved_);
    return text;
  }

  // Lines of `log` that contain `text`, or every one of `texts`.
  static int Count(const std::string& log, std::string_view text) { return Count(log, {text}); }
  static int Count(const std::string& log, std::initializer_list<std::string_view> texts) {
    int n = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      n += std::all_of(texts.begin(), texts.end(),
                       [&](std::string_view t) { return line.find(t) != std::string::npos; });
    }
    return n;
  }

 private:
  logging::Level saved_;
  bool stopped_ = false;
};

}  // namespace zorvane::collection::testing
