// Small file-system helpers, and the one way zorvane reads a file: every file it reads
// (keepalived's dumps and pid file, the settings files, the HTTP server's and the Engine's TLS
// files and the kernel's files under /proc) is opened with CheckedFile, which never follows a
// link it is told not to, never blocks on opening, looks at the open file before reading a byte
// of it, and reads no more than a size cap.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace zorvane {

// True when examining the path succeeds (a file, a directory or anything else that is there).
bool FileExists(const std::string& path);

// The size caps, one per kind of file. keepalived's data dump of a thousand instances is about
// 1.5 MB; a pid file is a number and a line feed; a settings file is a few hundred bytes, and a
// TLS file (a certificate chain, a key, a bundle of CAs) a few hundred kilobytes at most; the
// kernel's files zorvane reads (/proc/PID/comm, /proc/sys/kernel/pid_max) hold one short line.
inline constexpr std::size_t kMaxDumpBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxPidFileBytes = std::size_t{4} << 10;
inline constexpr std::size_t kMaxSettingsBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxKernelFileBytes = std::size_t{4} << 10;

// What a file must be to be read. Whatever the rules, the file is opened without blocking
// (a FIFO never holds the opener up) and must be a regular file.
struct FileRules {
  // The most bytes the file may hold; reading past them fails.
  std::size_t max_bytes = kMaxDumpBytes;
  // Whether the last component of the path may be a symbolic link. The directories above it
  // are followed in every case.
  bool follow_link = false;
  // When set, the file must be owned by root or by this user, have exactly one name (a hard
  // link to another file is refused) and be writable by nobody else (no group or other write
  // bit).
  std::optional<uid_t> owner;
};

// Files that another process writes for zorvane in a directory others may write to too
// (keepalived's dumps in /tmp, its pid file): no link, owned by root (or by zorvane's own user,
// when it does not run as root), writable only by the owner.
FileRules DumpFileRules();
FileRules PidFileRules();
// Files an operator gives zorvane (the settings files, the Engine's TLS files): links allowed
// (a Kubernetes ConfigMap or Secret mounts them as links), any owner.
FileRules SettingsFileRules();
// The HTTP server's own certificate, key and client CAs: links allowed as for settings, but
// owned by root (or zorvane's own user) and writable by nobody else, since whoever can replace
// them can speak as the exporter or choose which clients it trusts. The Engine's TLS files
// only let zorvane reach the Engine, so they keep the settings' rules.
FileRules ServerTlsFileRules();
// The kernel's files under /proc: no link as the last component (none of those read is one),
// any owner (/proc/PID/comm belongs to the process's user), one short line.
FileRules KernelFileRules();

// "64 MiB", "4 KiB", "1000 bytes": a size cap as the errors and the documentation write it.
std::string SizeText(std::uint64_t bytes);

// A file opened and checked by the rules, read in pieces. The errors name the file and what is
// wrong with it, for example "/tmp/keepalived.data is a FIFO, not a regular file",
// "/tmp/keepalived.data is owned by uid 1000, not root", "/tmp/keepalived.data is a symbolic
// link", "/tmp/keepalived.data is larger than 64 MiB", "/tmp/keepalived.data is writable by
// group or others (mode 0666)"; a file that cannot be opened at all gives "open PATH: REASON".
class CheckedFile {
 public:
  static Result<CheckedFile> Open(const std::string& path, const FileRules& rules);

  CheckedFile(CheckedFile&& other) noexcept;
  CheckedFile& operator=(CheckedFile&& other) noexcept;
  CheckedFile(const CheckedFile&) = delete;
  CheckedFile& operator=(const CheckedFile&) = delete;
  ~CheckedFile();  // closes the file if Close() was not called

  // Reads at most `size` bytes into `buffer`: the number read, 0 at the end of the file. Fails
  // when reading fails ("read PATH: REASON") or the file grows past the cap while being read.
  Result<std::size_t> Read(char* buffer, std::size_t size);
  // Reads what is left of the file.
  Result<std::string> ReadRest();
  // Closes the file: "close PATH: REASON" when that fails.
  Status Close();

  const std::string& path() const { return path_; }
  // The file's size when it was opened.
  std::uint64_t size() const { return size_; }

 private:
  CheckedFile(int fd, std::string path, std::size_t max_bytes, std::uint64_t size)
      : fd_(fd), path_(std::move(path)), max_bytes_(max_bytes), size_(size) {}

  int fd_ = -1;
  std::string path_;
  std::size_t max_bytes_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t read_ = 0;  // bytes read so far
};

// Opens, checks and reads a whole file, and closes it.
Result<std::string> ReadCheckedFile(const std::string& path, const FileRules& rules);

}  // namespace zorvane
