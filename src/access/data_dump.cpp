/*
 * Logs a failed open, read or close of a dump file where it happens. Open and read errors also go
 * back to the caller, who can pass them on without logging again; a close error stops here. A file
 * from OpenDumpFile has to go through CloseDumpFile on every path that follows.
 */
#include "access/data_dump.h"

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

void CloseDumpFile(CheckedFile& file) {
  // A failed close is not returned: by then the text has been read, so it does not spoil the
  // result.
  if (Status closed = file.Close(); !closed.ok()) {
    logging::error("Failed to close file", {{"error", closed.error()}});
  }
}

Error DumpReadFailed(const Error& error, const std::string& path, std::string_view open_message,
                     std::string_view path_field) {
  logging::error(open_message, {{"error", error}, {std::string(path_field), path}});
  return error;
}

Result<std::string> ReadDumpFile(const std::string& path, std::string_view open_message,
                                 std::string_view path_field) {
  Result<CheckedFile> file = OpenDumpFile(path, open_message, path_field);
  if (!file.ok()) return file.error();
  Result<std::string> text = file->ReadRest();
  // Closed before the read result is looked at, so that a failed read closes the file too.
  CloseDumpFile(*file);
  if (!text.ok()) return DumpReadFailed(text.error(), path, open_message, path_field);
  return text;
}

Error EmptyDataDump(const std::string& path) {
  Error err = Errorf("{} is empty", path);
  logging::error("Keepalived's data dump is empty", {{"error", err}, {"fileName", path}});
  return err;
}

}  // namespace zorvane::access
