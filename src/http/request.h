// What a handler sees of one HTTP exchange: the received request and the response it fills.
// Responses are built whole in memory and sent once the handler returns.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zorvane::http {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// A response's body: text of its own, written as a std::string, or a body shared with other
// responses (the answer of a round of scrapes), sent as it is, without a copy.
class ResponseBody : public std::string {
 public:
  ResponseBody() = default;
  using std::string::string;
  // Text assigned replaces a shared body too.
  template <typename Text>
  ResponseBody& operator=(Text&& text) {
    shared_.reset();
    std::string::operator=(std::forward<Text>(text));
    return *this;
  }

  // The response sends `shared` instead of its own text, which is let go.
  void Share(std::shared_ptr<const std::string> shared) {
    std::string().swap(*this);
    shared_ = std::move(shared);
  }
  // Empties the body, shared or not.
  void clear() {
    std::string::clear();
    shared_.reset();
  }
  // What the response sends.
  std::string_view Sent() const {
    return shared_ ? std::string_view(*shared_) : std::string_view(*this);
  }

 private:
  std::shared_ptr<const std::string> shared_;
};

// The Beast body type of ResponseBody: serialized in one piece, never parsed.
struct ResponseBodyType {
  using value_type = ResponseBody;

  static std::uint64_t size(const value_type& body) { return body.Sent().size(); }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body)
        : body_(body) {}
    void init(boost::beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      const std::string_view sent = body_.Sent();
      return {{const_buffers_type(sent.data(), sent.size()), false}};
    }

   private:
    const value_type& body_;
  };
};

using ResponseWriter = boost::beast::http::response<ResponseBodyType>;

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
