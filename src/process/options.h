// The command line: options, their short forms, defaults and help texts.
//
//   -h, --help                 the usage, on standard error; status 0
//   --version                  the name, version and revision, on standard output; status 0
//   -c, --config=PATH          configuration file (/etc/tamsa-exporter/zorvane.yaml)
//   -s, --scrape_uri=URI       scrape URI (empty)
//   --[no-]insecure            accepted; nothing reads it
//   --rate_limit_interval=D    refill period of the rate limiter (1s)
//   --rate_limit_size=N        capacity of the rate limiter (100)
//   --[no-]use_ratelimit       limit the scrape rate of the metrics path
//   --web.config.file=PATH     web configuration: TLS, basic authentication, headers and a
//                              rate limit for the whole endpoint (empty: none)
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/duration.h"
#include "base/rate_limiter.h"
#include "base/result.h"
#include "logging/logger.h"

namespace zorvane::process {

inline constexpr const char* kDefaultConfigPath = "/etc/tamsa-exporter/zorvane.yaml";

struct Options {
  std::string config = kDefaultConfigPath;
  std::string scrape_uri;
  bool insecure = false;
  Duration rate_limit_interval = std::chrono::seconds(1);
  std::int64_t rate_limit_size = 100;
  bool use_ratelimit = false;
  std::string web_config_file;

  friend bool operator==(const Options&, const Options&) = default;
};

// How the process ends instead of going on: the text to write, where, and the status.
struct CommandLineExit {
  int status;
  std::string message;  // ends in a line feed
  bool to_stdout = false;  // standard error otherwise
};

// Parses argv (argv[0] is the program's own path; its last path element names the
// application). A request for help gives the usage and status 0; --version gives
// `version_line` (a line feed added) for standard output and status 0; a wrong command line
// gives "<name>: error: <problem>, try --help" and status 1.
std::variant<Options, CommandLineExit> ParseCommandLine(int argc, const char* const* argv,
                                                        std::string_view version_line);

// ParseCommandLine for the entry point: on help, --version or a wrong command line writes the
// message and ends the process with its status.
Options ParseCommandLineOrExit(int argc, const char* const* argv, std::string_view version_line);

// The limiter of the metrics path, made from the options; null when use_ratelimit is off (the
// other two options are then ignored, whatever their values). When it cannot be made, logs
// "ratelimit middleware init error: <error>" and returns the error: start-up should end.
Result<std::shared_ptr<RateLimiter>> SetupRateLimiter(
    const Options& options, logging::Logger& log = logging::Default());

}  // namespace zorvane::process
