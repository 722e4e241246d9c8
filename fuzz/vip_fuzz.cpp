// ParseVIP on arbitrary bytes: a split description yields a non-empty address and an interface
// name (empty for an address on no interface), each taken from the description's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dumps/vrrp.h"
#include "logging/logger.h"

// Raises the log level to panic once at start-up, then checks each description that ParseVIP
// splits; one it does not split passes.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zorvane::logging::Default().SetLevel(zorvane::logging::Level::kPanic);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view vip(reinterpret_cast<const char*>(data), size);
  auto parts = zorvane::dumps::ParseVIP(vip);
  if (parts && (parts->Address.empty() || vip.find(parts->Address) == std::string_view::npos ||
                vip.find(parts->Intf) == std::string_view::npos)) {
    std::abort();
  }
  return 0;
}
