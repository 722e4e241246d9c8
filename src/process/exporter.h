// The exporter's entry: runs one Server from set-up to the end of serving.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "process/server.h"

namespace zorvane::process {

// Sets up the Server called name from the command line `args` (the program's own path
// first), serves until SIGINT, SIGTERM or a serving failure, and stops it. Returns the error
// of a failed set-up or serving; none after a signal. An empty version stands for "1.0.0".
Status Run(std::string_view name, std::string_view version, std::vector<std::string> args);

}  // namespace zorvane::process
