#include "collection/keepalived_settings.h"

#include <yaml-cpp/yaml.h>

#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "access/container_collector.h"
#include "access/host_collector.h"
#include "collection/registry.h"
#include "logging/logger.h"
#include "platform/files.h"

namespace zorvane::collection {
namespace {

bool IsQuoted(const YAML::Node& node) {
  return node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str";
}

Error Problem(const YAML::Node& node, std::string_view key, std::string_view what) {
  return Errorf("line {}: {} for key {:?}", node.Mark().line + 1, what, key);
}

Status DecodeText(const YAML::Node& node, std::string_view key, std::string& out) {
  if (node.IsNull()) return Ok();
  if (!node.IsScalar()) return Problem(node, key, "a mapping or sequence where text belongs");
  out = node.Scalar();
  return Ok();
}

Status DecodeBoolean(const YAML::Node& node, std::string_view key, bool& out) {
  if (node.IsNull()) return Ok();
  static const std::set<std::string> kTrue{"y", "Y", "yes", "Yes", "YES", "true", "True",
                                           "TRUE", "on", "On", "ON"};
  static const std::set<std::string> kFalse{"n", "N", "no", "No", "NO", "false", "False",
                                            "FALSE", "off", "Off", "OFF"};
  if (node.IsScalar() && !IsQuoted(node)) {
    if (kTrue.contains(node.Scalar())) {
      out = true;
      return Ok();
    }
    if (kFalse.contains(node.Scalar())) {
      out = false;
      return Ok();
    }
  }
  const std::string shown = node.IsScalar() ? fmt::format("{:?}", node.Scalar()) : "a collection";
  return Problem(node, key, fmt::format("{} is not a boolean", shown));
}

Result<KeepalivedConfig> Decode(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  KeepalivedConfig config;
  if (root.IsNull()) return config;
  if (!root.IsMap()) return Errorf("line {}: the settings are not a mapping", root.Mark().line + 1);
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
    }
    if (!decoded.ok()) return decoded.error();
  }
  return config;
}

}  // namespace

KeepalivedConfig FallbackKeepalivedConfig() {
  return KeepalivedConfig{
      .KeepalivedJSON = false,
      .KeepalivedPID = "/var/run/keepalived.pid",
      .KeepalivedCheckScript = "",
      .KeepalivedContainerName = "",
      .KeepalivedContainerTmpDir = "/tmp",
  };
}

namespace {

// The settings file may be a link (a ConfigMap mounts it as one); its size is capped like that
// of every settings file.
Result<std::string> ReadSettingsText(const std::string& path) {
  return ReadCheckedFile(path, SettingsFileRules());
}

}  // namespace

Result<KeepalivedConfig> LoadConfig(const std::string& path) {
  Result<std::string> text = ReadSettingsText(path);
  if (!text.ok()) return text.error();
  Result<KeepalivedConfig> decoded = Decode(*text);
  if (!decoded.ok()) return Errorf("{}: {}", path, decoded.error().message());
  return decoded;
}

Result<Duration> LoadCheckScriptTimeout(const std::string& path) {
  constexpr std::string_view kKey = "keepalived_check_script_timeout";
  Result<std::string> text = ReadSettingsText(path);
  if (!text.ok()) return kDefaultCheckScriptTimeout;
  YAML::Node root;
  try {
    root = YAML::Load(*text);
  } catch (const std::exception&) {
    return kDefaultCheckScriptTimeout;  // reported by LoadConfig
  }
  if (!root.IsMap()) return kDefaultCheckScriptTimeout;
  for (const auto& entry : root) {
    if (!entry.first.IsScalar() || entry.first.Scalar() != kKey) continue;
    // Errors name the key's line: an empty value has no place of its own.
    const YAML::Node& key = entry.first;
    const YAML::Node& value = entry.second;
    if (value.IsNull()) return Problem(key, kKey, "no value where a duration such as \"2s\" belongs");
    if (!value.IsScalar()) return Problem(key, kKey, "a collection where a duration such as \"2s\" belongs");
    Result<Duration> parsed = ParseDuration(value.Scalar());
    if (!parsed.ok()) return Problem(key, kKey, parsed.error().message());
    if (parsed->count() <= 0) {
      return Problem(key, kKey, fmt::format("{:?} is not a positive duration", value.Scalar()));
    }
    if (*parsed > kMaxCheckScriptTimeout) {
      return Problem(key, kKey, fmt::format("{:?} is longer than {}", value.Scalar(),
                                            FormatDuration(kMaxCheckScriptTimeout)));
    }
    return *parsed;
  }
  return kDefaultCheckScriptTimeout;
}

AccessFactories DefaultAccessFactories() {
  return AccessFactories{
      .host =
          [](bool use_json, const std::string& pid_path) -> std::shared_ptr<access::Collector> {
        return access::NewKeepalivedHostCollectorHost(use_json, pid_path);
      },
      .container = [](bool use_json, const std::string& container_name,
                      const std::string& tmp_dir,
                      const std::string& pid_path) -> std::shared_ptr<access::Collector> {
        return access::NewKeepalivedContainerCollectorHost(use_json, container_name, tmp_dir,
                                                           pid_path);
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
  if (Result<KeepalivedConfig> loaded = LoadConfig(config_path); loaded.ok()) {
    config = std::move(*loaded);
    // A file that loads must not carry a wrong deadline: that ends start-up here, before
    // keepalived is looked for.
    check_timeout = LoadCheckScriptTimeout(config_path);
    if (!check_timeout.ok()) return check_timeout.error().Wrap(config_path);
  } else {
    logging::error(fmt::format("Error get BIND URI {}\n", loaded.error().message()));
    config = FallbackKeepalivedConfig();
  }

  std::shared_ptr<access::Collector> access;
  if (!config.KeepalivedContainerName.empty()) {
    access = factories.container(config.KeepalivedJSON, config.KeepalivedContainerName,
                                 config.KeepalivedContainerTmpDir, config.KeepalivedPID);
  } else {
    access = factories.host(config.KeepalivedJSON, config.KeepalivedPID);
  }
  return std::make_shared<KeepalivedCollector>(
      config.KeepalivedJSON, config.KeepalivedCheckScript, std::move(access), BackoffEnv::System(),
      CheckCommandLimits{.timeout = *check_timeout});
}

namespace {
std::once_flag keepalived_metrics_once;
}  // namespace

void InitKeepalivedMetrics() {
  std::call_once(keepalived_metrics_once, [] {
    Result<std::shared_ptr<KeepalivedCollector>> collector = NewKeepalivedExporter();
    if (!collector.ok()) {
      logging::fatal("Invalid keepalived settings", {{"error", collector.error()}});
    }
    DefaultRegistry().Register(*collector);
  });
}

void SkipKeepalivedMetrics() { std::call_once(keepalived_metrics_once, [] {}); }

}  // namespace zorvane::collection
