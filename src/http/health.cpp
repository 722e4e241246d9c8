/*
 * Builds the health answer as JSON text and logs when it cannot be encoded or sent. HealthzHandler
 * encodes when the handler is made and keeps the result, text or error, in the closure. A request
 * then just copies the text, or logs the stored error and answers 500.
 */
#include "http/health.h"

#include <fmt/format.h>

#include <boost/beast/http/field.hpp>
#include <exception>
#include <nlohmann/json.hpp>

#include "logging/logger.h"

namespace zorvane::http {

Result<std::string> EncodeHealthzResponse(const HealthzResponse& response) {
  try {
    // The ordered type keeps insertion order, so "status" comes before "message".
    nlohmann::ordered_json object;
    object["status"] = response.status;
    object["message"] = response.message;
    // Invalid UTF-8 becomes U+FFFD instead of throwing. Other non-ASCII text stays as raw bytes,
    // which the loop below relies on to find U+2028.
    std::string json = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(json.size() + 1);
    for (std::size_t i = 0; i < json.size(); ++i) {
      const char c = json[i];
      // These only occur inside strings: JSON's own syntax has none of them.
      if (c == '<') {
        out += "\\u003c";
      } else if (c == '>') {
        out += "\\u003e";
      } else if (c == '&') {
        out += "\\u0026";
      } else if (c == '\xe2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
                 (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
        // U+2028 and U+2029 end lines in JavaScript.
        out += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
        // With the loop's own step this passes all three bytes: E2 at index 5 resumes at 8.
        i += 2;
      } else {
        out.push_back(c);
      }
    }
    out.push_back('\n');
    return out;
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Handler HealthzHandler(std::string name) {
  // The answer never changes: encoded once, copied into each response.
  return [body = EncodeHealthzResponse({"ok", fmt::format("{} is running normally.", name)})](
             ResponseWriter& w, const HttpRequest& r) {
    w.set(boost::beast::http::field::content_type, "application/json");
    if (!body.ok()) {
      logging::error("Failed to encode healthz response",
                     {{"method", std::string(r.method_string().data(), r.method_string().size())},
                      {"path", RequestPath(r)},
                      {"error", body.error()}});
      WriteError(w, "Internal Server Error", 500);
      return;
    }
    w.result(200);
    w.body() = *body;
  };
}

// Takes the arguments a session passes to on_write_error, which it calls before closing the
// connection.
void LogHealthzWriteError(const HttpRequest& r, const zorvane::Error& err) {
  logging::error("Failed to write healthz response to client",
                 {{"method", std::string(r.method_string().data(), r.method_string().size())},
                  {"path", RequestPath(r)},
                  {"error", err}});
}

}  // namespace zorvane::http
