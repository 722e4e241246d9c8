#include "access/dump_refresh.h"

#include <sys/stat.h>

#include <vector>

#include <fmt/format.h>

#include "access/collector.h"
#include "access/data_dump.h"
#include "dumps/stats.h"
#include "logging/logger.h"
#include "platform/files.h"

namespace zorvane::access {
namespace {

// Sends the dump signal of this name, logging a failure.
Status SendNamed(const DumpSignals& signals, const DumpRefresh::SendSignal& send,
                 std::string_view name) {
  Status sent = send(signals.Number(name));
  if (!sent.ok()) {
    logging::error(fmt::format("Failed to send {} signal to keepalived", name),
                   {{"error", sent.error()}});
  }
  return sent;
}

}  // namespace

DumpRefresh::DumpRefresh(std::string dir, std::chrono::milliseconds write_timeout)
    : dir_(std::move(dir)), write_timeout_(write_timeout) {
  if (auto watch = FileWatch::Open(dir_); watch.ok()) {
    watch_ = std::move(*watch);
  } else {
    // Not fatal: the directory may appear later (a volume mounted late).
    logging::warning("Cannot watch the dump directory", {{"path", dir_}, {"error", watch.error()}});
  }
}

Status DumpRefresh::Refresh(bool use_json, const DumpSignals& signals, const FindVRRP& find_vrrp,
                            const SendSignal& send) {
  Result<VRRPProcess> vrrp = find_vrrp(signals.VRRPOnly(use_json));
  if (!vrrp.ok()) return vrrp.error();
  const bool none = *vrrp == VRRPProcess::kNone && !saw_vrrp_;
  saw_vrrp_ = *vrrp == VRRPProcess::kRuns;
  const bool had_vrrp = vrrp_process_;
  vrrp_process_ = !none;
  if (vrrp_process_ != had_vrrp) {
    logging::info(vrrp_process_
                      ? "Keepalived runs a VRRP process again"
                      : "Keepalived runs no VRRP process: no instance or script to export");
  }
  if (!vrrp_process_) return Ok();

  // A VRRP process known to run no instance is asked for its stats first: while it runs none,
  // the JSON dump it does not write is not waited for.
  if (use_json && !vrrp_instances_ && RunsNoInstance(signals, send)) return Ok();

  std::vector<std::string> files;
  if (use_json) {
    files = {std::string(kJSONFile)};
  } else {
    files = {std::string(kStatsFile), std::string(kDataFile)};
  }
  // Armed before the first signal, so every write it reports was asked for by this round.
  if (Status armed = Arm(files); !armed.ok()) return armed;

  if (use_json) {
    if (Status s = SendNamed(signals, send, kSignalJSON); !s.ok()) return s;
  } else {
    if (Status s = SendNamed(signals, send, kSignalStats); !s.ok()) return s;
    if (Status s = SendNamed(signals, send, kSignalData); !s.ok()) return s;
  }

  // The signals are handed over; keepalived writes some milliseconds later.
  if (Status written = watch_->Wait(write_timeout_); !written.ok()) {
    Error err = WithPlantedFiles(written.error(), files);
    if (use_json && vrrp_instances_ && RunsNoInstance(signals, send)) return Ok();
    logging::error("Keepalived did not write its dump files in time",
                   {{"path", dir_}, {"error", err}});
    return err;
  }
  if (use_json) SetVRRPInstances(true);
  return Ok();
}

Status DumpRefresh::Arm(const std::vector<std::string>& files) {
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
  }
  return armed;
}

bool DumpRefresh::RunsNoInstance(const DumpSignals& signals, const SendSignal& send) {
  const std::vector<std::string> files = {std::string(kStatsFile)};
  if (!Arm(files).ok()) return false;
  if (!SendNamed(signals, send, kSignalStats).ok()) return false;
  if (!watch_->Wait(write_timeout_).ok()) return false;
  Result<dumps::VRRPStatsMap> stats =
      ParseDumpFile(fmt::format("{}/{}", dir_, kStatsFile), "Failed to open keepalived.stats",
                    "path", [](dumps::LineReader& lines) { return dumps::ParseStats(lines); });
  if (!stats.ok() || !stats->empty()) return false;
  SetVRRPInstances(false);
  return true;
}

void DumpRefresh::SetVRRPInstances(bool instances) {
  if (instances == vrrp_instances_) return;
  vrrp_instances_ = instances;
  logging::info(instances ? "Keepalived's VRRP process runs instances again"
                          : "Keepalived's VRRP process runs no instance: it writes no JSON dump, "
                            "and there is nothing to export");
}

Error DumpRefresh::WithPlantedFiles(const Error& error,
                                    const std::vector<std::string>& files) const {
  // keepalived renames its dump onto the name, which fails when a directory is there; other
  // things at the name (a FIFO, a link, a file of another user) are replaced by its next dump,
  // but not while it cannot write. Name them, so that the operator sees why.
  std::string message = error.message();
  for (const std::string& name : files) {
    const std::string path = fmt::format("{}/{}", dir_, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // not written yet: the usual case
    if (Result<CheckedFile> file = CheckedFile::Open(path, DumpFileRules()); !file.ok()) {
      message += "; " + file.error().message();
    }
  }
  return Error(message);
}

}  // namespace zorvane::access
