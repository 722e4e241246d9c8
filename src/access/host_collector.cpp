#include "access/host_collector.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "access/data_dump.h"
#include "access/dump_refresh.h"
#include "access/signals.h"
#include "access/version.h"
#include "dumps/json.h"
#include "dumps/scripts.h"
#include "dumps/text.h"
#include "logging/logger.h"
#include "platform/files.h"
#include "platform/process_signal.h"

namespace zorvane::access {
namespace {

constexpr std::string_view kProgram = "keepalived";

}  // namespace

KeepalivedHostCollectorHost::KeepalivedHostCollectorHost(bool use_json, std::string pid_path,
                                                         HostAccessOptions options)
    : pid_path_(std::move(pid_path)), use_json_(use_json), options_(std::move(options)) {
  if (Result<Version> version = getKeepalivedVersion(); version.ok()) {
    version_ = *version;
  } else {
    logging::warning("Version detection failed. Assuming it's the latest one.",
                     {{"error", version.error()}});
  }
  initSignals();
  refresh_ = std::make_unique<DumpRefresh>(options_.dump_dir, options_.dump_write_timeout);
}

std::shared_ptr<KeepalivedHostCollectorHost> NewKeepalivedHostCollectorHost(bool use_json,
                                                                            std::string pid_path) {
  return std::make_shared<KeepalivedHostCollectorHost>(use_json, std::move(pid_path));
}

Result<Version> KeepalivedHostCollectorHost::getKeepalivedVersion() {
  CommandOutput out = options_.run_command({"bash", "-c", "keepalived -v"});
  if (!out.status.ok()) {
    logging::error("Error getting keepalived version", {{"stdout", out.standard_output},
                                                        {"stderr", out.standard_error},
                                                        {"error", out.status.error()}});
    return Error("error getting keepalived version");
  }
  return ParseVersion(out.standard_error);
}

void KeepalivedHostCollectorHost::initSignals() {
  if (use_json_) sig_json_ = sigNum(kSignalJSON);
  sig_data_ = sigNum(kSignalData);
  sig_stats_ = sigNum(kSignalStats);
}

std::int64_t KeepalivedHostCollectorHost::sigNum(std::string_view name) {
  return ResolveSignal(name, version_, [this](std::string_view signal_name) {
    CommandOutput out =
        options_.run_command({"bash", "-c", fmt::format("keepalived --signum={}", signal_name)});
    if (!out.status.ok()) {
      logging::fatal("Error getting signum", {{"signal", std::string(signal_name)},
                                              {"stderr", out.standard_error},
                                              {"error", out.status.error()}});
    }
    return parseSigNum(out.standard_output, signal_name);
  });
}

Result<std::int64_t> KeepalivedHostCollectorHost::getKeepalivedPID() const {
  Result<std::string> content = ReadCheckedFile(pid_path_, PidFileRules());
  Result<std::int64_t> pid =
      content.ok() ? dumps::ParseInteger(dumps::Trim(*content)) : Result<std::int64_t>(content.error());
  if (!pid.ok()) {
    logging::error("Unknown pid found for keepalived",
                   {{"path", pid_path_}, {"error", pid.error()}});
  }
  return pid;
}

Status KeepalivedHostCollectorHost::signal(std::int64_t sig) {
  Result<std::int64_t> pid = getKeepalivedPID();
  if (!pid.ok()) return pid.error();
  // The pid file may outlive keepalived, and its number may now belong to any process, which
  // a dump signal (SIGUSR1, SIGUSR2) would end: only keepalived itself is signalled.
  if (Status sent = SignalProgram(*pid, static_cast<int>(sig), kProgram); !sent.ok()) {
    logging::error("Failed to send signal", {{"pid", *pid}, {"error", sent.error()}});
    return sent;
  }
  return Ok();
}

Status KeepalivedHostCollectorHost::send(std::string_view name) {
  const std::int64_t sig =
      name == kSignalJSON ? sig_json_ : name == kSignalStats ? sig_stats_ : sig_data_;
  Status sent = signal(sig);
  if (!sent.ok()) {
    logging::error(fmt::format("Failed to send {} signal to keepalived", name),
                   {{"error", sent.error()}});
  }
  return sent;
}

Status KeepalivedHostCollectorHost::Refresh() {
  return refresh_->Refresh(use_json_, [this](std::string_view name) { return send(name); });
}

std::string KeepalivedHostCollectorHost::dumpPath(std::string_view file_name) const {
  return fmt::format("{}/{}", options_.dump_dir, file_name);
}

Result<std::vector<dumps::VRRP>> KeepalivedHostCollectorHost::JSONVrrps() {
  Result<std::string> text = ReadDumpFile(dumpPath(kJSONFile), "failed to open JSON VRRP file", "fileName");
  if (!text.ok()) return text.error();
  return dumps::JSONParser().Parse(*text);
}

Result<dumps::VRRPStatsMap> KeepalivedHostCollectorHost::StatsVrrps() {
  return ParseDumpFile(dumpPath(kStatsFile), "failed to open Stats VRRP file", "fileName",
                       [](dumps::LineReader& lines) { return dumps::ParseStats(lines); });
}

Result<dumps::VRRPDataMap> KeepalivedHostCollectorHost::DataVrrps() {
  return ParseDataDumpFile(dumpPath(kDataFile), "failed to open Data VRRP file", "fileName",
                           [](dumps::LineReader& lines) { return dumps::ParseVRRPData(lines); });
}

Result<std::vector<dumps::VRRPScript>> KeepalivedHostCollectorHost::ScriptVrrps() {
  return ParseDataDumpFile(
      dumpPath(kDataFile), "failed to open Script VRRP file", "fileName",
      [](dumps::LineReader& lines) -> Result<std::vector<dumps::VRRPScript>> {
        return dumps::TextParser().ParseVRRPScript(lines);
      });
}

bool KeepalivedHostCollectorHost::HasVRRPScriptStateSupport() const {
  return HasScriptStateSupport(version_);
}

}  // namespace zorvane::access
