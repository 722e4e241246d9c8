/*
 * Reads a process id from a file under one of two number rules, and tells an absent file from one
 * that cannot be examined.
 */
#include "access/pid_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "dumps/text.h"
#include "platform/files.h"
#include "platform/process_signal.h"

namespace zorvane::access {

Result<std::int64_t> ReadKeepalivedPid(const std::string& path, PidNumber number) {
  Result<std::string> text = ReadCheckedFile(path, PidFileRules());
  if (!text.ok()) return text.error();
  switch (number) {
    case PidNumber::kInteger:
      return dumps::ParseInteger(dumps::Trim(*text));
    case PidNumber::kProcessId:
      return ParseProcessId(*text, SystemPidMax(), path);
  }
  return Error("unknown pid number rule");
}

bool PidFileMissing(const std::string& path) {
  struct stat st {};
  // Another lstat failure, such as EACCES on a parent directory, gives false.
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace zorvane::access
