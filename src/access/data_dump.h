// What both access implementations check of keepalived's data dump before parsing it.
#pragma once

#include <string>

#include "platform/result.h"

namespace zorvane::access {

// keepalived's data dump always begins with its global definitions, so an empty one was not
// written through (its file system is full, for example); read as a dump it would claim that
// keepalived runs no instance and no script. Logs "Keepalived's data dump is empty" and fails
// for such a text; passes every other result through.
Result<std::string> NonEmptyDataDump(Result<std::string> text, const std::string& path);

}  // namespace zorvane::access
