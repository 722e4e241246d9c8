// Waiting for the signals that stop the process.
#pragma once

#include <functional>

namespace zorvane::process {

// Catches SIGINT, SIGTERM and SIGHUP from now on: from the return on they no longer end the
// process by themselves; before it, SIGINT and SIGTERM do. Returns the queue that
// WaitForStopSignal reads, or -1 when it cannot be made (logged; the signals then keep the
// action they had).
int CatchStopSignals();

// Blocks until the first caught SIGINT or SIGTERM, logs "service received signal: interrupt"
// (or "terminated") and calls callback once. Signals after the first are ignored. A SIGHUP
// meanwhile is logged at info level ("service received signal: hangup, ignored") and nothing
// else. Returns at once for the queue -1.
void WaitForStopSignal(int queue, const std::function<void()>& callback);

}  // namespace zorvane::process
