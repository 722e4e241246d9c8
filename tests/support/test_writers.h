// Writers for tests: one that keeps what it gets (and counts its writes), one that always fails.
#pragma once

#include <mutex>
#include <string>

#include "logging/writer.h"

namespace zorvane::logging {

class StringWriter : public Writer {
 public:
  Result<std::size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_ += bytes;
    ++writes_;
    return bytes.size();
  }
  // The calls of Write so far.
  int writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }

 private:
  std::mutex mu_;
  std::string text_;
  int writes_ = 0;
};

class FailingWriter : public Writer {
 public:
  Result<std::size_t> Write(std::string_view) override { return Error("disk full"); }
};

}  // namespace zorvane::logging
