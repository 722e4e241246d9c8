// Maps request paths to handlers: each path matches exactly, except "/", which takes every
// path that no other route matches. Built before serving starts and only read afterwards.
#pragma once

#include <map>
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

 private:
  struct Entry {
    Handler handler;
    Options options;
  };
  std::map<std::string, Entry, std::less<>> routes_;
};

}  // namespace zorvane::http
