// What an Engine sends back and what the environment names: the multiplexed stream must split
// into frames that put together give the same bytes, a --signum answer read from it is never
// negative and comes from standard output alone, and DOCKER_HOST values never crash the
// endpoint reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "access/container_collector.h"
#include "engine/engine_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto frames = zorvane::engine::DecodeFrames(bytes);
  if (frames.ok()) {
    std::string again;
    for (const auto& frame : *frames) {
      if (frame.stream < 0 || frame.stream > 2) std::abort();
      std::string header(8, '\0');
      header[0] = static_cast<char>(frame.stream);
      const auto n = static_cast<std::uint32_t>(frame.payload.size());
      for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<char>((n >> (8 * (3 - i))) & 0xff);
      again += header + frame.payload;
    }
    if (again != bytes) std::abort();
  }

  // A --signum answer is never negative, and holds exactly the digits that standard output
  // holds: none of a frame header's length byte, none of standard error.
  auto signum = zorvane::access::ReadSigNum(bytes);
  if (signum.ok() && *signum < 0) std::abort();
  if (signum.ok() && frames.ok()) {
    std::string digits;
    for (const auto& frame : *frames) {
      if (frame.stream != 1) continue;
      for (char c : frame.payload) {
        if (c >= '0' && c <= '9') digits += c;
      }
    }
    digits.erase(0, digits.find_first_not_of('0'));
    if (digits.empty()) digits = "0";
    if (std::to_string(*signum) != digits) std::abort();
  }

  auto endpoint = zorvane::engine::ParseDockerHost(bytes);
  if (endpoint.ok() && endpoint->kind == zorvane::engine::Endpoint::Kind::kTcp &&
      endpoint->host.empty()) {
    std::abort();
  }
  return 0;
}
