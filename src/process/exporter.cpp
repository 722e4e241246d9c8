#include "process/exporter.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <thread>

#include "collection/keepalived_settings.h"
#include "logging/logger.h"
#include "platform/metrics/metrics.h"
#include "process/exit_event.h"

namespace zorvane::process {

Status Run(std::string_view name, std::string_view version, std::vector<std::string> args) {
  // The keepalived collector is built first, from its own fixed settings file, before the
  // command line is read.
  collection::InitKeepalivedMetrics();
  logging::InitDefaultLog();
  const std::string resolved_version = version.empty() ? "1.0.0" : std::string(version);
  auto prom_reg = std::make_shared<prom::Registry>();
  auto exit_signal = std::make_shared<ExitEvent>();
  // Shared with the serving task, which may still be answering a scrape when Run returns.
  auto server = std::make_shared<Server>(std::string(name), resolved_version, Config{},
                                         std::move(prom_reg), exit_signal, std::move(args));
  server->PrintVersion();
  if (Status status = server->SetUp(); !status.ok()) {
    logging::error(fmt::format("SetUp error: {}", status.error().message()));
    return status;
  }

  std::thread([server] {
    if (Status status = server->Run(); !status.ok()) {
      logging::error(fmt::format("Run error: {}", status.error().message()));
      server->set_error(status.error());
    }
    server->Exit();
  }).detach();

  exit_signal->Wait();
  server->Stop();
  logging::info("Exit exporter server completed");
  if (auto err = server->error()) return *err;
  return Ok();
}

}  // namespace zorvane::process
