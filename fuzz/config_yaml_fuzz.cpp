// Feeds arbitrary bytes to the configuration file readers and to the parsers of the values they
// yield. Nothing may crash or throw; every problem must come back as an error value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/duration.h"
#include "logging/setup.h"
#include "process/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view yaml(reinterpret_cast<const char*>(data), size);

  zorvane::process::Config config;
  (void)zorvane::process::DecodeConfig(yaml, config);
  (void)zorvane::logging::ParseLogSize(config.logging.max_size);
  (void)zorvane::process::CheckMetricsPath(config.metrics_path);
  (void)zorvane::FormatDuration(config.logging.max_age);
  (void)zorvane::ParseDuration(config.logging.level);

  zorvane::process::Settings settings;
  (void)zorvane::process::DecodeSettings(yaml, settings);
  return 0;
}
