#include "access/data_dump.h"

#include "dumps/text.h"
#include "logging/logger.h"

namespace zorvane::access {

Result<std::string> NonEmptyDataDump(Result<std::string> text, const std::string& path) {
  if (text.ok() && dumps::Trim(*text).empty()) {
    Error err = Errorf("{} is empty", path);
    logging::error("Keepalived's data dump is empty", {{"error", err}, {"fileName", path}});
    return err;
  }
  return text;
}

}  // namespace zorvane::access
