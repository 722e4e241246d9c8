// Running a program with an argument vector (never a shell command line built from data),
// its standard output and standard error captured in memory, and its exit status.
//
//   CommandOutput out = RunCommand({"/bin/sh", "-c", script, "sh", address});
//   if (!out.status.ok()) { ... out.standard_output, out.standard_error ... }
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace zorvane {

struct CommandOutput {
  std::string standard_output;
  std::string standard_error;
  // The exit status when the program ran and exited on its own; empty when it could not be
  // started or was ended by a signal.
  std::optional<int> exit_code;
  // Ok when the program started and exited with status 0; otherwise why not ("exit status 3",
  // "killed by signal 9", "cannot start ...").
  Status status;
};

// Runs argv[0] with the arguments argv[1...]. argv[0] without a slash is looked up on the
// executable search path. The program gets this process's environment and working
// directory, an empty standard input and the default signal dispositions with no signal
// blocked. Both output streams are read at the same time, so a program that writes a lot to
// both never stalls. Waits for the program to end; there is no time limit.
CommandOutput RunCommand(const std::vector<std::string>& argv);

}  // namespace zorvane
