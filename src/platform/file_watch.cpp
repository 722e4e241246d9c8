/*
 * Waits until a set of named files in one directory has been written, by following inotify events.
 * Open sets up the descriptor and the watch, Arm starts a round with the names to wait for, and
 * Wait reads events until each name counts as written or time runs out. Arm has to come before
 * whatever causes the writing, since it throws away the events already queued. ReadEvents empties
 * the queue and hands file events to Record, which keeps the state per name that AllWritten
 * checks.
 */
#include "platform/file_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace zorvane {
namespace {

// IN_ONLYDIR makes adding the watch fail if the path is not a directory.
constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;

Error SystemError(std::string_view what) {
  return Errorf("{}: {}", what, std::strerror(errno));
}

}  // namespace

Result<std::unique_ptr<FileWatch>> FileWatch::Open(std::string directory) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return SystemError("cannot set up inotify");
  // The object owns the descriptor from here, so a failing AddWatch closes it through the
  // destructor.
  std::unique_ptr<FileWatch> watch(new FileWatch(fd, std::move(directory)));
  if (Status added = watch->AddWatch(); !added.ok()) return added.error();
  return watch;
}

FileWatch::FileWatch(int fd, std::string directory) : fd_(fd), directory_(std::move(directory)) {}

FileWatch::~FileWatch() { ::close(fd_); }

Status FileWatch::AddWatch() {
  const int wd = ::inotify_add_watch(fd_, directory_.c_str(), kMask);
  if (wd < 0) return SystemError(fmt::format("cannot watch {}", directory_));
  wd_ = wd;
  return Ok();
}

Status FileWatch::Arm(std::vector<std::string> names) {
  // Whatever is queued now happened before this round began.
  (void)ReadEvents(false);
  names_ = std::move(names);
  states_.clear();
  moving_.clear();
  // The watch may have ended in an earlier round or in the read above; adding it again lets a
  // directory that was recreated be followed.
  if (wd_ < 0) return AddWatch();
  return Ok();
}

Status FileWatch::Wait(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  while (true) {
    // Events are read before the time is checked, so files finished just before the deadline still
    // count, even with a timeout of zero.
    if (Status read = ReadEvents(true); !read.ok()) return read;
    if (AllWritten()) return Ok();
    // Rounded up, so 0.4 ms left becomes a poll of 1 ms rather than an early timeout.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return SystemError("cannot wait for inotify events");
  }
  std::vector<std::string> missing;
  for (const std::string& name : names_) {
    auto it = states_.find(name);
    if (it == states_.end() || it->second != State::kWritten) missing.push_back(name);
  }
  return Errorf("timed out after {}ms waiting for {} to be written in {}", timeout.count(),
                fmt::join(missing, ", "), directory_);
}

// Reads until the queue is empty, even after a problem was found, and then returns the last
// problem. With `record` false, file events are dropped, but the end of the watch is still
// noticed.
Status FileWatch::ReadEvents(bool record) {
  alignas(inotify_event) std::array<char, 16384> buffer;
  Status status = Ok();
  while (true) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return status;
      return SystemError("cannot read inotify events");
    }
    for (ssize_t at = 0; at < n;) {
      inotify_event event;
      std::memcpy(&event, buffer.data() + at, sizeof event);
      std::string name;
      if (event.len > 0) name = buffer.data() + at + sizeof event;  // NUL-padded
      at += static_cast<ssize_t>(sizeof event + event.len);

      // With events lost, the recorded states may be out of date, so the wait has to fail.
      if (event.mask & IN_Q_OVERFLOW) {
        status = Errorf("inotify events of {} were lost", directory_);
      } else if ((event.mask & IN_MOVE_SELF) && event.wd == wd_) {
        ::inotify_rm_watch(fd_, wd_);
        // Removing the watch queues an IN_IGNORED for the old number. It no longer equals wd_, so
        // the branch below passes over it.
        wd_ = -1;
        status = Errorf("the watch of {} ended (directory removed or moved)", directory_);
      } else if (event.mask & IN_IGNORED) {
        if (event.wd == wd_) {
          wd_ = -1;
          status = Errorf("the watch of {} ended (directory removed or moved)", directory_);
        }
      } else if (record && event.wd == wd_ && !name.empty()) {
        Record(event.mask, event.cookie, name);
      }
    }
  }
}

void FileWatch::Record(std::uint32_t mask, std::uint32_t cookie, const std::string& name) {
  // The state is parked under the cookie that both halves of a rename share. If x.tmp was written
  // and closed and is then renamed to x, x counts as written at once; if it was still changing, x
  // waits for its own close.
  if (mask & IN_MOVED_FROM) {
    auto it = states_.find(name);
    moving_[cookie] = it == states_.end() ? State::kWritten : it->second;
    states_.erase(name);
  } else if (mask & IN_MOVED_TO) {
    // A file renamed within the directory keeps what it was; one that comes from elsewhere
    // was written there.
    auto it = moving_.find(cookie);
    states_[name] = it == moving_.end() ? State::kWritten : it->second;
    if (it != moving_.end()) moving_.erase(it);
  } else if (mask & IN_CLOSE_WRITE) {
    states_[name] = State::kWritten;
  } else if (mask & (IN_CREATE | IN_MODIFY)) {
    // A file written again after a close goes back to changing until the next close.
    states_[name] = State::kChanging;
  } else if (mask & IN_DELETE) {
    states_.erase(name);
  }
}

// With no names this is true, so Wait returns at once.
bool FileWatch::AllWritten() const {
  return std::all_of(names_.begin(), names_.end(), [this](const std::string& name) {
    auto it = states_.find(name);
    return it != states_.end() && it->second == State::kWritten;
  });
}

}  // namespace zorvane
