// The configuration file: one YAML document whose top level is a mapping. Two records are read
// from it here; keys that a reader does not know are left to the others.
//
//   log:
//     level: debug                   # debug, info or warn
//     log_path: /var/log/exporter.log
//     max_size: 10MB                 # a byte size: 10MB, 10MiB, 1.5k, ...
//     max_age: 168h                  # a duration, or a bare integer of nanoseconds
//   address: 127.0.0.1
//   port: 8080
//   metricsPath: /metrics
//   scrape_uri: ""                   # replaced by the scrape_uri option at every start
//   insecure: false
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "logging/config.h"
#include "logging/logger.h"

namespace zorvane::process {

// The common settings, with their built-in defaults.
struct Config {
  logging::Config logging;  // key "log"
  std::string address = "127.0.0.1";
  int port = 8080;
  std::string metrics_path = "/metrics";  // key "metricsPath"

  friend bool operator==(const Config&, const Config&) = default;
};

// The scrape settings: stored, read by nothing else.
struct Settings {
  std::string scrape_uri;
  bool insecure = false;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// Decodes YAML text over `config`: each key present replaces its field, each key absent leaves
// it. A syntax error changes nothing; a value of the wrong type (or a port outside 0 to 65535)
// leaves its field as it was while the other keys still apply, and all such problems come
// back together as one error.
Status DecodeConfig(std::string_view yaml, Config& config);

// Decodes the first YAML document over `settings` the same way; "EOF" when the text holds no
// document at all (empty, or only comments).
Status DecodeSettings(std::string_view yaml, Settings& settings);

// The functions that log take the logger to use (the process logger unless a test gives
// another).

// Reads the common settings from `path` over `defaults`. Never fails: a file that cannot be
// read or decoded is logged ("Failed to read config file: <error>" or "Failed to parse config
// file: <path>: <error>", then "Use default config"); a good one logs "Loaded config file
// from: <path>" and "CommonConfig file loaded".
// When the file is not the keepalived settings' own (`keepalived_path`, by default the fixed
// path they are always read from), its keepalived_* keys are not read: one warning names the
// file, those keys and that path.
Config LoadConfig(const std::string& path, Config defaults = {},
                  logging::Logger& log = logging::Default());
Config LoadConfig(const std::string& path, const std::string& keepalived_path, Config defaults,
                  logging::Logger& log);

// Reads the scrape settings from `path` over `settings`. A file that cannot be looked up logs
// "<path> file not found" and, at debug level, "Use default config", and is no error; one that
// cannot be opened logs "Failed to open config file: <error>" and returns the error; otherwise
// the result of DecodeSettings, its error after the path ("<path>: EOF").
Status Unpack(const std::string& path, Settings& settings,
              logging::Logger& log = logging::Default());

// The scrape URI always comes from the command line, empty when the option was not given.
// Logs "Using command-line parameters to override configuration parameters".
void OverrideFromCommandLine(Settings& settings, const std::string& scrape_uri_option,
                             logging::Logger& log = logging::Default());

// The metrics path must begin with "/" and must not be "/", "/healthz" or "/favicon.ico",
// which the landing page, the health endpoint and the icon use.
Status CheckMetricsPath(std::string_view path);

}  // namespace zorvane::process
