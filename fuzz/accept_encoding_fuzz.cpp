// Feeds arbitrary bytes to the Accept-Encoding parser: it must never crash, must answer the
// same for the same header, and may pick a compression only when the header names it or "*".
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "exposition/negotiation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zorvane::exposition::Encoding;
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  const Encoding encoding = zorvane::exposition::NegotiateEncoding(header);
  if (encoding != zorvane::exposition::NegotiateEncoding(header)) std::abort();
  if (encoding != Encoding::kIdentity) {
    std::string lower(header);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find(zorvane::exposition::EncodingToken(encoding)) == std::string::npos &&
        lower.find('*') == std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
