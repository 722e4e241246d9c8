#include "platform/files.h"

#include <sys/stat.h>

namespace zorvane {

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace zorvane
