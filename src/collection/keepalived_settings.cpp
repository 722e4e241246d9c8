#include "collection/keepalived_settings.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "access/container_collector.h"
#include "access/host_collector.h"
#include "collection/registry.h"
#include "logging/logger.h"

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

Result<KeepalivedConfig> LoadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open {}: {}", path, std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Errorf("read {}: {}", path, std::strerror(errno));
  return Decode(text.str());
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

std::shared_ptr<KeepalivedCollector> NewKeepalivedExporter() {
  return NewKeepalivedExporter(std::string(kKeepalivedConfigPath), DefaultAccessFactories());
}

std::shared_ptr<KeepalivedCollector> NewKeepalivedExporter(const std::string& config_path,
                                                           const AccessFactories& factories) {
  KeepalivedConfig config;
  if (Result<KeepalivedConfig> loaded = LoadConfig(config_path); loaded.ok()) {
    config = std::move(*loaded);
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
  return std::make_shared<KeepalivedCollector>(config.KeepalivedJSON,
                                               config.KeepalivedCheckScript, std::move(access));
}

namespace {
std::once_flag keepalived_metrics_once;
}  // namespace

void InitKeepalivedMetrics() {
  std::call_once(keepalived_metrics_once,
                 [] { DefaultRegistry().Register(NewKeepalivedExporter()); });
}

void SkipKeepalivedMetrics() { std::call_once(keepalived_metrics_once, [] {}); }

}  // namespace zorvane::collection
