#include <cstdio>
#include <string>
#include <vector>

#include "process/exporter.h"

#ifndef ZORVANE_VERSION
#define ZORVANE_VERSION "1.0.0"
#endif

int main(int argc, char** argv) {
  zorvane::Status status =
      zorvane::process::Run("zorvane", ZORVANE_VERSION, std::vector<std::string>(argv, argv + argc));
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", status.error().message().c_str());
    return 1;
  }
  return 0;
}
