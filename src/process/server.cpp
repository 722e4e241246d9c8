#include "process/server.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "collection/registry.h"
#include "http/favicon.h"
#include "http/health.h"
#include "http/landing_page.h"
#include "http/metrics_handler.h"
#include "http/ratelimit_middleware.h"
#include "http/router.h"
#include "http/tls_context.h"
#include "http/web_gate.h"
#include "logging/logger.h"
#include "logging/setup.h"
#include "process/signal.h"

namespace zorvane::process {
namespace {

// For the whole stop: the shutdown of the HTTP server, then the end of the scrapes and of
// serving. What still runs then is left to end with the process.
constexpr auto kShutdownDeadline = std::chrono::seconds(1);

}  // namespace

Server::Server(std::string name, std::string version, Config common_config,
               std::shared_ptr<exposition::Registry> prom_reg,
               std::shared_ptr<ExitEvent> exit_signal, Options options)
    : name_(std::move(name)),
      version_(std::move(version)),
      common_config_(std::move(common_config)),
      options_(std::move(options)),
      prom_reg_(std::move(prom_reg)),
      scrapes_(std::make_shared<exposition::SharedScrapes>(prom_reg_)),
      exit_signal_(std::move(exit_signal)) {}

void Server::PrintVersion() const {
  logging::info(fmt::format("{} version: {}\n", name_, version_));
}

Status Server::SetUp() {
  loadConfig();
  if (auto status = setupLog(); !status.ok()) {
    logging::error(fmt::format("SetUp error: {}", status.error().message()));
    return status;
  }
  if (auto status = readWebConfig(); !status.ok()) {
    logging::error(fmt::format("SetUp error: {}", status.error().message()));
    return status;
  }
  if (auto status = setupHttpServer(); !status.ok()) {
    logging::error(fmt::format("SetUp error: {}", status.error().message()));
    return status;
  }
  unpackScrapeSettings();
  OverrideFromCommandLine(exporter_config_, options_.scrape_uri);
  return Ok();
}

// Overlays the configuration file on the common settings; never fails.
void Server::loadConfig() { common_config_ = LoadConfig(options_.config, common_config_); }

// From here on, messages go to standard output and the rotating log file.
Status Server::setupLog() { return logging::SetupLog(common_config_.logging); }

// The web configuration, read once: a file that cannot be read or is wrong ends start-up, since
// serving without the TLS or authentication it asks for would expose the endpoint.
Status Server::readWebConfig() {
  if (options_.web_config_file.empty()) return Ok();
  auto config = http::ReadWebConfig(options_.web_config_file);
  if (!config.ok()) return config.error();
  web_config_ = std::move(*config);
  return Ok();
}

void Server::unpackScrapeSettings() {
  if (Status unpacked = Unpack(options_.config, exporter_config_); !unpacked.ok()) {
    logging::error("Failed to unpack config: " + unpacked.error().message());
    logging::info("Use default config");
  }
}

Status Server::setupHttpServer() {
  // A refused registration is a fault of the program itself: it ends abnormally.
  if (Status registered = collection::RegisterPrometheus(*prom_reg_); !registered.ok()) {
    std::fprintf(stderr, "%s\n", registered.error().message().c_str());
    std::abort();
  }

  const std::string& metrics_path = common_config_.metrics_path;
  if (Status usable = CheckMetricsPath(metrics_path); !usable.ok()) return usable;

  http::Router router;
  Status routed = router.Handle(
      "/healthz", http::HealthzHandler(name_),
      {.blocking = false, .on_write_error = http::LogHealthzWriteError});
  if (!routed.ok()) return routed;
  // The server lives as long as the HTTP server: the entry keeps both until the process ends.
  routed = router.Handle(
      metrics_path,
      [this](http::ResponseWriter& w, const http::HttpRequest& r) { ServeHTTP(w, r); },
      {.blocking = true, .on_write_error = nullptr});
  if (!routed.ok()) return routed;

  // A limiter asked for but impossible to make ends start-up: serving without the limit the
  // operator asked for, or refusing every scrape, would both hide the mistake.
  auto limiter = SetupRateLimiter(options_);
  if (!limiter.ok()) return limiter.error();
  if (*limiter) {
    Use({http::Ratelimit(*limiter, options_.rate_limit_interval, options_.rate_limit_size)});
  }

  // TLS from the web configuration: its certificate, key and client CA are loaded now, and a
  // problem with them ends start-up with an error naming the file and the key.
  std::shared_ptr<http::TlsContextSource> tls;
  if (web_config_ && web_config_->tls) {
    auto source = http::TlsContextSource::Create(*web_config_->tls);
    if (!source.ok()) {
      return source.error().Wrap(fmt::format("web config file {:?}", web_config_->path));
    }
    tls = std::move(*source);
  }

  const std::string listen_address =
      fmt::format("{}:{}", common_config_.address, common_config_.port);
  std::fputs(fmt::format("Listening and serving {} on [{}://{}]\n", name_,
                         tls ? "https" : "http", listen_address)
                 .c_str(),
             stdout);
  std::fflush(stdout);

  auto landing_page =
      http::NewLandingPage("", name_, {{metrics_path, "Metrics"}, {"/healthz", "Health Check"}},
                           version_);
  if (!landing_page.ok()) {
    logging::error(fmt::format("Failed to create landing page: {}", landing_page.error().message()));
    return landing_page.error();
  }
  auto page = std::make_shared<const http::LandingPageHandler>(std::move(*landing_page));
  routed = router.Handle("/", [page](http::ResponseWriter& w, const http::HttpRequest& r) {
    page->ServeHTTP(w, r);
  });
  if (!routed.ok()) return routed;
  auto icon = std::make_shared<const http::Favicon>();
  routed = router.Handle("/favicon.ico", [icon](http::ResponseWriter& w,
                                                const http::HttpRequest& r) { icon->ServeHTTP(w, r); });
  if (!routed.ok()) return routed;

  // The web configuration's rate limit, basic authentication and headers: for every route.
  if (web_config_) {
    auto gate = http::NewWebGate(*web_config_);
    if (!gate.ok()) {
      return gate.error().Wrap(fmt::format("web config file {:?}", web_config_->path));
    }
    router.SetGate(std::move(*gate));
  }
  server_ = std::make_shared<http::HttpServer>(listen_address, std::move(router), server_limits_,
                                               std::move(tls));
  logging::info(fmt::format("Server is running on {}", listen_address));
  return Ok();
}

void Server::Use(std::vector<http::HandlerFunc> handlers) {
  for (auto& h : handlers) handlers_.push_back(std::move(h));
}

void Server::ServeHTTP(http::ResponseWriter& w, const http::HttpRequest& r) const {
  if (!http::RunChain(handlers_, r, w)) return;
  http::ServeMetrics(*scrapes_, w, r);
}

Status Server::Run() {
  // Caught before anything listens: once /healthz answers, SIGTERM stops the exporter in order.
  const int stop_signals = CatchStopSignals();
  // The watcher outlives the Server if no signal ever comes; it holds the event, not the Server.
  std::thread([exit_signal = exit_signal_, stop_signals] {
    WaitForStopSignal(stop_signals, [&exit_signal] { exit_signal->Fire(); });
  }).detach();
  logging::info(fmt::format("{} sucessfully setup. SetUp running.", name_));
  logging::info(fmt::format("Runing  {}", name_));
  Status served = server_->ListenAndServe();
  if (!served.ok()) {
    logging::error(fmt::format("ListenAndServe Error: {}\n", served.error().message()));
  }
  return served;
}

void Server::Exit() { exit_signal_->Fire(); }

std::chrono::steady_clock::time_point Server::Stop() {
  const auto deadline = std::chrono::steady_clock::now() + kShutdownDeadline;
  logging::info("Stopping Server");
  logging::LogOutput("Shutting down server...");
  Status shutdown = server_->Shutdown(deadline - std::chrono::steady_clock::now());
  if (shutdown.ok()) {
    logging::info("Server gracefully stopped");
  } else if (shutdown.error().message() == http::kDeadlineExceeded) {
    logging::warning("Server shutdown timed out");
  } else {
    logging::error(fmt::format("Server Shutdown Error: {}", shutdown.error().message()));
  }
  return deadline;
}

bool Server::WaitForScrapes(std::chrono::steady_clock::time_point deadline) {
  return server_ == nullptr ||
         server_->WaitForHandlers(deadline - std::chrono::steady_clock::now());
}

std::optional<zorvane::Error> Server::error() const {
  std::lock_guard lock(error_mu_);
  return error_;
}

void Server::set_error(zorvane::Error err) {
  std::lock_guard lock(error_mu_);
  error_ = std::move(err);
}

}  // namespace zorvane::process
