// How both access implementations open and read keepalived's dump files.
#pragma once

#include <string>
#include <string_view>

#include "dumps/lines.h"
#include "platform/result.h"

namespace zorvane::access {

// Opens a dump file for reading. A failure is logged with `open_message` and the path in the
// field `path_field`, and returned.
Result<int> OpenDumpFile(const std::string& path, std::string_view open_message,
                         std::string_view path_field);

// Closes what OpenDumpFile opened; a failure is logged as "Failed to close file".
void CloseDumpFile(int fd, const std::string& path);

// Logs "Keepalived's data dump is empty" for `path` and returns the error.
Error EmptyDataDump(const std::string& path);

// Reads a whole dump file (the JSON dump, which is parsed as one document), opened and closed
// as above. A read error ends the text where it happened.
Result<std::string> ReadDumpFile(const std::string& path, std::string_view open_message,
                                 std::string_view path_field);

// Hands the lines of a dump file to `parse` (a function of dumps::LineReader& that returns a
// Result), reading 4,096 bytes at a time so that the dump is never held whole, and closes the
// file after. Open and close as above; a read error ends the lines where it happened.
template <typename Parse>
auto ParseDumpFile(const std::string& path, std::string_view open_message,
                   std::string_view path_field, Parse parse)
    -> decltype(parse(std::declval<dumps::LineReader&>())) {
  Result<int> fd = OpenDumpFile(path, open_message, path_field);
  if (!fd.ok()) return fd.error();
  dumps::LineReader lines(*fd);
  auto parsed = parse(lines);
  CloseDumpFile(*fd, path);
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
