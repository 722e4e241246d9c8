/*
 * Builds a chain step that asks a shared limiter for leave on each request and refuses with 429
 * when Get fails.
 */
#include "http/ratelimit_middleware.h"

#include <fmt/format.h>

#include "logging/logger.h"

namespace zorvane::http {

HandlerFunc Ratelimit(std::shared_ptr<RateLimiter> limiter, Duration interval, std::int64_t size) {
  logging::info("ratelimit middleware init");
  logging::debug(fmt::format("ratelimit middleware init rateLimitInterval: {}, rateLimitSize: {}\n",
                             FormatDuration(interval), size));
  // The closure shares ownership, keeping the limiter alive with the handler.
  return [limiter = std::move(limiter)](Request& r) {
    if (Status got = limiter->Get(); !got.ok()) {
      r.error = got.error();
      r.Fail(429);
    }
  };
}

}  // namespace zorvane::http
