// One scrape of a registry, independent of any HTTP library: negotiate, gather, write,
// compress. The HTTP front copies status, headers and body into its response as they are.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exposition/metrics.h"
#include "exposition/negotiation.h"

namespace zorvane::exposition {

// The value of the header `name` (exact name) in a list of headers in the order to send them,
// or empty.
std::string_view FindHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                            std::string_view name);

struct ScrapeResponse {
  int status = 200;
  // In the order to send them; names as written here ("Content-Type", ...).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the named header (exact name), or empty.
  std::string_view Header(std::string_view name) const;
};

// Gathers the registry anew and answers with the format and compression negotiated from the
// request's Accept and Accept-Encoding headers (pass "" for an absent header; join repeated
// headers with ","). On success: status 200, "Content-Type", "Content-Encoding" when the body
// is compressed, and "Vary: Accept-Encoding". When gathering fails: status 500 with
// "Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options: nosniff" and the body
// "An error has occurred while serving metrics:\n\n<error>\n".
ScrapeResponse Scrape(const Registry& registry, std::string_view accept,
                      std::string_view accept_encoding);

// Writes already gathered families in the given format, compressed with the given encoding.
// Gathering and writing separately is for callers that keep or inspect the families. Fails,
// naming the size, when the uncompressed body would take more than `body_cap` bytes.
Result<ScrapeResponse> Render(const std::vector<MetricFamily>& families, Format format,
                              Encoding encoding,
                              std::size_t body_cap = std::numeric_limits<std::size_t>::max());

// The 500 answer for a failed gathering or writing.
ScrapeResponse ErrorResponse(const Error& error);

}  // namespace zorvane::exposition
