// The JSON dump reader on arbitrary bytes; text and stream input must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "dumps/json.h"
#include "logging/logger.h"

// Silences log output below panic level once at start-up, then parses each input twice with the
// same JSONParser and aborts on a difference.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zorvane::logging::Default().SetLevel(zorvane::logging::Level::kPanic);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zorvane::dumps::JSONParser parser;
  auto from_text = parser.Parse(text);
  std::istringstream in{std::string(text)};
  auto from_stream = parser.Parse(in);
  // Once both outcomes agree, checking one is enough to dereference both. Error texts are not
  // compared.
  if (from_text.ok() != from_stream.ok()) std::abort();
  if (from_text.ok() && *from_text != *from_stream) std::abort();
  return 0;
}
