// What both access implementations check of keepalived's data dump before parsing it.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace zorvane::access {

// Reads a whole dump file, opened per read and closed at once. An open failure is logged with
// `open_message` and the path in the field `path_field`, and returned; a failed close is
// logged as "Failed to close file". A read error ends the text where it happened.
Result<std::string> ReadDumpFile(const std::string& path, std::string_view open_message,
                                 std::string_view path_field);

// keepalived's data dump always begins with its global definitions, so an empty one was not
// written through (its file system is full, for example); read as a dump it would claim that
// keepalived runs no instance and no script. Logs "Keepalived's data dump is empty" and fails
// for such a text; passes every other result through.
Result<std::string> NonEmptyDataDump(Result<std::string> text, const std::string& path);

}  // namespace zorvane::access
