// Running programs with an argument vector (never a shell command line built from data), their
// standard output and standard error captured in memory, and their exit status.
//
//   CommandOutput out = RunCommand({"/bin/sh", "-c", script, "sh", address});
//   if (!out.status.ok()) { ... out.standard_output, out.standard_error ... }
//
// RunCommands runs a batch under limits, for commands that come from the operator but run on
// every scrape (the check command): a deadline for the whole batch, a bound on how many run at
// once, a cap on the output kept, and a process group per command so that nothing a command
// started outlives it. At the deadline every command still running is killed (SIGKILL, the
// whole group) and reaped: a hung ping or an NFS stall cannot hold a scrape for ever, and no
// zombie or orphan is left behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace zorvane {

struct CommandOutput {
  std::string standard_output;
  std::string standard_error;
  // The exit status when the program ran and exited on its own; empty when it could not be
  // started, was ended by a signal or ran out of time.
  std::optional<int> exit_code;
  // Ok when the program started and exited with status 0; otherwise why not ("exit status 3",
  // "killed by signal 9", "cannot start ...", "timed out after 2s").
  Status status;
  bool timed_out = false;
  // Bytes read from standard output and standard error beyond the cap, and dropped.
  std::size_t dropped_output = 0;
};

struct CommandLimits {
  // Every command of the batch has ended this long after the batch began: those still running
  // then are killed, those not yet started never start. None: no time limit.
  std::optional<std::chrono::nanoseconds> timeout;
  // How many commands of the batch run at the same time (at least 1).
  std::size_t max_running = 1;
  // Bytes kept of each of standard output and standard error; the rest is read and dropped,
  // so a program that prints without end neither stalls nor grows our memory.
  std::size_t output_cap = std::numeric_limits<std::size_t>::max();
  // Each command runs in a process group of its own. It has ended once the program itself has
  // exited; whatever it left running in its group (a child still holding the output pipe) is
  // killed at once. Without it, a command has ended once the program has exited and both
  // output pipes are closed, by whoever held them.
  bool own_process_group = false;
};

// Runs argv[0] with the arguments argv[1...]. argv[0] without a slash is looked up on the
// executable search path. The program gets this process's environment and working
// directory, an empty standard input and the default signal dispositions with no signal
// blocked. Both output streams are read at the same time, so a program that writes a lot to
// both never stalls. Waits for the program to end; there is no time limit.
CommandOutput RunCommand(const std::vector<std::string>& argv);

// Runs every command of `commands` as RunCommand does, within `limits`, in order of the list
// as places become free. Returns one output per command, in the same order.
std::vector<CommandOutput> RunCommands(const std::vector<std::vector<std::string>>& commands,
                                       const CommandLimits& limits);

// For the stop of the process: kills (SIGKILL) the process group of every command that runs
// in a group of its own and has not ended yet, and keeps such commands from starting from now
// on (they end as "not started: stopping"), so that nothing they start outlives the process.
// Their batches still reap them. Returns how many groups were killed. Any thread.
std::size_t KillCommandGroups();

}  // namespace zorvane
