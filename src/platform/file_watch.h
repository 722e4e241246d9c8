// Waiting until another process has completely written some files of one directory, without
// sleeping or polling: an inotify watch on the directory, armed before the other process is
// asked to write, reports the moment each file is closed after writing.
//
//   auto watch = FileWatch::Open("/tmp");                 // once, kept for the life of the user
//   watch->Arm({"keepalived.stats", "keepalived.data"});  // forgets everything seen so far
//   ... ask the writer to write them ...
//   Status done = watch->Wait(500ms);                     // ok: both written and closed
//
// A file counts as written when, since Arm(), it was closed after writing under its name and
// has not been changed, removed or replaced since; a file renamed onto the name counts as
// written when it had been closed after writing before the rename, or arrives from another
// directory. So both ways of replacing a file are followed: write a temporary file, close it,
// rename it onto the name; and rename a fresh temporary file onto the name, then write and
// close it. The files may be written in any order.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace zorvane {

class FileWatch {
 public:
  // Watches `directory` (which must exist). Fails when inotify cannot be set up.
  static Result<std::unique_ptr<FileWatch>> Open(std::string directory);

  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;
  ~FileWatch();

  // Starts a new wait for the files `names` (plain names in the directory): discards every
  // event that happened before this call, so nothing of an earlier round counts. Call it
  // before the writer is asked to write. Sets the watch up again if the directory was removed
  // and made anew; fails when it cannot.
  Status Arm(std::vector<std::string> names);

  // Waits until every armed file has been written (see above), at most `timeout`. Fails with a
  // text naming the files still missing when the time runs out, and when the kernel dropped
  // events or the directory went away (arm again then).
  Status Wait(std::chrono::milliseconds timeout);

  const std::string& directory() const { return directory_; }

  // Not thread-safe: one Arm/Wait round at a time (callers serialise).

 private:
  enum class State : std::uint8_t { kChanging, kWritten };

  FileWatch(int fd, std::string directory);
  Status AddWatch();
  // Reads the events now queued; with `record` false they are only discarded. Fails on a
  // lost event or a lost watch.
  Status ReadEvents(bool record);
  void Record(std::uint32_t mask, std::uint32_t cookie, const std::string& name);
  bool AllWritten() const;

  int fd_;
  int wd_ = -1;
  std::string directory_;
  std::vector<std::string> names_;
  std::map<std::string, State> states_;        // files seen since Arm()
  std::map<std::uint32_t, State> moving_;      // rename cookie -> state of the source
};

}  // namespace zorvane
