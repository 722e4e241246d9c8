/*
 * Turns keepalived's dump files into text or parsed instances, and each failure into an error that
 * is logged and, except for a failed close, returned. Whole-file reads go open, read, close, and
 * only then report; the streaming templates in the header use the same helpers. The caller's
 * message and path field travel through each step, so a failed open and a failed read look alike
 * in the log.
 */
#include "access/data_dump.h"

#include "dumps/json.h"
#include "logging/logger.h"

namespace zorvane::access {

Result<CheckedFile> OpenDumpFile(const std::string& path, std::string_view open_message,
                                 std::string_view path_field) {
  Result<CheckedFile> file = CheckedFile::Open(path, DumpFileRules());
  if (!file.ok()) {
    logging::error(open_message, {{"error", file.error()}, {std::string(path_field), path}});
  }
  return file;
}

// A failed close is not returned, so the caller keeps whatever it has read.
void CloseDumpFile(CheckedFile& file) {
  if (Status closed = file.Close(); !closed.ok()) {
    logging::error("Failed to close file", {{"error", closed.error()}});
  }
}

Error DumpReadFailed(const Error& error, const std::string& path, std::string_view open_message,
                     std::string_view path_field) {
  logging::error(open_message, {{"error", error}, {std::string(path_field), path}});
  return error;
}

Error DumpLinesError(const dumps::LineReader& lines, const std::string& path) {
  // Both branches dereference the reader's error, so call this only once there is one, as
  // ParseDumpFile does.
  return lines.line_too_long() ? lines.error()->Wrap(path) : *lines.error();
}

Result<std::string> ReadDumpFile(const std::string& path, std::string_view open_message,
                                 std::string_view path_field) {
  Result<CheckedFile> file = OpenDumpFile(path, open_message, path_field);
  if (!file.ok()) return file.error();
  Result<std::string> text = file->ReadRest();
  // Closing comes before the result is checked, so a failed read closes the file too.
  CloseDumpFile(*file);
  if (!text.ok()) return DumpReadFailed(text.error(), path, open_message, path_field);
  return text;
}

Result<std::vector<dumps::VRRP>> ParseJSONDumpFile(const std::string& path,
                                                  std::string_view open_message,
                                                  std::string_view path_field) {
  Result<std::string> text = ReadDumpFile(path, open_message, path_field);
  // Already logged by ReadDumpFile; only a parse failure is logged here.
  if (!text.ok()) return text.error();
  Result<std::vector<dumps::VRRP>> vrrps = dumps::JSONParser().Parse(*text);
  if (!vrrps.ok()) {
    logging::error("Keepalived's JSON dump is not valid",
                   {{"error", vrrps.error()}, {std::string(path_field), path}});
  }
  return vrrps;
}

Error EmptyDataDump(const std::string& path) {
  Error err = Errorf("{} is empty", path);
  logging::error("Keepalived's data dump is empty", {{"error", err}, {"fileName", path}});
  return err;
}

}  // namespace zorvane::access
