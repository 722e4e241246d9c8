// The stats dump parser on arbitrary bytes; text and stream input must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "dumps/stats.h"
#include "logging/logger.h"

// Sets the default logger to panic level at start-up, then runs each input through both ParseStats
// overloads and aborts unless results or errors match.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zorvane::logging::Default().SetLevel(zorvane::logging::Level::kPanic);
  return 0;
}

// The string copy keeps embedded NUL bytes, so both overloads get the same input. Its braces
// matter: with parentheses, that line would declare a function.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto from_text = zorvane::dumps::ParseStats(text);
  std::istringstream in{std::string(text)};
  auto from_stream = zorvane::dumps::ParseStats(in);
  if (from_text.ok() != from_stream.ok()) std::abort();
  if (from_text.ok() && *from_text != *from_stream) std::abort();
  if (!from_text.ok() && from_text.error() != from_stream.error()) std::abort();
  return 0;
}
