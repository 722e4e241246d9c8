// The metrics endpoint: the middleware chain, then the exposition of a metrics registry.
#pragma once

#include <vector>

#include "exposition/shared_scrapes.h"
#include "http/request.h"

namespace zorvane::http {

// Runs the chain in order with one Request; stops at the first step that sets Error, whose
// answer then stands. True when every step let the request pass.
bool RunChain(const std::vector<HandlerFunc>& handlers, const HttpRequest& r, ResponseWriter& w);

// Answers with a round of `scrapes` that began after the request came, in the format and
// compression that the request's Accept and Accept-Encoding headers negotiate; a failed
// gathering answers 500 with its error. The scrape that renders its round's body logs it at
// debug level ("Rendered the answer of a round").
void ServeMetrics(exposition::SharedScrapes& scrapes, ResponseWriter& w, const HttpRequest& r);

}  // namespace zorvane::http
