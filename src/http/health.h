// The health endpoint: a liveness answer that checks nothing and always reports "ok".
#pragma once

#include <string>

#include "base/result.h"
#include "http/request.h"

namespace zorvane::http {

struct HealthzResponse {
  std::string status;
  std::string message;
};

// One compact JSON object {"status":...,"message":...} and a line feed; "<", ">" and "&" are
// written as unicode escapes so the text is safe inside HTML.
Result<std::string> EncodeHealthzResponse(const HealthzResponse& response);

// The handler of "/healthz" for the server called name: 200 and
// {"status":"ok","message":"<name> is running normally."}, for any method.
Handler HealthzHandler(std::string name);

// Logs a failed send of the health answer.
void LogHealthzWriteError(const HttpRequest& r, const zorvane::Error& err);

}  // namespace zorvane::http
