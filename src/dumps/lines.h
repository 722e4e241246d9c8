// Splits a dump into lines: at line feeds, with a carriage return before the line feed (or at
// the very end) dropped; the last line needs no line end. A line may hold at most
// kMaxLineLength bytes besides its line end: a longer line ends the input with an error, as
// does a read error; error() tells which. keepalived never writes such a line, so a dump that
// holds one is cut or forged, and what follows it is not read as if the dump ended there.
// Lines are views, valid until the next call of Next(). Files are read 4,096 bytes at a time
// and never held whole.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/files.h"

namespace zorvane::dumps {

inline constexpr std::size_t kMaxLineLength = 65535;

class LineReader {
 public:
  // Reads from text that the caller keeps alive while the reader is used.
  explicit LineReader(std::string_view text) : text_(text) {}
  // Reads from a checked file (its size cap applies), which the caller keeps open and closes.
  explicit LineReader(CheckedFile& file) : file_(&file) {}

  // The next line, or false at the end of the input.
  bool Next(std::string_view& line);

  // Whether a line handed out so far held anything but white space.
  bool saw_text() const { return saw_text_; }

  // Why reading stopped before the end of the input: a line longer than kMaxLineLength
  // ("line 7 is longer than 65535 bytes"), a read error, or a checked file that went past its
  // size cap. Nothing when the input ended normally.
  const std::optional<Error>& error() const { return error_; }
  // Whether error() tells of a line that is too long: an error of the content, which names no
  // file (the file's own errors, of reading and of its size, name it).
  bool line_too_long() const { return line_too_long_; }

 private:
  bool NextRaw(std::string_view& line);
  bool NextFromText(std::string_view& line);
  bool NextFromFile(std::string_view& line);
  bool Fill();

  std::string_view text_;
  CheckedFile* file_ = nullptr;
  std::optional<Error> error_;
  std::string buffer_;      // file mode: bytes read but not yet handed out start at start_
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;  // bytes after start_ already known to hold no line feed
  std::size_t lines_ = 0;    // lines handed out so far
  bool eof_ = false;
  bool done_ = false;
  bool saw_text_ = false;
  bool line_too_long_ = false;
};

}  // namespace zorvane::dumps
