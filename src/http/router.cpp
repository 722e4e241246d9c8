#include "http/router.h"

namespace zorvane::http {

Status Router::Handle(std::string path, Handler handler, Options options) {
  if (path.empty() || path.front() != '/') return Errorf("http: invalid route path {:?}", path);
  if (routes_.contains(path)) return Errorf("http: multiple registrations for {}", path);
  routes_.emplace(std::move(path), Entry{std::move(handler), std::move(options)});
  return Ok();
}

Router::Route Router::Find(std::string_view path) const {
  auto it = routes_.find(path);
  if (it == routes_.end()) it = routes_.find(std::string_view("/"));
  if (it == routes_.end()) return {};
  return {&it->second.handler, &it->second.options};
}

}  // namespace zorvane::http
