#include "http/metrics_handler.h"

#include <boost/beast/http/field.hpp>
#include <cstdint>
#include <string>

#include "logging/logger.h"

namespace zorvane::http {

bool RunChain(const std::vector<HandlerFunc>& handlers, const HttpRequest& r, ResponseWriter& w) {
  Request request{r, w, std::nullopt, handlers};
  for (const auto& handler : request.handlers) {
    handler(request);
    if (request.error) return false;
  }
  // Also reached with an empty chain.
  return true;
}

namespace {

// Every value of a header, repeated ones joined with ",".
std::string JoinedHeader(const HttpRequest& r, boost::beast::http::field name) {
  std::string joined;
  auto [first, last] = r.equal_range(name);
  for (auto it = first; it != last; ++it) {
    // Values "gzip" and "br" give "gzip,br"; an absent header gives an empty string.
    if (!joined.empty()) joined.push_back(',');
    joined.append(it->value().data(), it->value().size());
  }
  return joined;
}

}  // namespace

void ServeMetrics(exposition::SharedScrapes& scrapes, ResponseWriter& w, const HttpRequest& r) {
  using boost::beast::http::field;
  exposition::SharedAnswer scrape =
      scrapes.Scrape(JoinedHeader(r, field::accept), JoinedHeader(r, field::accept_encoding));
  if (scrape.rendered) {
    if (scrape.error) {
      logging::error("Failed to answer a round of scrapes", {{"error", *scrape.error}});
    } else {
      const std::string_view encoding = scrape.Header("Content-Encoding");
      logging::debug("Rendered the answer of a round",
                     {{"content_type", std::string(scrape.Header("Content-Type"))},
                      {"encoding", encoding.empty() ? std::string("identity") : std::string(encoding)},
                      {"bytes", static_cast<std::int64_t>(scrape.body->size())}});
    }
  }
  if (!scrape.body) {
    // A round always leaves a body; should one not, the scrape fails rather than crash.
    w.result(500);
    w.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
    w.body() = "An error has occurred while serving metrics:\n\nno answer was rendered\n";
    return;
  }
  w.result(static_cast<unsigned>(scrape.status));
  for (auto& [name, value] : scrape.headers) w.set(name, value);
  // Every scrape of the round that asked for the same is sent this one body.
  w.body().Share(std::move(scrape.body));
}

}  // namespace zorvane::http
