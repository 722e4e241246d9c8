#include "access/data_dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logging/logger.h"

namespace zorvane::access {

Result<int> OpenDumpFile(const std::string& path, std::string_view open_message,
                         std::string_view path_field) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error err = Errorf("open {}: {}", path, std::strerror(errno));
    logging::error(open_message, {{"error", err}, {std::string(path_field), path}});
    return err;
  }
  return fd;
}

void CloseDumpFile(int fd, const std::string& path) {
  if (::close(fd) != 0) {
    logging::error("Failed to close file",
                   {{"error", Errorf("close {}: {}", path, std::strerror(errno))}});
  }
}

Result<std::string> ReadDumpFile(const std::string& path, std::string_view open_message,
                                 std::string_view path_field) {
  Result<int> opened = OpenDumpFile(path, open_message, path_field);
  if (!opened.ok()) return opened.error();
  const int fd = *opened;
  // A read error ends the text where it happened, as a stream would; the parser judges what
  // it got. The text is read straight into one buffer of the file's size: a dump of a
  // thousand instances is over a megabyte, and growing a string chunk by chunk would copy it
  // several times and fault in fresh pages on every scrape.
  std::string text;
  struct stat st {};
  std::size_t capacity = 65536;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) capacity = static_cast<std::size_t>(st.st_size) + 1;
  std::size_t size = 0;
  text.resize(capacity);
  while (true) {
    if (size == text.size()) text.resize(text.size() * 2);  // the file grew while being read
    const ssize_t n = ::read(fd, text.data() + size, text.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  text.resize(size);
  CloseDumpFile(fd, path);
  return text;
}

Error EmptyDataDump(const std::string& path) {
  Error err = Errorf("{} is empty", path);
  logging::error("Keepalived's data dump is empty", {{"error", err}, {"fileName", path}});
  return err;
}

}  // namespace zorvane::access
