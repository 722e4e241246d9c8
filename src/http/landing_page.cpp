/*
 * Fills a page template once with a name, a style sheet, links and a version, and keeps the
 * finished text in the handler. NewLandingPage does the formatting and reports a failure there as
 * an error result, so ServeHTTP has just a path to compare and a string to copy.
 */
#include "http/landing_page.h"

#include <fmt/format.h>

#include <boost/beast/http/field.hpp>
#include <exception>

namespace zorvane::http {
namespace {

// Passed to fmt as an argument, which is not scanned for fields, so its braces stay single. Pasted
// straight into kTemplate, they would be read as replacement fields.
constexpr const char* kCSS = R"css(* {
  margin: 0;
  padding: 0;
  box-sizing: border-box;
}

body {
  font-family: "Segoe UI", "Helvetica Neue", Arial, sans-serif;
  color: #ffffff;
  text-align: center;
  min-height: 100vh;
  padding: 60px 20px;
  background: linear-gradient(45deg, #5b4bdb, #3a7bd5, #00a8e8);
  background-size: 400% 400%;
  animation: gradientShift 8s ease-in-out infinite alternate;
}

@keyframes gradientShift {
  0% {
    background-position: 0% 50%;
  }
  100% {
    background-position: 100% 50%;
  }
}

h1 {
  font-size: 3em;
  margin-bottom: 40px;
  text-shadow: 2px 4px 8px rgba(0, 0, 0, 0.35);
  animation: bounce 3s ease-in-out infinite;
}

@keyframes bounce {
  0%, 100% {
    transform: translateY(0);
  }
  50% {
    transform: translateY(-10px);
  }
}

ul {
  list-style: none;
  width: 80%;
  max-width: 600px;
  margin: 0 auto;
}

li {
  margin: 20px 0;
  border-radius: 16px;
  background: rgba(255, 255, 255, 0.15);
  box-shadow: 0 8px 24px rgba(0, 0, 0, 0.15);
  backdrop-filter: blur(6px);
  transition: transform 0.3s ease, box-shadow 0.3s ease, background 0.3s ease;
  animation: float 4s ease-in-out infinite, pulse 6s ease-in-out infinite;
}

li:nth-child(2) {
  animation-delay: 0.5s, 1s;
}

li:hover {
  transform: translateY(-6px) scale(1.02);
  background: rgba(255, 255, 255, 0.25);
  box-shadow: 0 14px 32px rgba(0, 0, 0, 0.25);
}

@keyframes float {
  0%, 100% {
    margin-top: 20px;
  }
  50% {
    margin-top: 14px;
  }
}

@keyframes pulse {
  0%, 100% {
    box-shadow: 0 8px 24px rgba(0, 0, 0, 0.15);
  }
  50% {
    box-shadow: 0 8px 32px rgba(255, 255, 255, 0.25);
  }
}

a {
  display: block;
  padding: 20px;
  font-size: 1.4em;
  color: #ffffff;
  text-decoration: none;
}

.version {
  margin-top: 40px;
  font-size: 0.9em;
  opacity: 0.8;
}

@media (max-width: 768px) {
  h1 {
    font-size: 2em;
  }

  ul {
    width: 90%;
  }

  a {
    padding: 14px;
    font-size: 1.1em;
  }
}
)css";

// A fmt format string: text in single braces is a named field, and a literal brace would have to
// be doubled. The links field shares its line with the closing list tag because each rendered item
// ends with its own newline; without links the line holds just that tag.
constexpr const char* kTemplate = R"html(<!DOCTYPE html>
<html>
<head>
  <meta charset="UTF-8">
  <meta name="viewport" content="width=device-width, initial-scale=1.0">
  <link rel="icon" type="image/x-icon" href="/favicon.ico">
  <title>{name}</title>
  <style>
{css}
  </style>
</head>
<body>
  <h1>{name}</h1>
  <ul>
{links}  </ul>
  <p class="version">Version: {version}</p>
</body>
</html>
)html";

}  // namespace

// The static is built once, on the first call, even when threads race to it; the reference stays
// good until program exit.
const std::string& DefaultLandingPageCSS() {
  static const std::string css(kCSS);
  return css;
}

Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                          std::vector<LandingPageLinks> links,
                                          std::string version) {
  LandingPageConfig config{std::move(css), std::move(name), std::move(links), std::move(version)};
  if (config.css.empty()) config.css = DefaultLandingPageCSS();
  try {
    std::string items;
    for (const auto& link : config.links) {
      items += fmt::format("    <li><a href=\"{}\">{}</a></li>\n", link.address, link.text);
    }
    return LandingPageHandler(fmt::format(kTemplate, fmt::arg("name", config.name),
                                          fmt::arg("css", config.css), fmt::arg("links", items),
                                          fmt::arg("version", config.version)));
  } catch (const std::exception& e) {
    // fmt::format throws on a bad format string or argument; callers get the message as a Result
    // behind this fixed prefix.
    return Errorf("template: landingPage: {}", e.what());
  }
}

void LandingPageHandler::ServeHTTP(ResponseWriter& w, const HttpRequest& r) const {
  // An exact match, so "//" is refused like "/index.html". The return keeps the 200 below from
  // overwriting the 404.
  if (RequestPath(r) != "/") {
    WriteError(w, "404 page not found", 404);
    return;
  }
  w.result(200);
  w.set(boost::beast::http::field::content_type, "text/html; charset=UTF-8");
  // A copy, since later requests need the stored page too.
  w.body() = landing_page_;
}

}  // namespace zorvane::http
