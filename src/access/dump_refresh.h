// The fresh-dump round both access implementations make on Refresh: unless keepalived runs
// without a VRRP process (access/vrrp_process.h), a watch on the dump directory is armed,
// keepalived is sent the dump signals of the mode, and the round ends only when keepalived has
// closed, after writing, every dump file this round asked for. How one signal reaches
// keepalived (a kill of the process in the pid file, or through the Engine), and how its
// processes are looked at, is the implementation's; whether to signal at all, which signals, in
// what order, and the report of one that could not be sent are the round's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "access/signals.h"
#include "access/vrrp_process.h"
#include "base/result.h"
#include "platform/file_watch.h"

namespace zorvane::access {

class DumpRefresh {
 public:
  // Sends keepalived the signal of this number, logging its own failure.
  using SendSignal = std::function<Status(std::int64_t number)>;
  // Looks at keepalived's processes: whether a VRRP process runs, taking the signal of this
  // number (DumpSignals::VRRPOnly). A failure to reach keepalived at all (the Engine) is returned;
  // what cannot be told is VRRPProcess::kUnknown.
  using FindVRRP = std::function<Result<VRRPProcess>(std::int64_t vrrp_signal)>;

  // Watches `dir` from now on; a directory that cannot be watched yet is a warning, and every
  // round tries again.
  DumpRefresh(std::string dir, std::chrono::milliseconds write_timeout);

  // First asks `find_vrrp`, and fails as it does. When keepalived runs without a VRRP process,
  // the round ends there, successfully, having sent nothing, and vrrp_process() is false; a
  // change either way is logged once, at info level. A keepalived that stops in order reaps its
  // children before it ends, and one that restarts a crashed VRRP process runs none for a
  // moment: after a look that found a VRRP process, "none" is believed only when the next look
  // agrees, and the round in between goes on as below. Otherwise:
  // JSON mode: the JSON signal, then keepalived.json (see vrrp_instances() for a VRRP process
  // without instances); otherwise the STATS and DATA signals, in this order, then
  // keepalived.stats and keepalived.data. Stops at the first signal that
  // cannot be sent, logging "Failed to send JSON signal to keepalived" (or STATS, or DATA) with
  // field "error", and returns that failure; fails when the dumps are not written within the write
  // timeout, and then names every dump file that is there but could not be read as one
  // ("/tmp/keepalived.data is a directory, not a regular file"): something else at the name keeps
  // keepalived from writing, or is what another user planted there.
  Status Refresh(bool use_json, const DumpSignals& signals, const FindVRRP& find_vrrp,
                 const SendSignal& send);

  // False when the last round that succeeded found keepalived running without a VRRP process.
  bool vrrp_process() const { return vrrp_process_; }

  // False when the last round that succeeded, in JSON mode, found keepalived's VRRP process
  // running no instance. Such a process writes no JSON dump at all (and the one there, if any,
  // is an older one's), so the round asks for the stats dump instead: an empty one tells that
  // there is nothing to export. A round that finds no instance asks for the stats dump first the
  // next time, and for the JSON dump only when the stats show instances again.
  bool vrrp_instances() const { return vrrp_instances_; }

  const std::string& dir() const { return dir_; }

 private:
  Error WithPlantedFiles(const Error& error, const std::vector<std::string>& files) const;
  // Arms the watch for `files`, logging a failure.
  Status Arm(const std::vector<std::string>& files);
  // JSON mode: asks for the stats dump alone; true when it came and holds no instance, false
  // when it did not come in time, could not be read or holds instances.
  bool RunsNoInstance(const DumpSignals& signals, const SendSignal& send);
  void SetVRRPInstances(bool instances);

  std::string dir_;
  std::chrono::milliseconds write_timeout_;
  std::unique_ptr<FileWatch> watch_;
  bool vrrp_process_ = true;
  bool vrrp_instances_ = true;
  // The last look found a VRRP process running.
  bool saw_vrrp_ = false;
};

}  // namespace zorvane::access
