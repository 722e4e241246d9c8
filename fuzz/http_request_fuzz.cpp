// A request as the server reads it: the HTTP parser with the server's limits, then the path of
// its target and the route that answers it.
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/http_server.h"
#include "http/request.h"
#include "http/router.h"

namespace {

zorvane::http::Router MakeRouter() {
  zorvane::http::Router router;
  for (const char* path : {"/healthz", "/metrics", "/", "/favicon.ico"}) {
    (void)router.Handle(path, [](zorvane::http::ResponseWriter&, const zorvane::http::HttpRequest&) {});
  }
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const zorvane::http::Router router = MakeRouter();
  static const zorvane::http::ServerLimits limits;
  namespace bhttp = boost::beast::http;

  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(limits.header_limit);
  parser.body_limit(limits.body_limit);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) {
    // The raw bytes as a target all the same: the path reader must take anything.
    (void)router.Find(zorvane::http::RequestPath(
        std::string_view(reinterpret_cast<const char*>(data), size)));
    return 0;
  }
  const auto target = parser.get().target();
  const std::string path =
      zorvane::http::RequestPath(std::string_view(target.data(), target.size()));
  (void)router.Find(path);
  return 0;
}
