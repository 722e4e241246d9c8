#include "http/metrics_handler.h"

#include <boost/beast/http/field.hpp>

namespace zorvane::http {

bool RunChain(const std::vector<HandlerFunc>& handlers, const HttpRequest& r, ResponseWriter& w) {
  Request request{r, w, std::nullopt, handlers};
  for (const auto& handler : request.handlers) {
    handler(request);
    if (request.error) return false;
  }
  return true;
}

void ServeMetrics(const prom::Registry& reg, ResponseWriter& w, const HttpRequest& r) {
  // STAND-IN until the exposition's scrape function is in: gathers, answers 500 on failure.
  (void)r;
  auto families = reg.Gather();
  if (!families.ok()) {
    WriteError(w, "An error has occurred while serving metrics:\n\n" + families.error().message(),
               500);
    return;
  }
  w.result(200);
  w.set(boost::beast::http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace zorvane::http
