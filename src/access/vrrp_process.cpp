#include "access/vrrp_process.h"

#include <unistd.h>

#include "platform/process_signal.h"

namespace zorvane::access {

VRRPProcess DecideVRRPProcess(const ProcessStatus& main, const std::vector<ProcessStatus>& children,
                              int vrrp_signal) {
  // A zombie (or a process being torn down) is keepalived that has ended.
  if (main.state == 'Z' || main.state == 'X') return VRRPProcess::kUnknown;
  if (main.uid != 0 && main.uid != static_cast<std::int64_t>(::geteuid())) {
    // Anyone may name a program keepalived, and take the number of a pid file that outlived
    // keepalived; only root can start a process of root's.
    return VRRPProcess::kUnknown;
  }
  VRRPProcess found = VRRPProcess::kNone;
  for (const ProcessStatus& child : children) {
    if (child.parent != main.pid || child.state == 'Z' || child.state == 'X') {
      return VRRPProcess::kUnknown;
    }
    if (child.TakesSignal(vrrp_signal)) found = VRRPProcess::kRuns;
  }
  return found;
}

VRRPProcess FindHostVRRPProcess(std::int64_t pid, int vrrp_signal) {
  // Signal 0 sends nothing: it checks the process as a dump signal would be checked.
  if (!SignalProgram(pid, 0, kKeepalivedProgram).ok()) return VRRPProcess::kUnknown;
  Result<std::vector<std::int64_t>> ids = ReadProcessChildren(pid, kMaxKeepalivedChildren);
  if (!ids.ok()) return VRRPProcess::kUnknown;
  std::vector<ProcessStatus> children;
  for (std::int64_t id : *ids) {
    Result<ProcessStatus> child = ReadProcessStatus(id);
    if (!child.ok()) return VRRPProcess::kUnknown;  // it ended since the list was read
    children.push_back(std::move(*child));
  }
  // Last, after the list and the children (see the header).
  Result<ProcessStatus> main = ReadProcessStatus(pid);
  if (!main.ok() || main->pid != pid || main->name != kKeepalivedProgram) {
    return VRRPProcess::kUnknown;
  }
  return DecideVRRPProcess(*main, children, vrrp_signal);
}

}  // namespace zorvane::access
