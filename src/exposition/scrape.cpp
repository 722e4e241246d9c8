#include "exposition/scrape.h"

#include "exposition/compression.h"
#include "exposition/proto_format.h"
#include "exposition/text_format.h"

namespace zorvane::exposition {

std::string_view ScrapeResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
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

Result<ScrapeResponse> Render(const std::vector<MetricFamily>& families, Format format,
                              Encoding encoding) {
  ScrapeResponse response;
  std::string body;
  if (format == Format::kProtoDelimited) {
    body.reserve(EstimateTextSize(families));  // a little larger than the protobuf encoding
    if (Status written = WriteProtoDelimited(families, body); !written) return written.error();
    response.headers.emplace_back("Content-Type", kProtoDelimitedContentType);
  } else {
    body.reserve(EstimateTextSize(families));
    WriteText(families, body);
    response.headers.emplace_back("Content-Type", kTextContentType);
  }
  if (encoding != Encoding::kIdentity) {
    Result<std::string> compressed = Compress(encoding, body);
    if (compressed) {
      body = std::move(*compressed);
      response.headers.emplace_back("Content-Encoding", EncodingToken(encoding));
    }
    // A compressor that fails (out of memory) leaves the body as it is, uncompressed.
  }
  response.headers.emplace_back("Vary", "Accept-Encoding");
  response.body = std::move(body);
  return response;
}

ScrapeResponse Scrape(const Registry& registry, std::string_view accept,
                      std::string_view accept_encoding) {
  const Format format = NegotiateFormat(accept);
  const Encoding encoding = NegotiateEncoding(accept_encoding);
  Result<std::vector<MetricFamily>> families = registry.Gather();
  if (!families) return ErrorResponse(families.error());
  Result<ScrapeResponse> response = Render(*families, format, encoding);
  if (!response) return ErrorResponse(response.error());
  return std::move(*response);
}

}  // namespace zorvane::exposition
