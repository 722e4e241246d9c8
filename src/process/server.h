// The Server: the process's state and its lifecycle. Run of the entry package makes one,
// sets it up, serves on a background task until the exit event fires, and stops it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "exposition/metrics.h"
#include "exposition/shared_scrapes.h"
#include "http/http_server.h"
#include "http/request.h"
#include "http/web_config.h"
#include "process/config.h"
#include "process/exit_event.h"
#include "process/options.h"

namespace zorvane::process {

class Server {
 public:
  // `options` is the command line, already read.
  Server(std::string name, std::string version, Config common_config,
         std::shared_ptr<exposition::Registry> prom_reg, std::shared_ptr<ExitEvent> exit_signal,
         Options options);

  // Configuration, logging, web configuration, HTTP server and scrape settings, in this order.
  Status SetUp();
  // Arms the signal watcher and serves until Stop. Fails when serving fails, for example when
  // the address cannot be bound.
  Status Run();
  // Shuts the HTTP server down, waiting for requests in progress until the stop's deadline at
  // most: 1 second after Stop began, for the whole stop. Returns that deadline.
  std::chrono::steady_clock::time_point Stop();
  // After Stop: waits for scrapes still running, until `deadline` at most. True when none is
  // left.
  bool WaitForScrapes(std::chrono::steady_clock::time_point deadline);
  // Fires the exit event; any thread, any number of times.
  void Exit();
  void PrintVersion() const;
  // Appends steps to the middleware chain of the metrics path. Set-up only.
  void Use(std::vector<http::HandlerFunc> handlers);
  // The metrics path: the middleware chain, then the metrics.
  void ServeHTTP(http::ResponseWriter& w, const http::HttpRequest& r) const;

  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }
  const Config& common_config() const { return common_config_; }
  const Settings& exporter_config() const { return exporter_config_; }

  // The error that ended serving; written by the serving task before it calls Exit.
  std::optional<zorvane::Error> error() const;
  void set_error(zorvane::Error err);

  // Limits of the HTTP server; set before SetUp.
  void set_server_limits(const http::ServerLimits& limits) { server_limits_ = limits; }
  // The HTTP server made by SetUp; null before.
  http::HttpServer* http_server() const { return server_.get(); }
  // The web configuration read by SetUp; none without --web.config.file.
  const std::optional<http::WebConfig>& web_config() const { return web_config_; }

 private:
  // Steps of SetUp.
  void loadConfig();
  Status setupLog();
  Status readWebConfig();
  Status setupHttpServer();
  void unpackScrapeSettings();

  std::string name_;
  std::string version_;
  Config common_config_;
  Options options_;
  Settings exporter_config_;  // stored, read by nothing
  std::shared_ptr<exposition::Registry> prom_reg_;
  // Every scrape of the metrics path, sharing rounds of prom_reg_'s gathering.
  std::shared_ptr<exposition::SharedScrapes> scrapes_;
  std::vector<http::HandlerFunc> handlers_;
  std::shared_ptr<ExitEvent> exit_signal_;  // holds the once-guard as well
  mutable std::mutex error_mu_;
  std::optional<zorvane::Error> error_;
  http::ServerLimits server_limits_;
  std::optional<http::WebConfig> web_config_;
  std::shared_ptr<http::HttpServer> server_;
};

}  // namespace zorvane::process
