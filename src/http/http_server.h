// The HTTP/1.1 server: a few I/O threads (ServerLimits::io_threads) run the connections with
// asynchronous reads and writes, so a connection never waits for another; each connection
// stays on the thread it was given when accepted (the threads take new connections in turn),
// and the first thread also runs the listener. A blocking route (the scrape) runs on a thread
// of the worker pool (at most ServerLimits::worker_threads; past them it queues) and hands its
// answer back to its connection's I/O thread. A connection reads one request at a time: the
// next is not read before the client has taken the answer to the last one, so that a client
// that pipelines requests and reads nothing holds one answer in the kernel, not one per
// request.
// While its request is on a worker thread, a connection watches its socket: a client that
// closes, half-closes or resets it has gone, and its connection is closed and stops counting
// at once; the answer is dropped when it comes, and a request still queued is not run.
//
// Limits: a new connection must deliver a whole request within header_timeout; a kept-alive
// connection may then wait idle_timeout for its next request, whose header and body must again
// arrive within header_timeout of its first byte. Handlers have no time limit, so a scrape is
// never cut short; an answer is sent as long as it makes progress, and dropped with its
// connection (reset, so that the kernel drops what it still holds) once send_timeout passes
// without any of it being taken. Past max_connections a
// new connection takes the place of the one that has waited longest without completing a
// request (idle, or halfway through one); when every connection is busy with a request it
// gets 503 and is closed. A share of the connections is kept from requests that run on a
// worker thread (ServerLimits::max_blocking): past it, such a request gets 503 and is closed,
// so that scrapes that wait never lock out health checks. The soft limit of open descriptors
// is raised, as far as the hard one allows, to hold max_connections.
//
// The router's gate, when it has one, sees every request before its route (a check that may
// block runs on a worker thread, as a blocking route does) and every answer before it is sent.
//
// Refused with the connection closed: a header over header_limit (431), a body over
// body_limit (413, decided from Content-Length before the body is read), an HTTP/1.1 request
// without exactly one Host (400), a Transfer-Encoding other than exactly "chunked" (501: the
// body's end could not be known, and what follows must not pass for another request) and any
// other malformed request (400). What the client still sends is read and dropped for a moment,
// so that the close does not reset the answer away.
//
// With TLS (tls_context.h), the same sessions run over a TLS stream. The handshake must end
// within header_timeout; a client whose first byte is not a TLS handshake record gets Go's
// plain "400 Bad Request" ("Client sent an HTTP request to an HTTPS server.") and is closed.
// A connection that ends after an answer sends TLS's closing alert and waits for the client's
// at most a second. Past max_connections a TLS connection is closed without an answer. A
// handler that throws answers 500 and is logged; nothing a connection does ends the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "http/router.h"

namespace zorvane::http {

struct ServerLimits {
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  // Well beyond Prometheus' default scrape interval of one minute, so that a kept-alive
  // connection is still open when the next scrape comes.
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(5);
  std::size_t max_connections = 1024;
  std::uint32_t header_limit = 64 * 1024;  // request line and header fields, in bytes
  // Request body, in bytes. No route takes a body: this only leaves room for clients that
  // send a small one anyway.
  std::uint64_t body_limit = 4 * 1024;
  // How long an answer may make no progress (the client takes none of it) before it is
  // dropped and its connection closed. A client that reads slowly but steadily is never cut.
  std::chrono::milliseconds send_timeout = std::chrono::seconds(30);
  // I/O threads; 0: one a core this process may run on, at most 16.
  std::size_t io_threads = 0;
  // Threads that run blocking routes and checks; past them, those requests queue in turn. A
  // waiting scrape holds one, and a few Prometheus servers scrape at once, not dozens; each
  // holds little memory but a stack's address space.
  std::size_t worker_threads = 64;
  // Connections that may have a request on a worker thread (running or queued) at once; past
  // it such a request gets 503 and its connection is closed. 0: max_connections less a
  // reserve of max(16, max_connections / 8), at most half of them, kept for the other routes.
  std::size_t max_blocking = 0;
};

// The text of the error Shutdown returns when requests were still running at its deadline.
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

class TlsContextSource;

class HttpServer {
 public:
  // address is "host:port"; an empty host listens on every interface, an IPv6 host is
  // written in brackets. With `tls`, every connection speaks TLS with its current context.
  HttpServer(std::string address, Router router, ServerLimits limits = {},
             std::shared_ptr<TlsContextSource> tls = nullptr);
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

  // After Shutdown: waits at most `deadline` for the blocking handlers that still run (a scrape
  // whose connection was dropped goes on to its end). True when none is left.
  bool WaitForHandlers(std::chrono::steady_clock::duration deadline);

  // The bound port, once listening; waits at most timeout. None when binding failed, the
  // server was shut down first, or the time ran out.
  std::optional<std::uint16_t> WaitListening(std::chrono::milliseconds timeout) const;

  const std::string& address() const;
  bool tls() const;
  // Connections open, those being closed included.
  std::size_t connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zorvane::http
