#include "logging/setup.h"

#include <fmt/format.h>

#include <limits>
#include <memory>

#include "base/byte_size.h"
#include "base/duration.h"
#include "logging/file_rotator.h"
#include "logging/logger.h"

namespace zorvane::logging {

Result<std::int64_t> ParseLogSize(std::string_view text) {
  auto bytes = ParseByteSize(text);
  if (!bytes.ok()) return bytes.error();
  // Without this test 8ei, which is 2^63, would turn negative in the cast below.
  if (*bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Errorf("too large: {}", text);
  }
  return static_cast<std::int64_t>(*bytes);
}

Status SetupLog(const Config& config) {
  auto size = ParseLogSize(config.max_size);
  if (!size.ok()) {
    error(fmt::format("Parsing log size failed: {}", size.error().message()));
    return size.error();
  }
  Init(std::make_unique<FileRotator>(config.log_path, *size, config.max_age), config.level);
  // Both are kept as given, but with either the file never holds more than one write: what
  // was logged before is rotated away within five writes.
  if (*size == 0) {
    warning("log max_size is 0: every write will rotate the log file, keeping only the last "
            "five writes");
  }
  if (config.max_age <= Duration::zero()) {
    warning(fmt::format("log max_age is {}: every write will rotate the log file, keeping only "
                        "the last five writes",
                        FormatDuration(config.max_age)));
  }
  return Ok();
}

}  // namespace zorvane::logging
