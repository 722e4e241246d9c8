// keepalived's version line: ParseVersion must never crash on any output of `keepalived -v`,
// and every version it accepts must print and read back as an equal version.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "access/version.h"
#include "base/version.h"
#include "logging/logger.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Failures are logged at error level; keep the fuzzer's output readable.
  zorvane::logging::Default().SetLevel(zorvane::logging::Level::kFatal);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  zorvane::Result<zorvane::Version> v = zorvane::access::ParseVersion(text);
  if (v.ok()) {
    zorvane::Result<zorvane::Version> again = zorvane::Version::Parse(v->String());
    if (!again.ok() || !(*again == *v) || (*again <=> *v) != 0) std::abort();
    (void)zorvane::access::HasScriptStateSupport(*v);
    (void)zorvane::access::NeedsDefaultSignals(*v);
  }

  // The version grammar on its own, and the order against itself.
  zorvane::Result<zorvane::Version> direct = zorvane::Version::Parse(text);
  if (direct.ok()) {
    if (!(*direct == *direct)) std::abort();
    zorvane::Result<zorvane::Version> again = zorvane::Version::Parse(direct->String());
    if (!again.ok() || !(*again == *direct)) std::abort();
  }
  return 0;
}
