// The browser icon at "/favicon.ico": one 32 by 32 image, 32 bits per pixel, in an ICO file.
#pragma once

#include <string>

#include "http/request.h"

namespace zorvane::http {

class Favicon {
 public:
  Favicon();

  // "Content-Type: image/x-icon" and the icon, for any method.
  void ServeHTTP(ResponseWriter& w, const HttpRequest& r) const;

  const std::string& body() const { return body_; }

 private:
  std::string body_;
};

}  // namespace zorvane::http
