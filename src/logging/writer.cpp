/*
 * Writes log bytes in full to a descriptor, or hands them to several writers in turn while
 * reporting each one's failure once.
 */
#include "logging/writer.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zorvane::logging {

Result<std::size_t> WriteAll(int fd, std::string_view bytes, std::string_view name) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part: if 4 of 10 bytes go out, the next round sends the other 6 from
    // offset 4.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write {}: {}", name, std::system_category().message(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<std::size_t> FdWriter::Write(std::string_view bytes) { return WriteAll(fd_, bytes, name_); }

TeeWriter::TeeWriter(std::vector<Writer*> writers)
    : writers_(std::move(writers)), failing_(writers_.size(), false) {}

Result<std::size_t> TeeWriter::Write(std::string_view bytes) {
  std::string news;  // the failures not reported before, "; " between them
  for (std::size_t i = 0; i < writers_.size(); ++i) {
    auto n = writers_[i]->Write(bytes);
    if (n.ok()) {
      // A success rearms the report, so a later failure counts as news.
      failing_[i] = false;
      continue;
    }
    if (failing_[i]) continue;
    failing_[i] = true;
    if (!news.empty()) news += "; ";
    news += n.error().message();
  }
  // Failures already reported do not count here, so the call then succeeds with the full size.
  if (!news.empty()) return Error(std::move(news));
  return bytes.size();
}

}  // namespace zorvane::logging
