// Container access, an implementation of the access interface (zorvane::access::Collector,
// access/collector.h) for a keepalived that runs inside a Docker container while the exporter
// runs outside it. What must happen inside the container (asking keepalived for its version
// and signal numbers, signalling it) goes through the Docker Engine API as exec instances or a
// container kill; what is read comes from the exporter's own file system: keepalived's pid
// file, and the dump files in the dump directory (for example a bind mount of the container's
// /tmp).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/collector.h"
#include "access/dump_refresh.h"
#include "access/signals.h"
#include "access/vrrp_process.h"
#include "base/result.h"
#include "base/version.h"
#include "engine/engine_client.h"

namespace zorvane::access {

// How long Refresh() waits for keepalived to finish writing the dumps it asked for, counted
// from the last signal handed to the Engine. The Engine answers before keepalived has
// written anything; the wait ends well inside the collection's 2 s budget, so that a retry
// can signal again.
inline constexpr std::chrono::milliseconds kContainerDumpWriteTimeout{1000};

// Discovery (keepalived's version and signal numbers, at start-up) gives each Engine request
// 10 s and all of them 30 s: an Engine that takes a connection and never answers, or answers
// slowly without end, ends start-up with status 1 instead of holding it for ever. An exec of
// "keepalived -v" or "--signum" answers in well under a second.
inline constexpr std::chrono::milliseconds kDiscoveryRequestTimeout{10'000};
inline constexpr std::chrono::milliseconds kDiscoveryTimeout{30'000};

// The path of a dump file: the directory and the name joined with one separator and cleaned
// lexically ("/tmp/" and "/tmp" give "/tmp/keepalived.data"); an empty directory gives the bare
// name, which is then relative to the working directory.
std::string DumpPath(std::string_view directory, std::string_view file_name);

// The signal number in keepalived's --signum answer as an exec returns it (frame headers
// included). Only what keepalived printed on standard output is read (engine::ExecStdout):
// every run of characters other than 0-9 is dropped and the digits left, from all its frames,
// are read as one 32-bit number. A negative answer (keepalived's "-1" for a signal it does not
// know) is refused rather than read as its absolute value, and so is a stream that does not
// decode.
Result<std::int32_t> ReadSigNum(std::string_view output);

// The parts that tests replace.
struct ContainerAccessOptions {
  // Where the Engine is; the process's DOCKER_* variables unless a test gives its own.
  std::optional<engine::EngineEnvironment> environment{};
  std::chrono::milliseconds dump_write_timeout = kContainerDumpWriteTimeout;
  std::chrono::milliseconds discovery_request_timeout = kDiscoveryRequestTimeout;
  std::chrono::milliseconds discovery_timeout = kDiscoveryTimeout;
};

class KeepalivedContainerCollectorHost;

// Builds container access: makes the Engine API client, detects keepalived's version in the
// container ("Version detection failed. Assuming it's the latest one." when it cannot) and
// resolves the dump signal numbers: JSON (JSON mode only), DATA, STATS, within the discovery
// time limits. A client that cannot be made ("Error creating docker env client", field
// "error") and a failed signal discovery are returned, with the sentence and the fields that
// start-up reports at fatal level before it ends the process. Start-up only. Without options:
// the process's DOCKER_* variables and the limits above.
Result<std::shared_ptr<KeepalivedContainerCollectorHost>> NewKeepalivedContainerCollectorHost(
    bool use_json, std::string container_name, std::string dump_dir, std::string pid_path,
    ContainerAccessOptions options = {});

class KeepalivedContainerCollectorHost final : public Collector {
 public:
  Result<dumps::VRRPDataMap> DataVrrps() override;
  bool HasVRRPScriptStateSupport() const override;
  Result<std::vector<dumps::VRRP>> JSONVrrps() override;
  // Unless keepalived runs without a VRRP process in the container (findVRRPProcess), arms the
  // watch on the dump directory, sends the signals of the mode (JSON; or STATS, then DATA),
  // and waits until keepalived has closed every dump file it was asked to write.
  Status Refresh() override;
  bool HasVRRPProcess() const override;
  Result<std::vector<dumps::VRRPScript>> ScriptVrrps() override;
  Result<dumps::VRRPStatsMap> StatsVrrps() override;

  std::optional<Version> KeepalivedVersion() const override { return version_; }
  const std::optional<Version>& version() const { return version_; }
  // The answers were read as 32-bit numbers, and the defaults are 10 and 12.
  std::int32_t SIGJSON() const { return static_cast<std::int32_t>(signals_.json); }
  std::int32_t SIGDATA() const { return static_cast<std::int32_t>(signals_.data); }
  std::int32_t SIGSTATS() const { return static_cast<std::int32_t>(signals_.stats); }
  const std::string& jsonPath() const { return json_path_; }
  const std::string& statsPath() const { return stats_path_; }
  const std::string& dataPath() const { return data_path_; }

  // Runs `arguments` in the container (no shell) and returns the Engine's stream: standard
  // output and standard error mixed, each chunk after its 8-byte frame header.
  Result<std::string> dockerExecCmd(const std::vector<std::string>& arguments);
  Result<Version> getKeepalivedVersion();
  // The process id in the pid file, in decimal: the file is read with the pid file rules
  // (platform/files.h) and its text must be a number from 1 to the system's pid maximum.
  // Anything else fails, logged at error level as "Keepalived's pid file is not usable"
  // (a missing file is not logged here).
  Result<std::string> getPID() const;
  // One signal: "kill -N PID" in the container when the pid file holds a process id,
  // otherwise a kill of the container (which reaches its main process).
  Status signal(std::int32_t sig);

 private:
  friend Result<std::shared_ptr<KeepalivedContainerCollectorHost>>
  NewKeepalivedContainerCollectorHost(bool use_json, std::string container_name,
                                      std::string dump_dir, std::string pid_path,
                                      ContainerAccessOptions options);

  KeepalivedContainerCollectorHost(bool use_json, std::string container_name, std::string dump_dir,
                                   std::string pid_path, engine::EngineClient client,
                                   std::chrono::milliseconds dump_write_timeout);

  // Asks keepalived's --signum in the container for the number of one signal; fails with
  // "Error getting signum" (fields "signal", "container", "error") when the exec fails, or
  // "Error parsing signum result" (fields "signal", "signum", "error") when its answer holds no
  // usable number.
  Result<std::int64_t> sigNum(std::string_view name);

  // Whether keepalived runs a VRRP process in the container (access/vrrp_process.h), from its
  // /proc as "cat" in the container prints it: the status and children of the process a
  // signal reaches (the one in the pid file, or without one the container's main process, pid
  // 1 in its PID namespace), then the children's statuses. The main process must be called
  // keepalived. An Engine that cannot be reached fails the call (logged at error level);
  // kUnknown when the pid file is not usable, "cat" fails or its output does not read as
  // /proc does.
  Result<VRRPProcess> findVRRPProcess(std::int64_t vrrp_signal);
  // What "cat" printed of `paths` in the container: its standard output, and whether it
  // printed nothing on standard error (every file was read); nothing when the Engine's stream
  // does not decode.
  struct Printed {
    std::string output;
    bool complete = false;
  };
  Result<std::optional<Printed>> catInContainer(const std::vector<std::string>& paths);

  std::optional<Version> version_;
  bool use_json_;
  std::string container_name_;
  std::string data_path_;
  std::string json_path_;
  std::string stats_path_;
  std::optional<engine::EngineClient> docker_cli_;
  std::string pid_path_;
  DumpSignals signals_;

  std::string watch_dir_;
  std::chrono::milliseconds dump_write_timeout_;
  std::unique_ptr<DumpRefresh> refresh_;
};

}  // namespace zorvane::access
