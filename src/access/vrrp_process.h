// Whether keepalived runs a VRRP process, asked before every dump round. keepalived starts one
// only when its configuration has a vrrp_instance, static_ipaddress, static_routes or
// static_rules block; a load balancer of virtual servers alone runs a checker process instead,
// and with none of these keepalived runs its main process alone. Only the VRRP process writes
// keepalived.data, keepalived.stats and keepalived.json: without one the dump signals would be
// waited on in vain, and keepalived would be signalled for nothing. A reload may start or end
// the VRRP process, so the answer is never kept.
//
// The answer comes from what the kernel says of keepalived's processes, never from the dump
// directory, where any local user may plant or block a file: the main process is the one in
// keepalived's pid file, it must be keepalived and belong to root (or to zorvane's own user),
// and the VRRP process is the child of it that takes the mode's VRRP-only dump signal (STATS,
// or JSON in JSON mode). keepalived's main process passes those two on to the VRRP process
// alone, and its other children (checkers, BFD) ignore them; a child just forked still has
// the main process's signal handling, and counts as a VRRP process until it sets its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/process_table.h"

namespace zorvane::access {

// The program that both access implementations signal, and whose processes they look at.
inline constexpr std::string_view kKeepalivedProgram = "keepalived";

// keepalived starts three children (VRRP, checkers, BFD) and now and then a script; a main
// process with more is not keepalived as it runs, and is not looked into.
inline constexpr std::size_t kMaxKeepalivedChildren = 32;

enum class VRRPProcess {
  kRuns,     // a VRRP process runs: the dump round goes on as usual
  kNone,     // keepalived runs without one: there is nothing to dump, and nothing is sent
  kUnknown,  // it cannot be told (no usable pid file, not keepalived, /proc unreadable): the
             // dump round goes on as usual, and reports what fails
};

// A process that ends hands its children on to another parent and becomes a zombie in one step,
// and the kernel shows its status as running until then. The list of children and their
// statuses are true of a running main process only when its own status, read after all of
// them, still shows it running: every reader reads the main process's status last.
//
// The decision from the status of keepalived's main process, read last, and those of its
// children:
//   kUnknown when the main process is a zombie (keepalived ended) or belongs to another user
//     than root and zorvane's own, or when a child is a zombie (it ended and keepalived has not
//     reaped it yet) or names another parent (the list is out of date: the child ended and its
//     process id went to another process);
//   kRuns when a child takes `vrrp_signal`;
//   kNone otherwise.
// A listed child whose status cannot be read ended since the list was read: keepalived's
// children end only when it ends or restarts one, and the caller decides kUnknown. The main
// process's name is the caller's to check.
VRRPProcess DecideVRRPProcess(const ProcessStatus& main, const std::vector<ProcessStatus>& children,
                              int vrrp_signal);

// Host access: the decision for the process `pid` of this host's process table, read from
// /proc. kUnknown unless the process is keepalived by the rule the dump signals go by
// (SignalProgram, platform/process_signal.h) and its status and children can be read.
VRRPProcess FindHostVRRPProcess(std::int64_t pid, int vrrp_signal);

}  // namespace zorvane::access
