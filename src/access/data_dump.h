// How both access implementations open and read keepalived's dump files: each through
// CheckedFile with the dump rules (platform/files.h), so that a file planted in the dump
// directory by another user (a FIFO, a link, a file of its own, a directory, an endless
// stream) fails the read with an error that names it, instead of blocking or being believed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dumps/lines.h"
#include "dumps/vrrp.h"
#include "platform/files.h"

namespace zorvane::access {

// Opens and checks a dump file for reading. A failure is logged with `open_message` and the
// path in the field `path_field`, the reason in "error", and returned.
Result<CheckedFile> OpenDumpFile(const std::string& path, std::string_view open_message,
                                 std::string_view path_field);

// Closes what OpenDumpFile opened; a failure is logged as "Failed to close file".
void CloseDumpFile(CheckedFile& file);

// Logs "Keepalived's data dump is empty" for `path` and returns the error.
Error EmptyDataDump(const std::string& path);

// Logs a dump file that failed while being read (a read error, a file that grew past the size
// cap, or a line that is too long) with the message and field of its opening, and returns the
// error.
Error DumpReadFailed(const Error& error, const std::string& path, std::string_view open_message,
                     std::string_view path_field);

// Why reading `lines` of the dump file at `path` stopped early, as an error that names the file:
// the reader's own error of a line that is too long names none ("/tmp/keepalived.data: line 7
// is longer than 65535 bytes"), the file's errors name it already.
Error DumpLinesError(const dumps::LineReader& lines, const std::string& path);

// Reads a whole dump file (the JSON dump, which is parsed as one document), opened and closed
// as above; a read error fails the read.
Result<std::string> ReadDumpFile(const std::string& path, std::string_view open_message,
                                 std::string_view path_field);

// Reads and parses keepalived's JSON dump, opened and closed as above. A dump that does not
// parse (broken, or forged: a state outside 0 to 3, a negative counter) is logged as
// "Keepalived's JSON dump is not valid", with the path in `path_field`, and fails the read.
Result<std::vector<dumps::VRRP>> ParseJSONDumpFile(const std::string& path,
                                                  std::string_view open_message,
                                                  std::string_view path_field);

// Hands the lines of a dump file to `parse` (a function of dumps::LineReader& that returns a
// Result), reading 4,096 bytes at a time so that the dump is never held whole, and closes the
// file after. Open and close as above; a read error, a dump past the size cap or a line that
// is too long fails the read whatever `parse` made of the lines before it, with an error that
// names the file.
template <typename Parse>
auto ParseDumpFile(const std::string& path, std::string_view open_message,
                   std::string_view path_field, Parse parse)
    -> decltype(parse(std::declval<dumps::LineReader&>())) {
  Result<CheckedFile> file = OpenDumpFile(path, open_message, path_field);
  if (!file.ok()) return file.error();
  dumps::LineReader lines(*file);
  auto parsed = parse(lines);
  CloseDumpFile(*file);
  if (lines.error()) {
    return DumpReadFailed(DumpLinesError(lines, path), path, open_message, path_field);
  }
  return parsed;
}

// keepalived's data dump always begins with its global definitions, so a dump without a line
// of text was not written through (its file system is full, for example); read as a dump it
// would claim that keepalived runs no instance and no script. ParseDumpFile for the data dump:
// such a dump logs "Keepalived's data dump is empty" and fails whatever `parse` made of it.
template <typename Parse>
auto ParseDataDumpFile(const std::string& path, std::string_view open_message,
                       std::string_view path_field, Parse parse)
    -> decltype(parse(std::declval<dumps::LineReader&>())) {
  bool saw_text = false;
  auto parsed = ParseDumpFile(path, open_message, path_field, [&](dumps::LineReader& lines) {
    auto result = parse(lines);
    saw_text = lines.saw_text();
    return result;
  });
  if (parsed.ok() && !saw_text) return EmptyDataDump(path);
  return parsed;
}

}  // namespace zorvane::access
