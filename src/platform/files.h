// Small file-system helpers.
#pragma once

#include <string>

namespace zorvane {

// True when examining the path succeeds (a file, a directory or anything else that is there).
bool FileExists(const std::string& path);

}  // namespace zorvane
