// The exporter's entry: runs one Server from set-up to the end of serving.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "process/server.h"

namespace zorvane::process {

// Reads the command line `args` (the program's own path first), then sets up the Server
// called name, serves until SIGINT, SIGTERM or a serving failure, and stops it. Returns the
// error of a failed set-up or serving; none after a signal. Help, --version ("<name>
// <version> (revision <revision>)") and a wrong command line end the process before anything
// else, keepalived's discovery included. An empty version stands for "1.0.0", an empty
// revision for "unknown".
Status Run(std::string_view name, std::string_view version, std::vector<std::string> args,
           std::string_view revision = {});

}  // namespace zorvane::process
