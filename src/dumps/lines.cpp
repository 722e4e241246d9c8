#include "dumps/lines.h"

#include "dumps/text.h"

namespace zorvane::dumps {
namespace {
constexpr std::size_t kReadSize = 4096;
}  // namespace

bool LineReader::Next(std::string_view& line) {
  if (done_) return false;
  std::string_view raw;
  if (!NextRaw(raw)) {
    done_ = true;
    return false;
  }
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  if (raw.size() > kMaxLineLength) {
    done_ = true;
    line_too_long_ = true;
    error_ = Errorf("line {} is longer than {} bytes", lines_ + 1, kMaxLineLength);
    return false;
  }
  ++lines_;
  if (!saw_text_ && !Trim(raw).empty()) saw_text_ = true;
  line = raw;
  return true;
}

bool LineReader::NextRaw(std::string_view& line) {
  return file_ == nullptr ? NextFromText(line) : NextFromFile(line);
}

bool LineReader::NextFromText(std::string_view& line) {
  if (text_.empty()) return false;
  const std::size_t end = text_.find('\n');
  if (end == std::string_view::npos) {
    line = text_;
    text_ = {};
  } else {
    line = text_.substr(0, end);
    text_.remove_prefix(end + 1);
  }
  return true;
}

bool LineReader::NextFromFile(std::string_view& line) {
  for (;;) {
    const std::size_t end = buffer_.find('\n', start_ + scanned_);
    if (end != std::string::npos) {
      line = std::string_view(buffer_).substr(start_, end - start_);
      start_ = end + 1;
      scanned_ = 0;
      return true;
    }
    scanned_ = buffer_.size() - start_;
    // The longest line plus a carriage return before its line end: anything longer can only
    // be too long, and is handed out as far as it was read for Next() to refuse.
    if (scanned_ > kMaxLineLength + 1) {
      line = std::string_view(buffer_).substr(start_);
      return true;
    }
    if (eof_ || !Fill()) {
      // A line cut off by a failed read is not handed out.
      if (scanned_ == 0 || error_) return false;
      line = std::string_view(buffer_).substr(start_);
      start_ = buffer_.size();
      scanned_ = 0;
      return true;
    }
  }
}

bool LineReader::Fill() {
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  const std::size_t old_size = buffer_.size();
  buffer_.resize(old_size + kReadSize);
  std::size_t got = 0;
  Result<std::size_t> n = file_->Read(buffer_.data() + old_size, kReadSize);
  if (n.ok()) {
    got = *n;
  } else {
    error_ = n.error();
  }
  // A read error ends the input like the end of the file.
  if (got == 0) eof_ = true;
  buffer_.resize(old_size + got);
  return got > 0;
}

}  // namespace zorvane::dumps
