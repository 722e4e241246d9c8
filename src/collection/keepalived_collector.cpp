#include "collection/keepalived_collector.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "base/ip_address.h"
#include "dumps/data.h"
#include "logging/logger.h"
#include "platform/subprocess.h"

namespace zorvane::collection {
namespace {

using exposition::MetricType;

// Text forms of the records for the log: {Field:value ...}, maps as map[name:{...} ...]. They
// are written at debug level on every scrape, so each is built in one buffer.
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

// A name from the dump, bare or quoted as the log writes field values, so that no name can
// pass for another field of the record or end the line.
std::string FieldText(std::string_view text) {
  std::string out;
  logging::AppendFieldText(out, text);
  return out;
}

// A field the dump may lack: its value, or <nil> when the dump did not write it.
template <typename T>
std::string OptionalText(const std::optional<T>& value) {
  return value ? fmt::format("{}", *value) : std::string("<nil>");
}

void AppendDataText(std::string& out, const dumps::VRRPData& d) {
  fmt::format_to(std::back_inserter(out),
                 "{{IName:{} State:{} WantState:{} Intf:{} GArpDelay:{} VRID:{} BasePriority:{} "
                 "EffectivePriority:{} LastTransition:{} VIPs:",
                 FieldText(d.IName), OptionalText(d.State), OptionalText(d.WantState),
                 FieldText(d.Intf), d.GArpDelay,
                 OptionalText(d.VRID),
                 OptionalText(d.BasePriority), OptionalText(d.EffectivePriority),
                 OptionalText(d.LastTransition));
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

// The text of a record; <no counters> for an instance whose stats section holds none.
template <typename Record, typename Fn>
void AppendRecord(std::string& out, const Record& record, Fn append) {
  append(out, record);
}
template <typename Record, typename Fn>
void AppendRecord(std::string& out, const std::optional<Record>& record, Fn append) {
  if (record) {
    append(out, *record);
  } else {
    out += "<no counters>";
  }
}

// "<prefix><text of record>".
template <typename Record, typename Fn>
std::string RecordLine(std::string_view prefix, const Record& record, Fn append) {
  std::string out(prefix);
  AppendRecord(out, record, append);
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
    logging::AppendFieldText(out, name);
    out += ':';
    AppendRecord(out, record, append);
  }
  out += ']';
  return out;
}

// An instance that the dumps do not describe whole gets no samples; the others do.
void LeaveOut(std::string_view name, const Error& why) {
  logging::error("VRRP instance left out", {{"iname", std::string(name)}, {"error", why}});
}

// How many duplicates the collector remembers having warned of. Each is a few names long; past
// the bound a new duplicate is warned of on every collection, so a forged dump with endless
// distinct duplicates costs log lines, never memory.
constexpr std::size_t kMaxRememberedDuplicates = 1024;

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

// An instance with its virtual addresses read once (a malformed description is logged once
// per collection, not once per use), one entry per interface and address.
struct KeepalivedCollector::ParsedInstance {
  const dumps::VRRP* vrrp = nullptr;
  std::vector<dumps::VIPAddress> vips;
  std::vector<dumps::VIPAddress> excluded;
};

KeepalivedCollector::KeepalivedCollector(bool use_json, std::string script_path,
                                         std::shared_ptr<access::Collector> collector,
                                         BackoffEnv timing, CheckCommandLimits check_limits)
    : use_json_(use_json),
      script_path_(std::move(script_path)),
      collector_(std::move(collector)),
      timing_(timing),
      check_limits_(check_limits) {
  fillMetrics();
}

void KeepalivedCollector::fillMetrics() { metrics_ = BuildMetricDescs(); }

void KeepalivedCollector::Describe(std::vector<exposition::DescPtr>& out) const {
  for (const auto& [name, desc] : metrics_) out.push_back(desc);
}

void KeepalivedCollector::Collect(exposition::SampleSink& ch) {
  // The entries of one collection are written together, before any scrape answers.
  logging::Batch batch;
  collectSamples(ch, exposition::CurrentRound());
}

std::optional<Error> KeepalivedCollector::missingValues(const dumps::VRRPData& data) const {
  std::vector<std::string_view> missing;
  if (!data.State) missing.push_back(use_json_ ? "\"state\"" : "\"State\" line");
  if (!data.VRID) missing.push_back(use_json_ ? "\"vrid\"" : "\"Virtual Router ID\" line");
  if (missing.empty()) return std::nullopt;
  return Errorf("the {} dump has no {} for instance {:?}", use_json_ ? "JSON" : "data",
                fmt::join(missing, " and no "), data.IName);
}

void KeepalivedCollector::logDuplicate(std::string key, std::string_view message,
                                       const logging::Fields& fields) {
  // Each duplicate is remembered by a hash of its key: the names in a key come from the dump
  // and may be long, the hash takes 8 bytes. Two keys of one hash make a later warning a debug
  // line, no more.
  const std::size_t hash = std::hash<std::string>{}(key);
  if (warned_duplicates_.contains(hash)) {
    logging::debug(message, fields);
    return;
  }
  if (warned_duplicates_.size() < kMaxRememberedDuplicates) warned_duplicates_.insert(hash);
  logging::warning(message, fields);
}

std::vector<dumps::VIPAddress> KeepalivedCollector::parseVIPs(
    const dumps::VRRPData& data, const std::vector<std::string>& descriptions, bool excluded) {
  std::vector<dumps::VIPAddress> out;
  out.reserve(descriptions.size());
  // Where each interface and address went in `out`.
  std::map<std::pair<std::string, std::string>, std::size_t> at;
  for (const std::string& description : descriptions) {
    std::optional<dumps::VIPAddress> vip = dumps::ParseVIP(description);
    if (!vip) continue;
    auto [it, added] = at.try_emplace({vip->Intf, vip->Address}, out.size());
    if (added) {
      out.push_back(std::move(*vip));
      continue;
    }
    // keepalived's own example lists an address plainly and again with a label, and 2.1 and
    // 2.2 keep both entries in their dumps: they are one sample, installed when either is.
    dumps::VIPAddress& first = out[it->second];
    first.Installed = first.Installed || vip->Installed;
    logDuplicate(fmt::format("{}\n{}\n{}\n{}", excluded ? "excluded" : "address", data.IName,
                             vip->Intf, vip->Address),
                 excluded ? "Excluded address listed twice in a VRRP instance, one sample is sent"
                          : "Address listed twice in a VRRP instance, one sample is sent",
                 {{"iname", data.IName}, {"intf", vip->Intf}, {"ip_address", vip->Address}});
  }
  return out;
}

void KeepalivedCollector::collectSamples(exposition::SampleSink& ch,
                                         exposition::RoundAttempts* round) {
  std::lock_guard lock(mu_);
  const auto start = timing_.clock->Now();
  // The exporter's own account of this collection, sent whichever way it ends.
  const auto send_own = [&] {
    const std::chrono::duration<double> took = timing_.clock->Now() - start;
    newConstMetric(ch, "exporter_collection_duration_seconds", MetricType::kGauge, took.count(),
                   {});
    newConstMetric(ch, "exporter_collection_failures_total", MetricType::kCounter,
                   static_cast<double>(failures_), {});
  };

  Result<dumps::KeepalivedStats> stats = collectWithRetry(round);
  if (!stats.ok()) {
    ++failures_;
    newConstMetric(ch, "up", MetricType::kGauge, 0, {});
    send_own();
    return;
  }
  newConstMetric(ch, "up", MetricType::kGauge, 1, {});
  if (std::optional<Version> version = collector_->KeepalivedVersion()) {
    newConstMetric(ch, "build_info", MetricType::kGauge, 1, {version->String()});
  }

  std::vector<ParsedInstance> instances;
  instances.reserve(stats->VRRPs.size());
  std::vector<std::string> addresses;
  for (const dumps::VRRP& vrrp : stats->VRRPs) {
    if (std::optional<Error> missing = missingValues(vrrp.Data)) {
      LeaveOut(vrrp.Data.IName, *missing);
      continue;
    }
    ParsedInstance& instance = instances.emplace_back();
    instance.vrrp = &vrrp;
    instance.vips = parseVIPs(vrrp.Data, vrrp.Data.VIPs, false);
    instance.excluded = parseVIPs(vrrp.Data, vrrp.Data.ExcludedVIPs, true);
    if (script_path_.empty()) continue;
    for (const dumps::VIPAddress& vip : instance.vips) addresses.push_back(vip.Address);
  }
  // Every address is checked at once, after the dumps were read.
  const std::vector<bool> checks = addresses.empty() ? std::vector<bool>{} : checkScripts(addresses);

  std::size_t next_check = 0;
  for (const ParsedInstance& instance : instances) sendInstance(ch, instance, checks, next_check);
  // The data dump keeps every section of a script name; the first one is sent.
  std::set<std::string_view> script_names;
  for (const dumps::VRRPScript& script : stats->Scripts) {
    if (script_names.insert(script.Name).second) {
      sendScript(ch, script);
      continue;
    }
    logDuplicate(fmt::format("script\n{}", script.Name),
                 "Tracker script listed twice, the first is sent", {{"name", script.Name}});
  }
  send_own();
}

void KeepalivedCollector::sendInstance(exposition::SampleSink& ch, const ParsedInstance& instance,
                                       const std::vector<bool>& checks, std::size_t& next_check) {
  const dumps::VRRPData& data = instance.vrrp->Data;
  const dumps::VRRPStats& s = instance.vrrp->Stats;
  const std::string vrid = std::to_string(*data.VRID);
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

  // What a release does not write has no sample.
  const auto gauge = [&](std::string_view name, const auto& value) {
    if (value) {
      newConstMetric(ch, name, MetricType::kGauge, static_cast<double>(*value),
                     {data.IName, data.Intf, vrid});
    }
  };
  gauge("vrrp_base_priority", data.BasePriority);
  gauge("vrrp_effective_priority", data.EffectivePriority);
  gauge("vrrp_wanted_state", data.WantState);
  gauge("vrrp_last_transition_timestamp_seconds", data.LastTransition);

  const double state = static_cast<double>(*data.State);
  for (const dumps::VIPAddress& vip : instance.vips) {
    newConstMetric(ch, "vrrp_state", MetricType::kGauge, state,
                   {data.IName, vip.Intf, vrid, vip.Address});
    if (!script_path_.empty()) {
      const bool ok = next_check < checks.size() && checks[next_check];
      ++next_check;
      newConstMetric(ch, "exporter_check_script_status", MetricType::kGauge, ok ? 1 : 0,
                     {data.IName, vip.Intf, vrid, vip.Address});
    }
    newConstMetric(ch, "vrrp_vip_installed", MetricType::kGauge, vip.Installed ? 1 : 0,
                   {data.IName, vip.Intf, vrid, vip.Address});
  }
  for (const dumps::VIPAddress& vip : instance.excluded) {
    newConstMetric(ch, "vrrp_excluded_state", MetricType::kGauge, state,
                   {data.IName, vip.Intf, vrid, vip.Address});
  }
  if (data.VIPs.empty()) {
    newConstMetric(ch, "vrrp_state", MetricType::kGauge, state, {data.IName, data.Intf, vrid, ""});
  }
}

void KeepalivedCollector::sendScript(exposition::SampleSink& ch, const dumps::VRRPScript& script) {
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

Result<dumps::KeepalivedStats> KeepalivedCollector::collectWithRetry(
    exposition::RoundAttempts* round) {
  return RetryWithBackoffSince<dumps::KeepalivedStats>(
      round ? round->Since() : timing_.clock->Now(), BackoffPolicy{}, timing_,
      [&] {
        if (round) round->BeginAttempt();
        return getKeepalivedStats();
      },
      [](const Error& err) { logging::debug("Retrying...", {{"error", err}}); });
}

Result<dumps::KeepalivedStats> KeepalivedCollector::getKeepalivedStats() {
  dumps::KeepalivedStats result;

  // Refresh returns only once keepalived has written the dumps it asked for, so the reads
  // below see this attempt's dumps, not the previous ones.
  if (Status refreshed = collector_->Refresh(); !refreshed.ok()) return refreshed.error();
  // keepalived runs no VRRP process: no instance, no script, and no dump to read.
  if (!collector_->HasVRRPProcess()) return result;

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

  // The record lines are for debugging: at any other level they are not even built.
  const bool records = logging::Enabled(logging::Level::kDebug);
  if (records) {
    logging::debug(fmt::format("len vrrpdata {} vrrpstats {}", data->size(), stats->size()));
    logging::debug(MapLine("vrrpdata ", *data, AppendDataText));
    logging::debug(MapLine("vrrpstats ", *stats, AppendStatsText));
  }

  result.VRRPs.reserve(data->size());
  for (const auto& [name, record] : *data) {
    auto found = stats->find(name);
    if (records) {
      logging::debug(RecordLine("vrrpdata ", record, AppendDataText));
      logging::debug(found == stats->end() ? std::string("vrrpstats <none>")
                                           : RecordLine("vrrpstats ", found->second, AppendStatsText));
    }
    if (found == stats->end()) {
      logging::error("There is no stats found for instance",
                     {{"iname", name},
                      {"data", logging::Opaque{RecordLine("", record, AppendDataText)}}});
      return Errorf("there is no stats found for instance {:?}", name);
    }
    // Without its counters the instance would show every one 0: it gets no samples, the
    // others do.
    if (!found->second) {
      LeaveOut(name, Errorf("the stats dump has no counter line for instance {:?}", name));
      continue;
    }
    result.VRRPs.push_back(dumps::VRRP{record, *found->second});
  }
  return result;
}

bool KeepalivedCollector::checkScript(const std::string& address) {
  return checkScripts({address}).front();
}

std::vector<bool> KeepalivedCollector::checkScripts(const std::vector<std::string>& addresses) {
  std::vector<bool> ok(addresses.size(), false);
  // The shell interprets the configured command text only; the address reaches the command
  // as its own argument ("$@") and is never part of the text the shell reads. It comes from
  // the dump, so only an IP address is handed over: other text ("--version", "-c5") would
  // reach the command as an option.
  const std::string text = script_path_ + " \"$@\"";
  std::vector<std::vector<std::string>> commands;
  std::vector<std::size_t> checked;  // the index in `addresses` of each command
  commands.reserve(addresses.size());
  checked.reserve(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (!IsIPAddress(addresses[i])) {
      logging::error("Check script not run",
                     {{"VIP", addresses[i]},
                      {"error", Errorf("{:?} is not an IP address", addresses[i])}});
      continue;
    }
    commands.push_back({"/bin/sh", "-c", text, "sh", addresses[i]});
    checked.push_back(i);
  }
  if (commands.empty()) return ok;

  const CommandLimits limits{
      .timeout = check_limits_.timeout,
      .max_running = check_limits_.max_running,
      .output_cap = check_limits_.output_cap,
      .own_process_group = true,
  };
  std::vector<CommandOutput> outputs = RunCommands(commands, limits);

  for (std::size_t k = 0; k < checked.size(); ++k) {
    const std::size_t i = checked[k];
    const CommandOutput& out = outputs[k];
    ok[i] = out.status.ok();
    if (ok[i]) continue;
    logging::error("Check script failed", {{"VIP", addresses[i]},
                                           {"stdout", out.standard_output},
                                           {"stderr", out.standard_error},
                                           {"error", out.status.error()}});
  }
  return ok;
}

void KeepalivedCollector::newConstMetric(exposition::SampleSink& ch, std::string_view short_name,
                                         exposition::MetricType type, double value,
                                         std::initializer_list<std::string_view> label_values) {
  // Every name is short: the full one is put together on the stack, once per sample.
  char full_name[128];
  auto it = metrics_.end();
  if (kMetricPrefix.size() + short_name.size() <= sizeof full_name) {
    std::copy(kMetricPrefix.begin(), kMetricPrefix.end(), full_name);
    std::copy(short_name.begin(), short_name.end(), full_name + kMetricPrefix.size());
    it = metrics_.find(std::string_view(full_name, kMetricPrefix.size() + short_name.size()));
  }
  Result<exposition::Sample> sample =
      it == metrics_.end()
          ? Result<exposition::Sample>(Errorf("no description of {}{}", kMetricPrefix, short_name))
          : exposition::NewConstMetricOfViews(it->second, type, value,
                                              std::span<const std::string_view>(label_values));
  if (!sample.ok()) {
    logging::error(fmt::format("Failed to register {:?} metric", short_name),
                   {{"error", sample.error()}});
    return;
  }
  ch.Send(std::move(sample).value());
}

}  // namespace zorvane::collection
