// The configured stage of the process logger, made from the log settings.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "logging/config.h"

namespace zorvane::logging {

// The size limit of one log file in bytes: a byte size (see ParseByteSize) that must stay
// below 2^63; larger ones are "too large: <text>".
Result<std::int64_t> ParseLogSize(std::string_view text);

// Parses max_size (on failure logs "Parsing log size failed: <error>" and returns the error),
// then initialises the process logger with a FileRotator on log_path and with level. A
// max_size of 0 or a max_age of 0 or less is kept, with a warning that names the key: every
// write then rotates the file.
Status SetupLog(const Config& config);

}  // namespace zorvane::logging
