// Access to a keepalived that runs inside a Docker container while the exporter runs outside
// it. What must happen inside the container (asking keepalived for its version and signal
// numbers, signalling it) goes through the Docker Engine API as exec instances or a container
// kill; what is read comes from the exporter's own file system: keepalived's pid file, and the
// dump files in the dump directory (for example a bind mount of the container's /tmp).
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
#include "platform/engine_client.h"
#include "platform/result.h"
#include "platform/version.h"

namespace zorvane::access {

// How long Refresh() waits for keepalived to finish writing the dumps it asked for, counted
// from the last signal handed to the Engine. The Engine answers before keepalived has
// written anything; the wait ends well inside the collection's 2 s budget, so that a retry
// can signal again.
inline constexpr std::chrono::milliseconds kContainerDumpWriteTimeout{1000};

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
};

class KeepalivedContainerCollectorHost final : public Collector {
 public:
  // Makes the Engine API client (a client that cannot be made ends the process with "Error
  // creating docker env client"), detects keepalived's version in the container ("Version
  // detection failed. Assuming it's the latest one." when it cannot) and resolves the dump
  // signal numbers: JSON (JSON mode only), DATA, STATS; a failed signal discovery ends the
  // process. Start-up only.
  KeepalivedContainerCollectorHost(bool use_json, std::string container_name,
                                   std::string dump_dir, std::string pid_path,
                                   ContainerAccessOptions options = {});

  Result<dumps::VRRPDataMap> DataVrrps() override;
  bool HasVRRPScriptStateSupport() const override;
  Result<std::vector<dumps::VRRP>> JSONVrrps() override;
  // Arms the watch on the dump directory, sends the signals of the mode (JSON; or STATS, then
  // DATA), and waits until keepalived has closed every dump file it was asked to write.
  Status Refresh() override;
  Result<std::vector<dumps::VRRPScript>> ScriptVrrps() override;
  Result<dumps::VRRPStatsMap> StatsVrrps() override;

  const std::optional<Version>& version() const { return version_; }
  std::int32_t SIGJSON() const { return sig_json_; }
  std::int32_t SIGDATA() const { return sig_data_; }
  std::int32_t SIGSTATS() const { return sig_stats_; }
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
  void initVersion();
  void initSignals();
  std::int32_t sigNum(std::string_view name);
  void initPaths(std::string_view dump_dir);
  // Sends the dump signal of this name; logs "Failed to send <name> signal to keepalived".
  Status send(std::string_view name);

  std::optional<Version> version_;
  bool use_json_;
  std::string container_name_;
  std::string data_path_;
  std::string json_path_;
  std::string stats_path_;
  std::optional<engine::EngineClient> docker_cli_;
  std::string pid_path_;
  std::int32_t sig_json_ = 0;
  std::int32_t sig_data_ = 0;
  std::int32_t sig_stats_ = 0;

  std::string watch_dir_;
  std::chrono::milliseconds dump_write_timeout_;
  std::unique_ptr<DumpRefresh> refresh_;
};

// The construction as start-up calls it, with the process's DOCKER_* variables.
std::shared_ptr<KeepalivedContainerCollectorHost> NewKeepalivedContainerCollectorHost(
    bool use_json, std::string container_name, std::string dump_dir, std::string pid_path);

}  // namespace zorvane::access
