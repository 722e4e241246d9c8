// The HTTP/1.1 server: one I/O thread runs every connection with asynchronous reads and
// writes, so a connection never waits for another; a blocking route (the scrape) runs on a
// thread of its own (an idle one kept from an earlier scrape, or a new one) and hands its
// answer back to the I/O thread.
//
// Limits: a new connection must deliver a whole request within header_timeout; a kept-alive
// connection may then wait idle_timeout for its next request, whose header and body must again
// arrive within header_timeout of its first byte. Handlers and the sending of answers have no
// time limit, so a scrape is never cut short. Past max_connections a new connection takes the
// place of the connection idle the longest (one waiting for a request of which nothing has
// arrived); when none is idle it gets 503 and is closed. The soft limit of open descriptors is
// raised, as far as the hard one allows, to hold max_connections. Oversized or malformed
// requests get 431, 413 or 400 and the connection closes; so does a request whose
// Transfer-Encoding does not end in chunked, since its body's length cannot be known.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/router.h"
#include "platform/result.h"

namespace zorvane::http {

struct ServerLimits {
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  // Well beyond Prometheus' default scrape interval of one minute, so that a kept-alive
  // connection is still open when the next scrape comes.
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(5);
  std::size_t max_connections = 1024;
  std::uint32_t header_limit = 64 * 1024;  // request line and header fields, in bytes
  std::uint64_t body_limit = 1024 * 1024;  // request body, in bytes
};

// The text of the error Shutdown returns when requests were still running at its deadline.
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

class HttpServer {
 public:
  // address is "host:port"; an empty host listens on every interface, an IPv6 host is
  // written in brackets.
  HttpServer(std::string address, Router router, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the address and serves until Shutdown. Returns Ok when Shutdown ended serving (also
  // when it came first), otherwise the error, for example that the address cannot be bound.
  Status ListenAndServe();

  // Stops accepting, closes idle connections and waits for requests in progress to be
  // answered, at most for deadline; then fails with kDeadlineExceeded and drops the rest.
  // Any thread may call it, once.
  Status Shutdown(std::chrono::steady_clock::duration deadline);

  // The bound port, once listening; waits at most timeout. None when binding failed, the
  // server was shut down first, or the time ran out.
  std::optional<std::uint16_t> WaitListening(std::chrono::milliseconds timeout) const;

  const std::string& address() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zorvane::http
