/*
 * Extracts the decoded path from a request target and fills in two kinds of error answer.
 * WriteError sends plain text with a line feed added, while Request::Fail sends the message of the
 * step's error unchanged as HTML, or an empty body if no error is set. Both just fill the writer.
 */
#include "http/request.h"

#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <cctype>

#include "base/ascii.h"

namespace zorvane::http {
namespace beast_http = boost::beast::http;

void WriteError(ResponseWriter& w, std::string_view text, unsigned status) {
  w.result(status);
  w.set(beast_http::field::content_type, "text/plain; charset=utf-8");
  w.set("X-Content-Type-Options", "nosniff");
  // Clearing also drops a shared body, which would otherwise be sent in place of the text appended
  // here.
  w.body().clear();
  w.body().append(text);
  w.body().push_back('\n');
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string RequestPath(std::string_view target) {
  // An absolute-form target ("http://host/path") carries the path after its authority.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() &&
        EqualsIgnoringCase(scheme, target.substr(0, scheme.size()))) {
      target.remove_prefix(scheme.size());
      auto slash = target.find_first_of("/?#");
      target = slash == std::string_view::npos || target[slash] != '/' ? std::string_view("/")
                                                                         : target.substr(slash);
      break;
    }
  }
  // The query is cut off before decoding, so an escaped "%3F" stays in the path as a question
  // mark.
  target = target.substr(0, target.find_first_of("?#"));
  if (target.empty() || target.front() != '/') return {};
  std::string path;
  path.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      path.push_back(target[i]);
      continue;
    }
    // Both digits must exist: in "/a%2" the percent sign is at 2 and the size is 4, so the target
    // is rejected.
    if (i + 2 >= target.size()) return {};
    int hi = HexValue(target[i + 1]);
    int lo = HexValue(target[i + 2]);
    if (hi < 0 || lo < 0) return {};
    path.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return path;
}

std::string RequestPath(const HttpRequest& r) {
  auto target = r.target();
  return RequestPath(std::string_view(target.data(), target.size()));
}

void Request::Fail(unsigned status) {
  response_writer.result(status);
  response_writer.set(beast_http::field::content_type, "text/html");
  response_writer.body() = error ? error->message() : std::string();
}

}  // namespace zorvane::http
