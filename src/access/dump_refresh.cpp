#include "access/dump_refresh.h"

#include <vector>

#include "access/collector.h"
#include "logging/logger.h"

namespace zorvane::access {

DumpRefresh::DumpRefresh(std::string dir, std::chrono::milliseconds write_timeout)
    : dir_(std::move(dir)), write_timeout_(write_timeout) {
  if (auto watch = FileWatch::Open(dir_); watch.ok()) {
    watch_ = std::move(*watch);
  } else {
    // Not fatal: the directory may appear later (a volume mounted late).
    logging::warning("Cannot watch the dump directory", {{"path", dir_}, {"error", watch.error()}});
  }
}

Status DumpRefresh::Refresh(bool use_json, const SendSignal& send) {
  std::vector<std::string> files;
  if (use_json) {
    files = {std::string(kJSONFile)};
  } else {
    files = {std::string(kStatsFile), std::string(kDataFile)};
  }
  // Armed before the first signal, so every write it reports was asked for by this round.
  Status armed = Ok();
  if (!watch_) {
    if (auto watch = FileWatch::Open(dir_); watch.ok()) {
      watch_ = std::move(*watch);
    } else {
      armed = watch.error();
    }
  }
  if (armed.ok()) armed = watch_->Arm(files);
  if (!armed.ok()) {
    logging::error("Cannot watch the dump directory", {{"path", dir_}, {"error", armed.error()}});
    return armed;
  }

  if (use_json) {
    if (Status s = send(kSignalJSON); !s.ok()) return s;
  } else {
    if (Status s = send(kSignalStats); !s.ok()) return s;
    if (Status s = send(kSignalData); !s.ok()) return s;
  }

  // The signals are handed over; keepalived writes some milliseconds later.
  if (Status written = watch_->Wait(write_timeout_); !written.ok()) {
    logging::error("Keepalived did not write its dump files in time",
                   {{"path", dir_}, {"error", written.error()}});
    return written;
  }
  return Ok();
}

}  // namespace zorvane::access
