/*
 * Runs request handlers in turn until one refuses, and answers a scrape by copying its status,
 * headers and body into the response. A caller runs the chain first and calls ServeMetrics on true
 * alone, since a refusal has already written its answer to the same writer.
 */
#include "http/metrics_handler.h"

#include <boost/beast/http/field.hpp>
#include <string>

#include "exposition/scrape.h"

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

void ServeMetrics(const exposition::Registry& reg, ResponseWriter& w, const HttpRequest& r) {
  using boost::beast::http::field;
  exposition::ScrapeResponse scrape = exposition::Scrape(reg, JoinedHeader(r, field::accept),
                                                         JoinedHeader(r, field::accept_encoding));
  w.result(static_cast<unsigned>(scrape.status));
  for (auto& [name, value] : scrape.headers) w.set(name, value);
  w.body() = std::move(scrape.body);
}

}  // namespace zorvane::http
