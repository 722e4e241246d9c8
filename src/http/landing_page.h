// The landing page at "/": the server's name, links to the metrics and the health check, and
// the version, rendered once at set-up. Every other unrouted path gets 404 from it.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "http/request.h"

namespace zorvane::http {

struct LandingPageLinks {
  std::string address;  // link target
  std::string text;     // visible text
};

struct LandingPageConfig {
  std::string css;  // the built-in style sheet when empty
  std::string name;
  std::vector<LandingPageLinks> links;
  std::string version;
};

class LandingPageHandler {
 public:
  explicit LandingPageHandler(std::string landing_page) : landing_page_(std::move(landing_page)) {}

  // The page for exactly "/", the plain-text 404 answer for any other path; any method.
  void ServeHTTP(ResponseWriter& w, const HttpRequest& r) const;

  const std::string& page() const { return landing_page_; }

 private:
  std::string landing_page_;
};

// Renders the page. Values stand in the page as given, without HTML escaping.
Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                          std::vector<LandingPageLinks> links,
                                          std::string version);

// The built-in style sheet.
const std::string& DefaultLandingPageCSS();

}  // namespace zorvane::http
