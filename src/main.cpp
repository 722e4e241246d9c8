#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "process/exporter.h"

#ifndef ZORVANE_VERSION
#define ZORVANE_VERSION "1.0.0"
#endif
#ifndef ZORVANE_REVISION
#define ZORVANE_REVISION "unknown"
#endif

int main(int argc, char** argv) {
  // A SIGCHLD ignored by whoever started us would make the kernel reap the check commands
  // and keepalived's discovery itself, and their exit statuses would be lost.
  std::signal(SIGCHLD, SIG_DFL);
  // A closed standard output (`zorvane | logger` after the reader died) or a client gone away
  // fails the write, which is reported; it must not end the process. Check commands get the
  // default action back.
  std::signal(SIGPIPE, SIG_IGN);
  // Sent by habit (logrotate's postrotate): ignored until the signal watcher logs it, and
  // never taken for a stop, which systemd would count as a clean one and not restart.
  std::signal(SIGHUP, SIG_IGN);
  // Every scrape builds and frees the same few large buffers (the samples, the exposition, the
  // compressed body, the error-level record lines). Left to its defaults, malloc serves each
  // from fresh mmap'd or trimmed pages and faults them in again on every scrape; keeping them
  // saves that work while scrapes come back to back, and the HTTP server hands them back to
  // the system once it has been quiet for a second. One arena for every thread: malloc_trim
  // cannot shrink the top of the other arenas' heaps, and scrapes seldom overlap.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_ARENA_MAX, 1);
  zorvane::Status status =
      zorvane::process::Run("zorvane", ZORVANE_VERSION, std::vector<std::string>(argv, argv + argc),
                            ZORVANE_REVISION);
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", status.error().message().c_str());
    return 1;
  }
  return 0;
}
