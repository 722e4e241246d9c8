// Compression of a response body for the negotiated Content-Encoding.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "exposition/negotiation.h"

namespace zorvane::exposition {

// Compresses input in one pass into a single buffer: a gzip member (zlib) or a zstd frame
// (libzstd), both at a fast level. Identity returns a copy.
Result<std::string> Compress(Encoding encoding, std::string_view input);

}  // namespace zorvane::exposition
