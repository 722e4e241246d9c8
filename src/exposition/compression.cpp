#include "exposition/compression.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <limits>

namespace zorvane::exposition {
namespace {

// Scrapes repeat every few seconds and metric text compresses well at any level: speed wins.
constexpr int kGzipLevel = 1;
constexpr int kZstdLevel = 1;

Result<std::string> Gzip(std::string_view input) {
  z_stream stream{};
  // 15 window bits plus 16: a gzip header and trailer instead of a zlib one.
  if (deflateInit2(&stream, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error("gzip: cannot start the compressor");
  }
  // Metric text shrinks about tenfold: the output starts at a fraction of the input and grows
  // only when that is not enough, instead of taking (and touching) the bound for the input's
  // whole size.
  const std::size_t bound = deflateBound(&stream, static_cast<uLong>(input.size())) + 32;
  std::string out;
  out.resize(std::min(bound, input.size() / 8 + 4096));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  int rc = Z_OK;
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(out.data()) + stream.total_out;
    stream.avail_out = static_cast<uInt>(out.size() - stream.total_out);
    rc = deflate(&stream, Z_FINISH);
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    if (out.size() >= bound) break;  // cannot happen: the bound holds any output
    out.resize(std::min(bound, 2 * out.size()));
  }
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) return Errorf("gzip: compression failed with code {}", rc);
  out.shrink_to_fit();  // keep only what is sent
  return out;
}

Result<std::string> Zstd(std::string_view input) {
  std::string out;
  out.resize(ZSTD_compressBound(input.size()));
  const std::size_t size =
      ZSTD_compress(out.data(), out.size(), input.data(), input.size(), kZstdLevel);
  if (ZSTD_isError(size)) return Errorf("zstd: {}", ZSTD_getErrorName(size));
  out.resize(size);
  out.shrink_to_fit();
  return out;
}

}  // namespace

Result<std::string> Compress(Encoding encoding, std::string_view input) {
  if (encoding != Encoding::kIdentity &&
      input.size() > std::numeric_limits<uInt>::max() / 2) {
    return Error("body too large to compress");
  }
  switch (encoding) {
    case Encoding::kGzip: return Gzip(input);
    case Encoding::kZstd: return Zstd(input);
    case Encoding::kIdentity: break;
  }
  return std::string(input);
}

}  // namespace zorvane::exposition
