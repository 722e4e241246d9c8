// Byte sinks behind the logger: standard output and error, the rotating log file, and a writer
// that passes each line to several others.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zorvane::logging {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `bytes` in one go; the count written, or the failure.
  virtual Result<std::size_t> Write(std::string_view bytes) = 0;
};

// An open file descriptor that the writer does not own, such as 1 or 2; `name` goes into errors.
class FdWriter : public Writer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<std::size_t> Write(std::string_view bytes) override;

 private:
  int fd_;
  std::string name_;
};

// Writes every line to each writer in order, whatever the others did: standard output that
// went away (the reader of a pipe gone, a journal stopped) costs the log file nothing, and a
// full disk costs standard output nothing. A writer that fails is tried again with every line,
// so that it gets lines again as soon as it can take them.
//
// Write fails only for a failure that is news: the first failure of a writer, not the ones
// that follow while it keeps failing, and again once it has taken a line and then fails
// anew. The logger reports what Write returns, so a broken destination costs one report, not
// one per line. Not thread-safe: the logger calls Write under its own lock.
class TeeWriter : public Writer {
 public:
  explicit TeeWriter(std::vector<Writer*> writers);
  Result<std::size_t> Write(std::string_view bytes) override;

 private:
  std::vector<Writer*> writers_;
  std::vector<bool> failing_;  // per writer: its last write failed
};

// Writes all of `bytes` to `fd`, going on after short writes and interruptions. `name` names the
// file in the error, as in "write /var/log/x.log: No space left on device".
Result<std::size_t> WriteAll(int fd, std::string_view bytes, std::string_view name);

}  // namespace zorvane::logging
