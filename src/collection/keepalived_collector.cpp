#include "collection/keepalived_collector.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "dumps/data.h"
#include "logging/logger.h"
#include "platform/subprocess.h"

namespace zorvane::collection {
namespace {

using prom::MetricType;

// Text forms of the records for the log: {Field:value ...}, maps as map[name:{...} ...]. They
// are written at error level on every scrape, so each is built in one buffer.
void AppendQuoted(std::string& out, const std::string& text) {
  // Most texts are printable ASCII without quotes or backslashes, which need no escaping.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  if (!plain) {
    fmt::format_to(std::back_inserter(out), "{:?}", text);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

void AppendQuotedList(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    AppendQuoted(out, items[i]);
  }
  out += ']';
}

void AppendDataText(std::string& out, const dumps::VRRPData& d) {
  fmt::format_to(std::back_inserter(out),
                 "{{IName:{} State:{} WantState:{} Intf:{} GArpDelay:{} VRID:{} VIPs:", d.IName,
                 d.State, d.WantState, d.Intf, d.GArpDelay, d.VRID);
  AppendQuotedList(out, d.VIPs);
  out += " ExcludedVIPs:";
  AppendQuotedList(out, d.ExcludedVIPs);
  out += '}';
}

void AppendStatsText(std::string& out, const dumps::VRRPStats& s) {
  fmt::format_to(
      std::back_inserter(out),
      "{{AdvertRcvd:{} AdvertSent:{} BecomeMaster:{} ReleaseMaster:{} PacketLenErr:{} "
      "AdvertIntervalErr:{} IPTTLErr:{} InvalidTypeRcvd:{} AddrListErr:{} InvalidAuthType:{} "
      "AuthTypeMismatch:{} AuthFailure:{} PRIZeroRcvd:{} PRIZeroSent:{}}}",
      s.AdvertRcvd, s.AdvertSent, s.BecomeMaster, s.ReleaseMaster, s.PacketLenErr,
      s.AdvertIntervalErr, s.IPTTLErr, s.InvalidTypeRcvd, s.AddrListErr, s.InvalidAuthType,
      s.AuthTypeMismatch, s.AuthFailure, s.PRIZeroRcvd, s.PRIZeroSent);
}

// "<prefix><text of record>".
template <typename Record, typename Fn>
std::string RecordLine(std::string_view prefix, const Record& record, Fn append) {
  std::string out(prefix);
  append(out, record);
  return out;
}

// "<prefix>map[name:{...} ...]".
template <typename Map, typename Fn>
std::string MapLine(std::string_view prefix, const Map& map, Fn append) {
  std::string out(prefix);
  out += "map[";
  bool first = true;
  for (const auto& [name, record] : map) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += ':';
    append(out, record);
  }
  out += ']';
  return out;
}

}  // namespace

std::optional<int> ScriptStatusNumber(std::string_view status) {
  if (status == "BAD") return 0;
  if (status == "GOOD") return 1;
  return std::nullopt;
}

std::optional<int> ScriptStateNumber(std::string_view state) {
  if (state == "idle") return 0;
  if (state == "running") return 1;
  if (state == "requested termination") return 2;
  if (state == "forcing termination") return 3;
  return std::nullopt;
}

KeepalivedCollector::KeepalivedCollector(bool use_json, std::string script_path,
                                         std::shared_ptr<access::Collector> collector,
                                         BackoffEnv timing)
    : use_json_(use_json),
      script_path_(std::move(script_path)),
      collector_(std::move(collector)),
      timing_(timing) {
  fillMetrics();
}

void KeepalivedCollector::fillMetrics() { metrics_ = BuildMetricDescs(); }

void KeepalivedCollector::Describe(std::vector<prom::DescPtr>& out) const {
  for (const auto& [name, desc] : metrics_) out.push_back(desc);
}

void KeepalivedCollector::Collect(prom::SampleSink& ch) {
  std::lock_guard lock(mu_);

  Result<dumps::KeepalivedStats> stats = collectWithRetry();
  if (!stats.ok()) {
    newConstMetric(ch, "up", MetricType::kGauge, 0, {});
    return;
  }
  newConstMetric(ch, "up", MetricType::kGauge, 1, {});
  for (const dumps::VRRP& vrrp : stats->VRRPs) sendInstance(ch, vrrp);
  for (const dumps::VRRPScript& script : stats->Scripts) sendScript(ch, script);
}

void KeepalivedCollector::sendInstance(prom::SampleSink& ch, const dumps::VRRP& vrrp) {
  const dumps::VRRPData& data = vrrp.Data;
  const dumps::VRRPStats& s = vrrp.Stats;
  const std::string vrid = std::to_string(data.VRID);
  const auto counter = [&](std::string_view name, std::int64_t value) {
    newConstMetric(ch, name, MetricType::kCounter, static_cast<double>(value),
                   {data.IName, data.Intf, vrid});
  };
  counter("advertisements_received_total", s.AdvertRcvd);
  counter("advertisements_sent_total", s.AdvertSent);
  counter("become_master_total", s.BecomeMaster);
  counter("release_master_total", s.ReleaseMaster);
  counter("packet_length_errors_total", s.PacketLenErr);
  counter("advertisements_interval_errors_total", s.AdvertIntervalErr);
  counter("ip_ttl_errors_total", s.IPTTLErr);
  counter("invalid_type_received_total", s.InvalidTypeRcvd);
  counter("address_list_errors_total", s.AddrListErr);
  counter("authentication_invalid_total", s.InvalidAuthType);
  counter("authentication_mismatch_total", s.AuthTypeMismatch);
  counter("authentication_failure_total", s.AuthFailure);
  counter("priority_zero_received_total", s.PRIZeroRcvd);
  counter("priority_zero_sent_total", s.PRIZeroSent);
  counter("gratuitous_arp_delay_total", data.GArpDelay);

  const double state = static_cast<double>(data.State);
  for (const std::string& description : data.VIPs) {
    std::optional<dumps::VIPAddress> vip = dumps::ParseVIP(description);
    if (!vip) continue;
    newConstMetric(ch, "vrrp_state", MetricType::kGauge, state,
                   {data.IName, vip->Intf, vrid, vip->Address});
    if (!script_path_.empty()) {
      const bool ok = checkScript(vip->Address);
      newConstMetric(ch, "exporter_check_script_status", MetricType::kGauge, ok ? 1 : 0,
                     {data.IName, vip->Intf, vrid, vip->Address});
    }
  }
  for (const std::string& description : data.ExcludedVIPs) {
    std::optional<dumps::VIPAddress> vip = dumps::ParseVIP(description);
    if (!vip) continue;
    newConstMetric(ch, "vrrp_excluded_state", MetricType::kGauge, state,
                   {data.IName, vip->Intf, vrid, vip->Address});
  }
  if (data.VIPs.empty()) {
    newConstMetric(ch, "vrrp_state", MetricType::kGauge, state, {data.IName, data.Intf, vrid, ""});
  }
}

void KeepalivedCollector::sendScript(prom::SampleSink& ch, const dumps::VRRPScript& script) {
  if (std::optional<int> status = ScriptStatusNumber(script.Status)) {
    newConstMetric(ch, "script_status", MetricType::kGauge, *status, {script.Name});
  } else {
    logging::warning("Unknown status", {{"status", script.Status}, {"name", script.Name}});
  }
  if (!collector_->HasVRRPScriptStateSupport()) return;
  if (std::optional<int> state = ScriptStateNumber(script.State)) {
    newConstMetric(ch, "script_state", MetricType::kGauge, *state, {script.Name});
  } else {
    logging::warning("Unknown state", {{"state", script.State}, {"name", script.Name}});
  }
}

Result<dumps::KeepalivedStats> KeepalivedCollector::collectWithRetry() {
  return RetryWithBackoff<dumps::KeepalivedStats>(
      BackoffPolicy{}, timing_, [this] { return getKeepalivedStats(); },
      [](const Error& err) { logging::debug("Retrying...", {{"error", err}}); });
}

Result<dumps::KeepalivedStats> KeepalivedCollector::getKeepalivedStats() {
  dumps::KeepalivedStats result;

  // Refresh returns only once keepalived has written the dumps it asked for, so the reads
  // below see this attempt's dumps, not the previous ones.
  if (Status refreshed = collector_->Refresh(); !refreshed.ok()) return refreshed.error();

  if (use_json_) {
    Result<std::vector<dumps::VRRP>> vrrps = collector_->JSONVrrps();
    if (!vrrps.ok()) return vrrps.error();
    result.VRRPs = std::move(vrrps).value();
    return result;
  }

  Result<std::vector<dumps::VRRPScript>> scripts = collector_->ScriptVrrps();
  if (!scripts.ok()) return scripts.error();
  result.Scripts = std::move(scripts).value();

  Result<dumps::VRRPStatsMap> stats = collector_->StatsVrrps();
  if (!stats.ok()) return stats.error();
  Result<dumps::VRRPDataMap> data = collector_->DataVrrps();
  if (!data.ok()) return data.error();

  if (data->size() != stats->size()) {
    logging::error("keepalived.data and keepalived.stats datas are not synced");
    return Error("keepalived.data and keepalived.stats datas are not synced");
  }

  logging::error(fmt::format("len vrrpdata {} vrrpstats {}", data->size(), stats->size()));
  logging::error(MapLine("vrrpdata ", *data, AppendDataText));
  logging::error(MapLine("vrrpstats ", *stats, AppendStatsText));

  result.VRRPs.reserve(data->size());
  for (const auto& [name, record] : *data) {
    auto found = stats->find(name);
    logging::error(RecordLine("vrrpdata ", record, AppendDataText));
    logging::error(found == stats->end() ? std::string("vrrpstats <none>")
                                         : RecordLine("vrrpstats ", found->second, AppendStatsText));
    if (found == stats->end()) {
      logging::error("There is no stats found for instance",
                     {{"data", logging::Opaque{RecordLine("", record, AppendDataText)}}});
      return Error("there is no stats found for instance");
    }
    result.VRRPs.push_back(dumps::VRRP{record, found->second});
  }
  return result;
}

bool KeepalivedCollector::checkScript(const std::string& address) {
  // The shell interprets the configured command text only; the address reaches the command
  // as its own argument ("$@") and is never part of the text the shell reads.
  CommandOutput out = RunCommand({"/bin/sh", "-c", script_path_ + " \"$@\"", "sh", address});
  if (out.status.ok()) return true;
  logging::error("Check script failed", {{"VIP", address},
                                         {"stdout", out.standard_output},
                                         {"stderr", out.standard_error},
                                         {"error", out.status.error()}});
  return false;
}

void KeepalivedCollector::newConstMetric(prom::SampleSink& ch, std::string_view short_name,
                                         prom::MetricType type, double value,
                                         std::vector<std::string> label_values) {
  auto it = metrics_.find(fmt::format("{}{}", kMetricPrefix, short_name));
  Result<prom::Sample> sample =
      it == metrics_.end()
          ? Result<prom::Sample>(Errorf("no description of {}{}", kMetricPrefix, short_name))
          : prom::NewConstMetric(it->second, type, value, std::move(label_values));
  if (!sample.ok()) {
    logging::error(fmt::format("Failed to register {:?} metric", short_name),
                   {{"error", sample.error()}});
    return;
  }
  ch.Send(std::move(sample).value());
}

}  // namespace zorvane::collection
