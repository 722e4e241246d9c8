#include "logging/file_rotator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/files.h"

namespace zorvane::logging {
namespace {

Error OsError(std::string_view op, std::string_view path, int err) {
  return Errorf("{} {}: {}", op, path, std::system_category().message(err));
}

Error OsError(std::string_view op, std::string_view from, std::string_view to, int err) {
  return Errorf("{} {} {}: {}", op, from, to, std::system_category().message(err));
}

std::chrono::system_clock::time_point ModTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// mkdir -p with mode 0755; failures are left for the first open to report.
void MakeDirectories(const std::string& dir) {
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 || errno != ENOENT) return;
  const auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) MakeDirectories(dir.substr(0, slash));
  ::mkdir(dir.c_str(), 0755);
}

}  // namespace

FileRotator::FileRotator(std::string path, std::int64_t max_size, Duration max_age, Clock clock)
    : base_path_(std::move(path)), max_size_(max_size), max_age_(max_age), clock_(std::move(clock)) {
  const auto slash = base_path_.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string dir = base_path_.substr(0, slash);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) MakeDirectories(dir);
  }
}

FileRotator::~FileRotator() { (void)Close(); }

std::string FileRotator::LogPath(int i) const { return base_path_ + "." + std::to_string(i); }

Status FileRotator::Close() {
  if (current_ < 0) return Ok();
  const int fd = current_;
  current_ = -1;
  if (::close(fd) != 0) return OsError("close", base_path_, errno);
  return Ok();
}

Result<std::size_t> FileRotator::Write(std::string_view bytes) {
  if (Status s = SetupCurrent(); !s.ok()) return s.error();
  if (ShouldRotate()) {
    if (Status s = Rotate(); !s.ok()) {
      // Whatever step failed, the next write starts over from the file at the base path.
      if (current_ >= 0) {
        ::close(current_);
        current_ = -1;
      }
      rotation_failed_ = true;
      return s.error();
    }
  }
  auto n = WriteAll(current_, bytes, base_path_);
  if (!n.ok()) return n;
  size_ += static_cast<std::int64_t>(*n);
  return n;
}

Status FileRotator::OpenCurrent() {
  // Appended to, never truncated, and never through a symbolic link in the last component: a
  // link or a FIFO planted at the name must not take root's writes elsewhere, nor block them.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  bool created = true;
  int fd = ::open(base_path_.c_str(), kFlags | O_CREAT | O_EXCL, 0640);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(base_path_.c_str(), kFlags);
  }
  if (fd < 0 && errno == ELOOP) {
    return Errorf("open {}: is a symbolic link, which is not followed", base_path_);
  }
  if (fd < 0) return OsError("open", base_path_, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return OsError("stat", base_path_, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Errorf("open {}: not a regular file", base_path_);
  }
  // A hard link planted at the name, or a file of another user, would take our lines into a
  // file that is not the log.
  if (st.st_nlink != 1) {
    ::close(fd);
    return Errorf("open {}: has {} hard links, not 1", base_path_, st.st_nlink);
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return Errorf("open {}: is owned by uid {}, not {}", base_path_, st.st_uid, ::geteuid());
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  current_ = fd;
  if (created) {
    size_ = 0;
    start_time_ = clock_();
  } else {
    size_ = static_cast<std::int64_t>(st.st_size);
    start_time_ = ModTime(st);
  }
  return Ok();
}

Status FileRotator::SetupCurrent() {
  if (current_ >= 0) return Ok();
  if (Status s = OpenCurrent(); !s.ok()) return s;
  if (rotation_failed_) {
    // A new window after a failed rotation: rotation is tried again once the limits are
    // reached anew, and until then the lines go to this file instead of being lost.
    rotation_failed_ = false;
    size_ = 0;
    start_time_ = clock_();
  }
  return Ok();
}

bool FileRotator::ShouldRotate() const {
  if (size_ > max_size_) return true;
  return clock_() - start_time_ > max_age_;
}

Status FileRotator::Rotate() {
  if (Status s = Close(); !s.ok()) return s;
  for (int i = kKeepFiles - 1; i >= 1; --i) {
    const std::string path = LogPath(i);
    if (!FileExists(path)) continue;
    if (i == kKeepFiles - 1) {
      if (::remove(path.c_str()) != 0) return OsError("remove", path, errno);
    } else {
      const std::string next = LogPath(i + 1);
      if (::rename(path.c_str(), next.c_str()) != 0) {
        return OsError("rename", path, next, errno);
      }
    }
  }
  const std::string first = LogPath(1);
  if (::rename(base_path_.c_str(), first.c_str()) != 0) {
    return OsError("rename", base_path_, first, errno);
  }
  return OpenCurrent();
}

}  // namespace zorvane::logging
