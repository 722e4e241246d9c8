// The keepalived settings and the construction of the one keepalived collector of the process.
// The settings always come from the fixed settings file, read once at start-up before the
// command line is parsed, so the `config` option does not change them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "access/collector.h"
#include "base/duration.h"
#include "base/result.h"
#include "collection/keepalived_collector.h"

namespace zorvane::collection {

inline constexpr std::string_view kKeepalivedConfigPath = "/etc/tamsa-exporter/zorvane.yaml";

// keepalived's pid file with host access when the settings name none, and the directory of
// the dumps with container access when they lack the key.
inline constexpr std::string_view kDefaultKeepalivedPidPath = "/var/run/keepalived.pid";
inline constexpr std::string_view kDefaultContainerDumpDir = "/tmp";

// Read from YAML; other keys are ignored, so the same file carries the common settings. A key
// the file lacks, or gives no value (null), leaves its field as below: false, the empty text,
// or for keepalived_container_tmp_dir "/tmp". keepalived_pid, missing or empty, is
// "/var/run/keepalived.pid" with host access (no container name) and stays empty with
// container access, where an empty pid path sends every signal through the container kill.
// Other empty texts keep their meaning: no check command, host access, the working directory.
struct KeepalivedConfig {
  bool KeepalivedJSON = false;              // keepalived_json
  std::string KeepalivedPID{};              // keepalived_pid
  std::string KeepalivedCheckScript{};      // keepalived_check_script
  std::string KeepalivedContainerName{};    // keepalived_container_name
  std::string KeepalivedContainerTmpDir{};  // keepalived_container_tmp_dir

  friend bool operator==(const KeepalivedConfig&, const KeepalivedConfig&) = default;
};

// The values used when the file cannot be read or decoded, the same as those of a file without
// any of the keys: JSON off, pid file "/var/run/keepalived.pid", no check command, no
// container, dump directory "/tmp".
KeepalivedConfig FallbackKeepalivedConfig();

// Reads and decodes the YAML file at `path`. Fails when it cannot be read, is not YAML, is not
// a mapping, or gives one of the five keys a value of the wrong type; every error names the
// file.
Result<KeepalivedConfig> LoadConfig(const std::string& path);

// How long the check commands of one collection may take together, from
// `keepalived_check_script_timeout` (a duration such as "2s" or "500ms"). A file that cannot
// be loaded, or has no such key, gives 2 s. A value that is not a positive duration, or is
// longer than an hour, is an error: the key is newer than any file that could rely on it being
// ignored.
inline constexpr Duration kDefaultCheckScriptTimeout = std::chrono::seconds(2);
inline constexpr Duration kMaxCheckScriptTimeout = std::chrono::hours(1);
Result<Duration> LoadCheckScriptTimeout(const std::string& path);

// How the access to keepalived is built; tests put their own. A failure is returned as the
// access implementation reports it (its sentence and fields).
struct AccessFactories {
  std::function<Result<std::shared_ptr<access::Collector>>(bool use_json,
                                                           const std::string& pid_path)>
      host;
  std::function<Result<std::shared_ptr<access::Collector>>(
      bool use_json, const std::string& container_name, const std::string& tmp_dir,
      const std::string& pid_path)>
      container;
};
// Host access on this host; container access.
AccessFactories DefaultAccessFactories();

// The keepalived collector from the settings at the fixed path: host access, or container
// access when a container name is set. A file that cannot be loaded is logged at error level
// as "Error get BIND URI <error>\n" and the fallback values are used (the check commands'
// deadline 2 s among them). A file that loads without a pid file for host access logs at info
// level that "/var/run/keepalived.pid" is used. Fails when a file that loads has a wrong check command deadline
// ("Invalid keepalived settings", its field "error" naming the file and the line), or when the
// access cannot be built (signal discovery, the Engine API client). Every failure is one that
// ends start-up: its message and fields are the line start-up logs at fatal level.
Result<std::shared_ptr<KeepalivedCollector>> NewKeepalivedExporter();
Result<std::shared_ptr<KeepalivedCollector>> NewKeepalivedExporter(const std::string& config_path,
                                                                   const AccessFactories& factories);

// Builds the keepalived collector and registers it with DefaultRegistry(), once per process
// (later calls do nothing and succeed). Start-up only. Returns the failure of
// NewKeepalivedExporter, and registers nothing then; the caller ends the process.
Status InitKeepalivedMetrics();

// Makes InitKeepalivedMetrics() build nothing, for a program that runs the exporter around
// collectors of its own (tests of the process lifecycle). Call it before.
void SkipKeepalivedMetrics();

}  // namespace zorvane::collection
