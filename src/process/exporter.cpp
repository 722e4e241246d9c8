#include "process/exporter.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collection/exporter_metrics.h"
#include "collection/keepalived_settings.h"
#include "collection/registry.h"
#include "exposition/metrics.h"
#include "logging/logger.h"
#include "platform/subprocess.h"
#include "process/exit_event.h"
#include "process/options.h"

namespace zorvane::process {

Status Run(std::string_view name, std::string_view version, std::vector<std::string> args,
           std::string_view revision) {
  const std::string resolved_version = version.empty() ? "1.0.0" : std::string(version);
  // Help, the version and a wrong command line need no keepalived: they end the process here,
  // on a host without keepalived on PATH too.
  std::vector<const char*> argv;
  argv.reserve(args.size());
  for (const auto& arg : args) argv.push_back(arg.c_str());
  Options options = ParseCommandLineOrExit(
      static_cast<int>(argv.size()), argv.data(),
      fmt::format("{} {} (revision {})", name, resolved_version,
                  revision.empty() ? "unknown" : revision));

  // The keepalived collector is built next, from its own fixed settings file. A collector that
  // cannot be built ends start-up here, logged at fatal level as its error tells.
  if (Status built = collection::InitKeepalivedMetrics(); !built.ok()) {
    logging::fatal(built.error().message(), logging::FieldsOf(built.error()));
  }
  // The exporter's own families (build information, process vitals) come after keepalived's.
  collection::DefaultRegistry().Register(std::make_shared<collection::ExporterMetrics>(
      resolved_version, revision.empty() ? std::string("unknown") : std::string(revision)));
  logging::InitDefaultLog();
  auto prom_reg = std::make_shared<exposition::Registry>();
  auto exit_signal = std::make_shared<ExitEvent>();
  // Shared with the serving task, which may still be answering a scrape when Run returns.
  auto server = std::make_shared<Server>(std::string(name), resolved_version, Config{},
                                         std::move(prom_reg), exit_signal, std::move(options));
  server->PrintVersion();
  if (Status status = server->SetUp(); !status.ok()) {
    logging::error(fmt::format("SetUp error: {}", status.error().message()));
    return status;
  }

  auto served = std::make_shared<std::promise<void>>();
  std::future<void> serving_ended = served->get_future();
  std::thread([server, served]() mutable {
    if (Status status = server->Run(); !status.ok()) {
      logging::error(fmt::format("Run error: {}", status.error().message()));
      server->set_error(status.error());
    }
    server->Exit();
    // This thread lets go of the Server before it says serving ended: were its reference the
    // last, the Server (its HTTP server, the TLS and authentication state in it) would be
    // destroyed here while the process already ran its exit handlers, OpenSSL's among them.
    server.reset();
    served->set_value();
  }).detach();

  exit_signal->Wait();
  const auto deadline = server->Stop();
  // Scrapes still running had the moment of the shutdown to end; what they left running is
  // killed, and no check command starts from now on: nothing outlives the exporter.
  if (const std::size_t killed = KillCommandGroups(); killed > 0) {
    logging::info(fmt::format("Killed {} check command(s) still running", killed));
  }
  // A scrape whose check commands were just killed goes on to its end in a moment, and the
  // serving thread ends once the last connection is gone, letting go of what it holds (TLS
  // state among it); both within what is left of the stop's deadline. What has not ended by
  // then would run into the destruction of the process's globals as Run returns: the process
  // then ends without that destruction.
  const bool ended = server->WaitForScrapes(deadline) &&
                     serving_ended.wait_until(deadline) == std::future_status::ready;
  if (!ended) logging::warning("Scrapes still running at exit are left to end with it");
  logging::info("Exit exporter server completed");
  // What a collection still running kept of its log is written before the process ends, and
  // whatever it logs from now on is written at once.
  logging::StopBatching();
  std::optional<zorvane::Error> err = server->error();
  if (!ended) {
    if (err) std::fprintf(stderr, "%s\n", err->message().c_str());
    std::fflush(nullptr);
    std::_Exit(err ? 1 : 0);
  }
  if (err) return *err;
  return Ok();
}

}  // namespace zorvane::process
