#include "exposition/scrape.h"

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "exposition/compression.h"
#include "exposition/proto_format.h"
#include "exposition/text_format.h"

namespace zorvane::exposition {

std::string_view FindHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                            std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

std::string_view ScrapeResponse::Header(std::string_view name) const {
  return FindHeader(headers, name);
}

ScrapeResponse ErrorResponse(const Error& error) {
  ScrapeResponse response;
  response.status = 500;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                      {"X-Content-Type-Options", "nosniff"}};
  response.body = "An error has occurred while serving metrics:\n\n";
  response.body.append(error.message()).push_back('\n');
  return response;
}

namespace {

Error OverCap(std::size_t size, std::size_t body_cap) {
  return Errorf("the answer takes {} bytes, over the cap of {} bytes", size, body_cap);
}

// The uncompressed body and its content type, at most `body_cap` bytes.
Status WriteBody(const std::vector<MetricFamily>& families, Format format,
                 ScrapeResponse& response,
                 std::size_t body_cap = std::numeric_limits<std::size_t>::max()) {
  std::string& body = response.body;
  // The text estimate counts names, labels and help texts as they are, without their escapes
  // (which take up to twice as much) and without the sample values: a body past the cap by the
  // estimate is refused before it is built, and one that outgrows the cap as it is written is
  // refused after.
  const std::size_t estimate = EstimateTextSize(families);
  if (estimate > body_cap) {
    return Errorf("the answer would take about {} bytes of text, over the cap of {} bytes",
                  estimate, body_cap);
  }
  // Scrapes come out about as large as the one before: the body is sized from that, plus a
  // little, rather than by walking every label first. The first one of a format is estimated
  // (a little larger than the protobuf encoding).
  static std::atomic<std::size_t> last_sizes[2] = {0, 0};
  std::atomic<std::size_t>& last_size = last_sizes[format == Format::kProtoDelimited ? 1 : 0];
  const std::size_t last = last_size.load(std::memory_order_relaxed);
  body.reserve(std::min(last != 0 ? last + last / 16 : estimate, body_cap));
  if (format == Format::kProtoDelimited) {
    if (Status written = WriteProtoDelimited(families, body); !written) return written;
    response.headers.emplace_back("Content-Type", kProtoDelimitedContentType);
  } else {
    WriteText(families, body);
    response.headers.emplace_back("Content-Type", kTextContentType);
  }
  if (body.size() > body_cap) {
    const std::size_t size = body.size();
    body = std::string();
    return OverCap(size, body_cap);
  }
  last_size.store(body.size(), std::memory_order_relaxed);
  return Ok();
}

void Encode(Encoding encoding, ScrapeResponse& response) {
  if (encoding != Encoding::kIdentity) {
    Result<std::string> compressed = Compress(encoding, response.body);
    if (compressed) {
      response.body = std::move(*compressed);
      response.headers.emplace_back("Content-Encoding", EncodingToken(encoding));
    }
    // A compressor that fails (out of memory) leaves the body as it is, uncompressed.
  }
  response.headers.emplace_back("Vary", "Accept-Encoding");
}

}  // namespace

Result<ScrapeResponse> Render(const std::vector<MetricFamily>& families, Format format,
                              Encoding encoding, std::size_t body_cap) {
  ScrapeResponse response;
  if (Status written = WriteBody(families, format, response, body_cap); !written) {
    return written.error();
  }
  Encode(encoding, response);
  return response;
}

ScrapeResponse Scrape(const Registry& registry, std::string_view accept,
                      std::string_view accept_encoding) {
  const Format format = NegotiateFormat(accept);
  const Encoding encoding = NegotiateEncoding(accept_encoding);
  Result<std::vector<MetricFamily>> families = registry.Gather();
  if (!families) return ErrorResponse(families.error());
  ScrapeResponse response;
  Status written = WriteBody(*families, format, response);
  // The samples are let go before the body is compressed: the compressor's buffers take
  // their place instead of adding to them.
  families = std::vector<MetricFamily>();
  if (!written) return ErrorResponse(written.error());
  Encode(encoding, response);
  return response;
}

}  // namespace zorvane::exposition
