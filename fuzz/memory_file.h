// The fuzz input as a checked file, for the readers that take one, as the exporter hands them
// its dump files.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/files.h"

// An anonymous file holding `bytes`, opened afresh through its link under /proc (so read from
// its start) with the dump's size cap.
inline zorvane::CheckedFile MemoryFile(std::string_view bytes) {
  const int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  const zorvane::FileRules rules{
      .max_bytes = zorvane::kMaxDumpBytes, .follow_link = true, .owner = std::nullopt};
  zorvane::Result<zorvane::CheckedFile> file =
      zorvane::CheckedFile::Open("/proc/self/fd/" + std::to_string(fd), rules);
  ::close(fd);
  if (!file.ok()) std::abort();
  return std::move(*file);
}
