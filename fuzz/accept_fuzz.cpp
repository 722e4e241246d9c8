// Feeds arbitrary bytes to the Accept header parser: it must never crash, and must answer the
// same for the same header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "exposition/negotiation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  const zorvane::exposition::Format format = zorvane::exposition::NegotiateFormat(header);
  if (format != zorvane::exposition::NegotiateFormat(header)) std::abort();
  return 0;
}
