// A small blocking HTTP client for the tests of the HTTP server: every call is bounded in time.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/dynamic_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::http::testing {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

class Connection {
 public:
  explicit Connection(std::uint16_t port,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : stream_(io_), timeout_(timeout) {
    stream_.expires_after(timeout_);
    stream_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }

  // Sends raw bytes.
  void Send(std::string_view bytes) {
    stream_.expires_after(timeout_);
    boost::asio::write(stream_, boost::asio::buffer(bytes.data(), bytes.size()));
  }

  // Sends a request; the Host header is added.
  void Send(boost::beast::http::request<boost::beast::http::string_body> request) {
    request.set(boost::beast::http::field::host, "127.0.0.1");
    request.prepare_payload();
    stream_.expires_after(timeout_);
    boost::beast::http::write(stream_, request);
  }

  // Reads one response; none when the connection closed or failed first.
  std::optional<Response> Read(bool head = false) {
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.skip(head);
    stream_.expires_after(timeout_);
    boost::beast::error_code ec;
    boost::beast::http::read(stream_, buffer_, parser, ec);
    if (ec) return std::nullopt;
    return parser.release();
  }

  std::optional<Response> Get(std::string target, std::string method = "GET") {
    boost::beast::http::request<boost::beast::http::string_body> request;
    request.method_string(method);
    request.target(target);
    request.version(11);
    Send(std::move(request));
    return Read(method == "HEAD");
  }

  // True when the server closes the connection (end of stream) within the timeout.
  bool ClosedByPeer() {
    char c;
    stream_.expires_after(timeout_);
    boost::beast::error_code ec;
    stream_.read_some(boost::asio::buffer(&c, 1), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

 private:
  boost::asio::io_context io_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::chrono::milliseconds timeout_;
};

}  // namespace zorvane::http::testing
