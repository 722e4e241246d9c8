// Waiting for the signals that stop the process.
#pragma once

#include <functional>

namespace zorvane::process {

// Blocks until the first SIGINT or SIGTERM, logs "service received signal: interrupt" (or
// "terminated") and calls callback once. From the call on, these signals no longer end the
// process by themselves; before it, they do. Signals after the first are ignored.
void HandleSignals(const std::function<void()>& callback);

}  // namespace zorvane::process
