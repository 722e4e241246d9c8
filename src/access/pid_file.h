// keepalived's pid file, as both access implementations read it before a dump signal: anew on
// every signal, so that a keepalived that restarted under another process id is reached.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace zorvane::access {

// How the number in the pid file is read.
enum class PidNumber {
  // White space at both ends dropped, then a decimal integer with an optional sign: any 64-bit
  // value (one that names no process fails when it is signalled).
  kInteger,
  // A process id from 1 to the system's pid maximum, and nothing else (ParseProcessId).
  kProcessId,
};

// The process id in the pid file at `path`, read by the pid file rules (platform/files.h).
// Logs nothing: each implementation reports a failure in its own words.
Result<std::int64_t> ReadKeepalivedPid(const std::string& path, PidNumber number);

// Whether nothing at all is at `path` (not even a dangling link).
bool PidFileMissing(const std::string& path);

}  // namespace zorvane::access
