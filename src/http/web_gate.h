// The gate of the whole endpoint made from the web configuration: its rate limit, then basic
// authentication, for every route; its extra headers on every answer.
#pragma once

#include <memory>

#include "base/result.h"
#include "http/basic_auth.h"
#include "http/router.h"
#include "http/web_config.h"

namespace zorvane::http {

// None when the configuration asks for nothing a gate does (no users, no headers, no rate
// limit). Fails only when the rate limiter cannot be made.
Result<std::shared_ptr<Gate>> NewWebGate(const WebConfig& config, BasicAuthLimits limits = {});

}  // namespace zorvane::http
