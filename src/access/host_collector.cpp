/*
 * Gives access to a keepalived on the same host: commands tell its version and signal numbers, the
 * pid file tells whom to signal, and the dump directory holds what it writes. The factory resolves
 * the version and signals once, and Refresh then uses them for each round of dumps. The parsing
 * methods send no signal themselves; they read the files as they stand, so call Refresh first for
 * current data.
 */
#include "access/host_collector.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "access/data_dump.h"
#include "access/dump_refresh.h"
#include "access/pid_file.h"
#include "access/signals.h"
#include "access/version.h"
#include "access/vrrp_process.h"
#include "dumps/json.h"
#include "dumps/scripts.h"
#include "dumps/text.h"
#include "logging/logger.h"
#include "platform/process_signal.h"

namespace zorvane::access {

// Stores its arguments only. The factory must still set version_, signals_ and refresh_, and
// Refresh, HasVRRPProcess and JSONVrrps dereference refresh_.
KeepalivedHostCollectorHost::KeepalivedHostCollectorHost(bool use_json, std::string pid_path,
                                                         HostAccessOptions options)
    : pid_path_(std::move(pid_path)), use_json_(use_json), options_(std::move(options)) {}

Result<std::shared_ptr<KeepalivedHostCollectorHost>> NewKeepalivedHostCollectorHost(
    bool use_json, std::string pid_path, HostAccessOptions options) {
  std::shared_ptr<KeepalivedHostCollectorHost> access(
      new KeepalivedHostCollectorHost(use_json, std::move(pid_path), std::move(options)));
  // The version comes first because resolving the signals needs it. A failed lookup does not end
  // creation here: DetectedVersion takes the whole result, failure included.
  access->version_ = DetectedVersion(access->getKeepalivedVersion());
  Result<DumpSignals> signals =
      ResolveDumpSignals(use_json, access->version_,
                         [&access](std::string_view name) { return access->sigNum(name); });
  if (!signals.ok()) return signals.error();
  access->signals_ = *signals;
  // The dump directory is watched from this construction on, so it waits until the signals are
  // known to resolve.
  access->refresh_ =
      std::make_unique<DumpRefresh>(access->options_.dump_dir, access->options_.dump_write_timeout);
  return access;
}

Result<Version> KeepalivedHostCollectorHost::getKeepalivedVersion() {
  CommandOutput out = options_.run_command({"bash", "-c", "keepalived -v"});
  if (!out.status.ok()) {
    logging::error("Error getting keepalived version", {{"stdout", out.standard_output},
                                                        {"stderr", out.standard_error},
                                                        {"error", out.status.error()}});
    return Error("error getting keepalived version");
  }
  // keepalived prints its version to standard error; standard output serves only the failure log
  // above.
  return ParseVersion(out.standard_error);
}

// A failed command is not logged here: the returned error carries the signal name and standard
// error instead. The number itself is parsed from standard output.
Result<std::int64_t> KeepalivedHostCollectorHost::sigNum(std::string_view name) {
  CommandOutput out =
      options_.run_command({"bash", "-c", fmt::format("keepalived --signum={}", name)});
  if (!out.status.ok()) {
    return Error("Error getting signum")
        .With("signal", std::string(name))
        .With("stderr", out.standard_error)
        .With("error", out.status.error());
  }
  return parseSigNum(out.standard_output, name);
}

Result<std::int64_t> KeepalivedHostCollectorHost::getKeepalivedPID() const {
  Result<std::int64_t> pid = ReadKeepalivedPid(pid_path_, PidNumber::kInteger);
  if (!pid.ok()) {
    logging::error("Unknown pid found for keepalived",
                   {{"path", pid_path_}, {"error", pid.error()}});
  }
  return pid;
}

// The pid file is read again for each signal, so a keepalived that restarts between two signals of
// a round gets the second under its new pid.
Status KeepalivedHostCollectorHost::signal(std::int64_t sig) {
  Result<std::int64_t> pid = getKeepalivedPID();
  if (!pid.ok()) return pid.error();
  // The pid file may outlive keepalived, and its number may now belong to any process, which
  // a dump signal (SIGUSR1, SIGUSR2) would end: only keepalived itself is signalled.
  if (Status sent = SignalProgram(*pid, static_cast<int>(sig), kKeepalivedProgram); !sent.ok()) {
    logging::error("Failed to send signal", {{"pid", *pid}, {"error", sent.error()}});
    return sent;
  }
  return Ok();
}

// Never returns an error: each doubt becomes kUnknown, which DumpRefresh does not take for "no
// VRRP process", so the round goes on to send its signals.
Result<VRRPProcess> KeepalivedHostCollectorHost::findVRRPProcess(std::int64_t vrrp_signal) const {
  // A pid file that cannot be read is reported by the signal that needs it.
  Result<std::int64_t> pid = ReadKeepalivedPid(pid_path_, PidNumber::kProcessId);
  if (!pid.ok()) return VRRPProcess::kUnknown;
  const VRRPProcess found = FindHostVRRPProcess(*pid, static_cast<int>(vrrp_signal));
  // keepalived removes its pid file as it ends: one gone or changed since is no answer.
  Result<std::int64_t> again = ReadKeepalivedPid(pid_path_, PidNumber::kProcessId);
  // With 812 in the file before and after the look, the finding stands; with 812 and then 954, or
  // an unreadable file, it is kUnknown.
  return again.ok() && *again == *pid ? found : VRRPProcess::kUnknown;
}

// The round calls the finder once, before any signal, and the sender once per signal, so twice
// outside JSON mode. It keeps neither callback after returning, so capturing this is enough.
Status KeepalivedHostCollectorHost::Refresh() {
  return refresh_->Refresh(
      use_json_, signals_,
      [this](std::int64_t vrrp_signal) { return findVRRPProcess(vrrp_signal); },
      [this](std::int64_t number) { return signal(number); });
}

// Stays true until a round finds no VRRP process.
bool KeepalivedHostCollectorHost::HasVRRPProcess() const { return refresh_->vrrp_process(); }

// Must name the directory given to DumpRefresh, or the files read would not be the ones waited
// for: "/tmp" and "keepalived.data" give "/tmp/keepalived.data".
std::string KeepalivedHostCollectorHost::dumpPath(std::string_view file_name) const {
  return fmt::format("{}/{}", options_.dump_dir, file_name);
}

Result<std::vector<dumps::VRRP>> KeepalivedHostCollectorHost::JSONVrrps() {
  // A VRRP process without instances writes no JSON dump: the one there is not this round's.
  if (!refresh_->vrrp_instances()) return std::vector<dumps::VRRP>{};
  return ParseJSONDumpFile(dumpPath(kJSONFile), "failed to open JSON VRRP file", "fileName");
}

// An empty stats dump is no failure here, unlike an empty data dump: it is how a VRRP process
// without instances shows itself.
Result<dumps::VRRPStatsMap> KeepalivedHostCollectorHost::StatsVrrps() {
  return ParseDumpFile(dumpPath(kStatsFile), "failed to open Stats VRRP file", "fileName",
                       [](dumps::LineReader& lines) { return dumps::ParseStats(lines); });
}

Result<dumps::VRRPDataMap> KeepalivedHostCollectorHost::DataVrrps() {
  return ParseDataDumpFile(dumpPath(kDataFile), "failed to open Data VRRP file", "fileName",
                           [](dumps::LineReader& lines) { return dumps::ParseVRRPData(lines); });
}

// Opens and parses the data dump separately from DataVrrps, so a round between the two calls can
// make them describe different dumps.
Result<std::vector<dumps::VRRPScript>> KeepalivedHostCollectorHost::ScriptVrrps() {
  return ParseDataDumpFile(
      dumpPath(kDataFile), "failed to open Script VRRP file", "fileName",
      [](dumps::LineReader& lines) -> Result<std::vector<dumps::VRRPScript>> {
        // The lambda's return type is spelled out as a Result because ParseDumpFile returns its
        // own open and read errors through that type.
        return dumps::TextParser().ParseVRRPScript(lines);
      });
}

// Answers from the version found at creation; keepalived is not asked again.
bool KeepalivedHostCollectorHost::HasVRRPScriptStateSupport() const {
  return HasScriptStateSupport(version_);
}

}  // namespace zorvane::access
