// The middleware that guards the metrics path with a token bucket: a scrape that finds no
// token is answered 429 "rate limited" at once, and goes no further down the chain.
#pragma once

#include <cstdint>
#include <memory>

#include "base/duration.h"
#include "base/rate_limiter.h"
#include "http/request.h"

namespace zorvane::http {

// `interval` and `size` are the values the limiter was made with; they are only logged.
HandlerFunc Ratelimit(std::shared_ptr<RateLimiter> limiter, Duration interval, std::int64_t size);

}  // namespace zorvane::http
