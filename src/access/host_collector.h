// Host access, an implementation of the access interface (zorvane::access::Collector,
// access/collector.h) for a keepalived that runs on this host, sharing its process table and
// file system: version and dump signal numbers come from keepalived's own command line (through
// bash, once, at construction); dumps are asked for with signals to the process in keepalived's
// pid file and read from fixed paths in the dump directory ("/tmp").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/collector.h"
#include "access/dump_refresh.h"
#include "access/signals.h"
#include "access/vrrp_process.h"
#include "base/result.h"
#include "base/version.h"
#include "platform/subprocess.h"

namespace zorvane::access {

// How long Refresh() waits for keepalived to finish writing the dumps it asked for.
// keepalived needs about 5 ms (11 ms at the 99th percentile); the wait ends well inside the
// collection's 2 s budget, so that a retry can signal again.
inline constexpr std::chrono::milliseconds kDumpWriteTimeout{500};

// Where keepalived writes its dumps.
inline constexpr std::string_view kDefaultDumpDir = "/tmp";

// The parts that tests replace.
struct HostAccessOptions {
  std::string dump_dir{kDefaultDumpDir};
  std::chrono::milliseconds dump_write_timeout = kDumpWriteTimeout;
  // Runs keepalived's command line at construction.
  std::function<CommandOutput(const std::vector<std::string>&)> run_command = RunCommand;
};

class KeepalivedHostCollectorHost;

// Builds host access: detects keepalived's version ("Version detection failed. Assuming it's
// the latest one." when it cannot) and resolves the dump signal numbers: JSON (in JSON mode
// only), DATA, STATS. A failed signal discovery is returned, with the sentence and the fields
// that start-up reports at fatal level before it ends the process; nothing else is logged for
// it here. Start-up only. Without options: dumps in "/tmp", keepalived found on the search
// path.
Result<std::shared_ptr<KeepalivedHostCollectorHost>> NewKeepalivedHostCollectorHost(
    bool use_json, std::string pid_path, HostAccessOptions options = {});

class KeepalivedHostCollectorHost final : public Collector {
 public:
  Result<dumps::VRRPDataMap> DataVrrps() override;
  bool HasVRRPScriptStateSupport() const override;
  Result<std::vector<dumps::VRRP>> JSONVrrps() override;
  // Unless the process in the pid file is keepalived running without a VRRP process (by /proc,
  // access/vrrp_process.h), arms the dump watch, sends it the signals of the mode (JSON; or
  // STATS, then DATA), and waits until keepalived has closed every dump file it was asked to
  // write. A keepalived that does not within kDumpWriteTimeout fails the call.
  Status Refresh() override;
  bool HasVRRPProcess() const override;
  Result<std::vector<dumps::VRRPScript>> ScriptVrrps() override;
  Result<dumps::VRRPStatsMap> StatsVrrps() override;

  // The resolved signal numbers (SIGJSON is 0 outside JSON mode) and the detected version.
  std::int64_t SIGJSON() const { return signals_.json; }
  std::int64_t SIGDATA() const { return signals_.data; }
  std::int64_t SIGSTATS() const { return signals_.stats; }
  std::optional<Version> KeepalivedVersion() const override { return version_; }
  const std::optional<Version>& version() const { return version_; }

  Result<Version> getKeepalivedVersion();
  Result<std::int64_t> getKeepalivedPID() const;

 private:
  friend Result<std::shared_ptr<KeepalivedHostCollectorHost>> NewKeepalivedHostCollectorHost(
      bool use_json, std::string pid_path, HostAccessOptions options);

  KeepalivedHostCollectorHost(bool use_json, std::string pid_path, HostAccessOptions options);

  // Asks keepalived's --signum for the number of one signal; fails with "Error getting
  // signum" (fields "signal", "stderr", "error") when the command does not run, or as
  // parseSigNum does.
  Result<std::int64_t> sigNum(std::string_view name);
  Status signal(std::int64_t sig);
  // Whether the process in the pid file runs a VRRP process; kUnknown when the pid file gives
  // no process id.
  Result<VRRPProcess> findVRRPProcess(std::int64_t vrrp_signal) const;
  std::string dumpPath(std::string_view file_name) const;

  std::string pid_path_;
  std::optional<Version> version_;
  bool use_json_;
  DumpSignals signals_;

  HostAccessOptions options_;
  std::unique_ptr<DumpRefresh> refresh_;
};

}  // namespace zorvane::access
