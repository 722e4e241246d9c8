#include "collection/keepalived_settings.h"

#include <yaml-cpp/yaml.h>

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "access/container_collector.h"
#include "access/host_collector.h"
#include "base/yaml.h"
#include "collection/registry.h"
#include "logging/logger.h"
#include "platform/files.h"

namespace zorvane::collection {
namespace {

using yaml::KeyProblem;

// A key with no value succeeds without touching out, so the caller's default stays in place.
Status DecodeText(const YAML::Node& node, std::string_view key, std::string& out) {
  if (node.IsNull()) return Ok();
  if (!node.IsScalar()) return KeyProblem(node, key, "a mapping or sequence where text belongs");
  out = node.Scalar();
  return Ok();
}

Status DecodeBoolean(const YAML::Node& node, std::string_view key, bool& out) {
  if (node.IsNull()) return Ok();
  if (const std::optional<bool> value = yaml::Boolean(node)) {
    out = *value;
    return Ok();
  }
  // The {:?} format quotes and escapes the text, so a value holding a line break still shows on
  // one line of the message.
  const std::string shown = node.IsScalar() ? fmt::format("{:?}", node.Scalar()) : "a collection";
  return KeyProblem(node, key, fmt::format("{} is not a boolean", shown));
}

constexpr std::string_view kCheckScriptTimeoutKey = "keepalived_check_script_timeout";

// The check commands' deadline from its key and value. Errors name the key's line: an empty
// value has no place of its own.
Result<Duration> DecodeCheckScriptTimeout(const YAML::Node& key, const YAML::Node& value) {
  constexpr std::string_view kKey = kCheckScriptTimeoutKey;
  if (value.IsNull()) {
    return KeyProblem(key, kKey, "no value where a duration such as \"2s\" belongs");
  }
  if (!value.IsScalar()) {
    return KeyProblem(key, kKey, "a collection where a duration such as \"2s\" belongs");
  }
  Result<Duration> parsed = ParseDuration(value.Scalar());
  if (!parsed.ok()) return KeyProblem(key, kKey, parsed.error().message());
  // Zero is refused along with negative durations, while a value equal to kMaxCheckScriptTimeout
  // passes the next test.
  if (parsed->count() <= 0) {
    return KeyProblem(key, kKey, fmt::format("{:?} is not a positive duration", value.Scalar()));
  }
  if (*parsed > kMaxCheckScriptTimeout) {
    return KeyProblem(key, kKey, fmt::format("{:?} is longer than {}", value.Scalar(),
                                             FormatDuration(kMaxCheckScriptTimeout)));
  }
  return *parsed;
}

// What one reading of the file gives: the five keys, which fail the load as a whole, and the
// check commands' deadline, whose error ends start-up instead.
struct Decoded {
  KeepalivedConfig config;
  Result<Duration> check_timeout = kDefaultCheckScriptTimeout;
  bool default_pid = false;  // host access named no pid file: the default one is used
};

Result<Decoded> Decode(const std::string& text) {
  Result<YAML::Node> parsed = yaml::Parse(text);
  if (!parsed.ok()) return parsed.error();
  const YAML::Node& root = *parsed;
  Decoded decoded_file;
  KeepalivedConfig& config = decoded_file.config;
  config.KeepalivedContainerTmpDir = kDefaultContainerDumpDir;
  if (!root.IsNull() && !root.IsMap()) {
    return Errorf("line {}: the settings are not a mapping", root.Mark().line + 1);
  }
  for (const auto& entry : root) {
    if (!entry.first.IsScalar()) continue;
    const std::string& key = entry.first.Scalar();
    const YAML::Node& value = entry.second;
    Status decoded = Ok();
    if (key == "keepalived_json") {
      decoded = DecodeBoolean(value, key, config.KeepalivedJSON);
    } else if (key == "keepalived_pid") {
      decoded = DecodeText(value, key, config.KeepalivedPID);
    } else if (key == "keepalived_check_script") {
      decoded = DecodeText(value, key, config.KeepalivedCheckScript);
    } else if (key == "keepalived_container_name") {
      decoded = DecodeText(value, key, config.KeepalivedContainerName);
    } else if (key == "keepalived_container_tmp_dir") {
      decoded = DecodeText(value, key, config.KeepalivedContainerTmpDir);
    } else if (key == kCheckScriptTimeoutKey) {
      decoded_file.check_timeout = DecodeCheckScriptTimeout(entry.first, value);
    }
    if (!decoded.ok()) return decoded.error();
  }
  // Host access always signals a process read from a pid file; container access without one
  // uses the container kill.
  if (config.KeepalivedContainerName.empty() && config.KeepalivedPID.empty()) {
    config.KeepalivedPID = kDefaultKeepalivedPidPath;
    decoded_file.default_pid = true;
  }
  return decoded_file;
}

}  // namespace

KeepalivedConfig FallbackKeepalivedConfig() {
  return KeepalivedConfig{
      .KeepalivedJSON = false,
      .KeepalivedPID = std::string(kDefaultKeepalivedPidPath),
      .KeepalivedCheckScript = "",
      .KeepalivedContainerName = "",
      .KeepalivedContainerTmpDir = std::string(kDefaultContainerDumpDir),
  };
}

namespace {

// Reads and decodes the file once. It may be a link (a ConfigMap mounts it as one); its size is
// capped like that of every settings file.
Result<Decoded> Load(const std::string& path) {
  Result<std::string> text = ReadCheckedFile(path, SettingsFileRules());
  if (!text.ok()) return text.error();
  Result<Decoded> decoded = Decode(*text);
  // Decode sees only text, so the path is put in front of its message here.
  if (!decoded.ok()) return Errorf("{}: {}", path, decoded.error().message());
  return decoded;
}

}  // namespace

Result<KeepalivedConfig> LoadConfig(const std::string& path) {
  Result<Decoded> loaded = Load(path);
  if (!loaded.ok()) return loaded.error();
  return std::move(loaded->config);
}

// Reads the file afresh, apart from LoadConfig. An error in the deadline itself is returned,
// unlike a failure of the whole load.
Result<Duration> LoadCheckScriptTimeout(const std::string& path) {
  Result<Decoded> loaded = Load(path);
  if (!loaded.ok()) return kDefaultCheckScriptTimeout;  // the fallback, reported by LoadConfig
  return loaded->check_timeout;
}

// Both lambdas return the shared access::Collector type, which lets NewKeepalivedExporter treat
// the two routes alike. Passing other factories replaces how keepalived is reached without
// changing the settings logic.
AccessFactories DefaultAccessFactories() {
  return AccessFactories{
      .host = [](bool use_json,
                 const std::string& pid_path) -> Result<std::shared_ptr<access::Collector>> {
        auto host = access::NewKeepalivedHostCollectorHost(use_json, pid_path);
        if (!host.ok()) return host.error();
        return std::shared_ptr<access::Collector>(*host);
      },
      .container = [](bool use_json, const std::string& container_name, const std::string& tmp_dir,
                      const std::string& pid_path) -> Result<std::shared_ptr<access::Collector>> {
        auto container = access::NewKeepalivedContainerCollectorHost(use_json, container_name,
                                                                     tmp_dir, pid_path);
        if (!container.ok()) return container.error();
        return std::shared_ptr<access::Collector>(*container);
      },
  };
}

Result<std::shared_ptr<KeepalivedCollector>> NewKeepalivedExporter() {
  return NewKeepalivedExporter(std::string(kKeepalivedConfigPath), DefaultAccessFactories());
}

Result<std::shared_ptr<KeepalivedCollector>> NewKeepalivedExporter(
    const std::string& config_path, const AccessFactories& factories) {
  KeepalivedConfig config;
  Result<Duration> check_timeout = kDefaultCheckScriptTimeout;
  if (Result<Decoded> loaded = Load(config_path); loaded.ok()) {
    config = std::move(loaded->config);
    // A file that loads must not carry a wrong deadline: that ends start-up here, before
    // keepalived is looked for.
    check_timeout = std::move(loaded->check_timeout);
    if (!check_timeout.ok()) {
      return Error("Invalid keepalived settings")
          .With("error", check_timeout.error().Wrap(config_path));
    }
    if (loaded->default_pid) {
      logging::info(fmt::format("{}: keepalived_pid is not set: keepalived's pid is read from {}",
                                config_path, kDefaultKeepalivedPidPath));
    }
  } else {
    logging::error(fmt::format("Error get BIND URI {}\n", loaded.error().message()));
    config = FallbackKeepalivedConfig();
  }

  Result<std::shared_ptr<access::Collector>> access =
      !config.KeepalivedContainerName.empty()
          ? factories.container(config.KeepalivedJSON, config.KeepalivedContainerName,
                                config.KeepalivedContainerTmpDir, config.KeepalivedPID)
          : factories.host(config.KeepalivedJSON, config.KeepalivedPID);
  if (!access.ok()) return access.error();
  return std::make_shared<KeepalivedCollector>(config.KeepalivedJSON, config.KeepalivedCheckScript,
                                               std::move(*access), BackoffEnv::System(),
                                               CheckCommandLimits{.timeout = *check_timeout});
}

namespace {
std::once_flag keepalived_metrics_once;
}  // namespace

Status InitKeepalivedMetrics() {
  Status built = Ok();
  // The lambda runs before call_once returns, so capturing the local built by reference is sound.
  // Only the call that runs it can report an error; later calls find the flag spent and return Ok.
  std::call_once(keepalived_metrics_once, [&built] {
    Result<std::shared_ptr<KeepalivedCollector>> collector = NewKeepalivedExporter();
    if (!collector.ok()) {
      built = collector.error();
      return;
    }
    DefaultRegistry().Register(*collector);
  });
  return built;
}

// Spends the flag with an empty function, so a later InitKeepalivedMetrics builds and registers
// nothing yet returns Ok. It must come first: once registration is done, this call changes
// nothing.
void SkipKeepalivedMetrics() { std::call_once(keepalived_metrics_once, [] {}); }

}  // namespace zorvane::collection
