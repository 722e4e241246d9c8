// The log settings: the "log" section of the configuration file.
#pragma once

#include <chrono>
#include <string>

#include "base/duration.h"

namespace zorvane::logging {

struct Config {
  std::string level = "debug";                    // "debug", "info" or "warn", any letter case
  std::string log_path = "/var/log/exporter.log";  // the current log file
  std::string max_size = "10MB";                   // size limit of one file, see ParseByteSize
  Duration max_age = std::chrono::hours(168);      // age limit of one file

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace zorvane::logging
