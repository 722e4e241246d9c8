#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace zorvane {
namespace {

std::string KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a plain file";
}

// Why the open file `st` breaks the rules, or nothing.
std::optional<Error> Check(const std::string& path, const struct stat& st,
                           const FileRules& rules) {
  if (!S_ISREG(st.st_mode)) return Errorf("{} is {}, not a regular file", path, KindOf(st.st_mode));
  if (rules.owner) {
    if (st.st_uid != 0 && st.st_uid != *rules.owner) {
      return *rules.owner == 0
                 ? Errorf("{} is owned by uid {}, not root", path, st.st_uid)
                 : Errorf("{} is owned by uid {}, not root or uid {}", path, st.st_uid, *rules.owner);
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return Errorf("{} is writable by group or others (mode {:04o})", path, st.st_mode & 07777);
    }
    if (st.st_nlink != 1) {
      return Errorf("{} has {} hard links, not 1", path, static_cast<std::uint64_t>(st.st_nlink));
    }
  }
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > rules.max_bytes) {
    return Errorf("{} is larger than {}", path, SizeText(rules.max_bytes));
  }
  return std::nullopt;
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

FileRules DumpFileRules() {
  return FileRules{.max_bytes = kMaxDumpBytes, .follow_link = false, .owner = ::geteuid()};
}

FileRules PidFileRules() {
  return FileRules{.max_bytes = kMaxPidFileBytes, .follow_link = false, .owner = ::geteuid()};
}

FileRules SettingsFileRules() {
  return FileRules{.max_bytes = kMaxSettingsBytes, .follow_link = true, .owner = std::nullopt};
}

FileRules ServerTlsFileRules() {
  return FileRules{.max_bytes = kMaxSettingsBytes, .follow_link = true, .owner = ::geteuid()};
}

FileRules KernelFileRules() {
  return FileRules{.max_bytes = kMaxKernelFileBytes, .follow_link = false, .owner = std::nullopt};
}

std::string SizeText(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024;
  if (bytes >= kKiB * kKiB && bytes % (kKiB * kKiB) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

Result<CheckedFile> CheckedFile::Open(const std::string& path, const FileRules& rules) {
  // O_NONBLOCK: opening a FIFO waits for no writer, and opening a device for no carrier. The
  // flag is dropped again before a regular file is read.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (!rules.follow_link) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    const int err = errno;
    // ELOOP is also what too many links among the directories give: name the link only when
    // the last component is one.
    struct stat st {};
    if (err == ELOOP && !rules.follow_link && ::lstat(path.c_str(), &st) == 0 &&
        S_ISLNK(st.st_mode)) {
      return Errorf("{} is a symbolic link", path);
    }
    return Errorf("open {}: {}", path, std::strerror(err));
  }
  struct stat st {};
  std::optional<Error> wrong;
  if (::fstat(fd, &st) != 0) {
    wrong = Errorf("stat {}: {}", path, std::strerror(errno));
  } else {
    wrong = Check(path, st, rules);
  }
  if (!wrong && ::fcntl(fd, F_SETFL, O_RDONLY) != 0) {
    wrong = Errorf("fcntl {}: {}", path, std::strerror(errno));
  }
  if (wrong) {
    ::close(fd);
    return *wrong;
  }
  return CheckedFile(fd, path, rules.max_bytes, static_cast<std::uint64_t>(st.st_size));
}

CheckedFile::CheckedFile(CheckedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      max_bytes_(other.max_bytes_),
      size_(other.size_),
      read_(other.read_) {}

CheckedFile& CheckedFile::operator=(CheckedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    max_bytes_ = other.max_bytes_;
    size_ = other.size_;
    read_ = other.read_;
  }
  return *this;
}

CheckedFile::~CheckedFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> CheckedFile::Read(char* buffer, std::size_t size) {
  if (fd_ < 0) return Errorf("read {}: the file is closed", path_);
  // One byte past the cap is asked for, so that a file that grew past it is told from one that
  // ends right at it.
  const std::uint64_t room = max_bytes_ - std::min<std::uint64_t>(read_, max_bytes_) + 1;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
  ssize_t n;
  do {
    n = ::read(fd_, buffer, want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Errorf("read {}: {}", path_, std::strerror(errno));
  read_ += static_cast<std::uint64_t>(n);
  if (read_ > max_bytes_) return Errorf("{} is larger than {}", path_, SizeText(max_bytes_));
  return static_cast<std::size_t>(n);
}

Result<std::string> CheckedFile::ReadRest() {
  // Read straight into one buffer of the file's size: growing a string piece by piece would
  // copy a large dump several times over. At least a page is asked for at once: files of the
  // kernel's (/proc) tell a size of 0, and some of them hand out nothing past a first read.
  constexpr std::uint64_t kPage = 4096;
  std::string text;
  text.resize(static_cast<std::size_t>(
      std::min<std::uint64_t>(std::max(size_, kPage), max_bytes_) + 1));
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) text.resize(std::min(text.size() * 2, max_bytes_ + 1));
    Result<std::size_t> n = Read(text.data() + used, text.size() - used);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    used += *n;
  }
  text.resize(used);
  return text;
}

Status CheckedFile::Close() {
  if (fd_ < 0) return Ok();
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return Errorf("close {}: {}", path_, std::strerror(errno));
  return Ok();
}

Result<std::string> ReadCheckedFile(const std::string& path, const FileRules& rules) {
  Result<CheckedFile> file = CheckedFile::Open(path, rules);
  if (!file.ok()) return file.error();
  Result<std::string> text = file->ReadRest();
  if (!text.ok()) return text.error();
  if (Status closed = file->Close(); !closed.ok()) return closed.error();
  return text;
}

}  // namespace zorvane
