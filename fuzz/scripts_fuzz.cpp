// The script section parser on arbitrary bytes; text and file input must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dumps/scripts.h"
#include "logging/logger.h"
#include "memory_file.h"

// Raises the default logger's threshold to panic once, before the first input, then parses each
// input from memory and through a LineReader, aborting on any difference.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zorvane::logging::Default().SetLevel(zorvane::logging::Level::kPanic);
  return 0;
}

// One parser serves both runs, so the second must not depend on state the first left behind.
// Comparing ok() first makes reading from_file's value or error valid below.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zorvane::dumps::TextParser parser;
  auto from_text = parser.ParseVRRPScript(text);
  zorvane::CheckedFile file = MemoryFile(text);
  zorvane::dumps::LineReader lines(file);
  auto from_file = parser.ParseVRRPScript(lines);
  if (from_text.ok() != from_file.ok()) std::abort();
  if (from_text.ok() && *from_text != *from_file) std::abort();
  if (!from_text.ok() && from_text.error() != from_file.error()) std::abort();
  return 0;
}
