// Maps request paths to handlers: each path matches exactly, except "/", which takes every
// path that no other route matches. Built before serving starts and only read afterwards.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/request.h"

namespace zorvane::http {

struct RouteOptions {
  // The handler may take long (a scrape): the server runs it on a thread of its own so that
  // other requests never wait for it.
  bool blocking = false;
  // Called when sending the answer fails, for example because the client has gone away.
  std::function<void(const HttpRequest&, const zorvane::Error&)> on_write_error;
};

// What every request passes before its route, whatever its path (the endpoint's rate limit and
// basic authentication), and what every answer gets (the endpoint's extra headers).
class Gate {
 public:
  virtual ~Gate() = default;

  struct Decision {
    // Set: the request is answered with this and goes no further.
    std::optional<ResponseWriter> refusal;
    // Set: a check that may block, run on a worker thread, never on an I/O thread; its
    // refusal, or none to let the request through.
    std::function<std::optional<ResponseWriter>()> check;
  };
  // Called on the request's I/O thread, on several at once: must not block. `client` is the
  // address the connection comes from. Neither set: the request goes through.
  virtual Decision Admit(const HttpRequest& r, const boost::asio::ip::address& client) = 0;

  // Every answer just before it is sent, the server's own refusals included. Must not block.
  virtual void Finish(ResponseWriter& w) const = 0;
};

class Router {
 public:
  using Options = RouteOptions;

  struct Route {
    const Handler* handler = nullptr;  // null when nothing matches: the answer is 404
    const Options* options = nullptr;
  };

  // Routes path to handler, for every method. Fails for a path that does not start with "/"
  // or is routed already.
  Status Handle(std::string path, Handler handler, Options options = {});

  Route Find(std::string_view path) const;

  // The gate of every request; none by default.
  void SetGate(std::shared_ptr<Gate> gate) { gate_ = std::move(gate); }
  Gate* gate() const { return gate_.get(); }

 private:
  struct Entry {
    Handler handler;
    Options options;
  };
  std::map<std::string, Entry, std::less<>> routes_;
  std::shared_ptr<Gate> gate_;
};

}  // namespace zorvane::http
