// The rotating log file: keeps the current file at `path` within a size and an age limit by
// moving it to "<path>.1", which moves ".1" to ".2" and so on up to ".4"; ".4" is dropped, so
// at most five files are kept. Numbers 5 and up are never touched. The file is only ever
// appended to: it is opened without following a symbolic link in its last component, and
// anything at its name but a regular file is refused.
//
// Not thread-safe: the logger calls Write under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/duration.h"
#include "base/result.h"
#include "logging/writer.h"

namespace zorvane::logging {

class FileRotator : public Writer {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Creates the directory of `path` with its parents (mode 0755) when it does not exist; a
  // failure shows later as a failure to open the file. Opens nothing yet.
  FileRotator(std::string path, std::int64_t max_size, Duration max_age,
              Clock clock = &std::chrono::system_clock::now);
  ~FileRotator() override;
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;

  // Opens the file on first use (appending to an existing one, whose age counts from its last
  // change; a new one is created with mode 0640), rotates it first when it holds more than the size limit or is older than the age
  // limit, then writes `bytes` in one write. Every failure is returned. After a failed
  // rotation the next write opens the file at `path` again and starts a new size and age
  // window, so the lines that follow still reach a file.
  Result<std::size_t> Write(std::string_view bytes) override;

  // Closes the current file, if one is open.
  Status Close();

  // "<path>.<i>"
  std::string LogPath(int i) const;

  static constexpr int kKeepFiles = 5;

 private:
  Status SetupCurrent();
  bool ShouldRotate() const;
  Status Rotate();
  Status OpenCurrent();

  std::string base_path_;
  std::int64_t max_size_;
  Duration max_age_;
  Clock clock_;
  int current_ = -1;
  std::int64_t size_ = 0;
  std::chrono::system_clock::time_point start_time_{};
  bool rotation_failed_ = false;
};

}  // namespace zorvane::logging
