// What a handler sees of one HTTP exchange: the received request and the response it fills.
// Responses are built whole in memory and sent once the handler returns.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zorvane::http {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using ResponseWriter = boost::beast::http::response<boost::beast::http::string_body>;

// A route's handler.
using Handler = std::function<void(ResponseWriter& w, const HttpRequest& r)>;

// The plain-text error answer: the given status, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and the text followed by a line feed as the body.
void WriteError(ResponseWriter& w, std::string_view text, unsigned status);

// The path of the request target: the part before any query, percent-decoded. Empty when the
// target is not a path (for example "*" or a malformed escape).
std::string RequestPath(std::string_view target);
std::string RequestPath(const HttpRequest& r);

struct Request;

// One step of the middleware chain on the metrics path. A step refuses the request by setting
// Error and writing the response itself, usually through Fail.
using HandlerFunc = std::function<void(Request&)>;

// One request to the metrics path, as it passes the middleware chain.
struct Request {
  const HttpRequest& request;
  ResponseWriter& response_writer;
  std::optional<zorvane::Error> error;
  const std::vector<HandlerFunc>& handlers;

  // Answers with the status, "Content-Type: text/html" and the text of error as the whole body.
  void Fail(unsigned status);
};

}  // namespace zorvane::http
