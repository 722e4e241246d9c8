#include "exposition/compression.h"

#include <zlib.h>
#include <zstd.h>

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
  std::string out;
  // deflateBound covers a single deflate call; the header adds a little.
  out.resize(deflateBound(&stream, static_cast<uLong>(input.size())) + 32);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) return Errorf("gzip: compression failed with code {}", rc);
  out.shrink_to_fit();  // the bound is about the input's size: keep only what is sent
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
