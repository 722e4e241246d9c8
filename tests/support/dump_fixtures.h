// Reading the real keepalived dumps kept under tests/fixtures, for the tests of the dump
// parsers.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "dumps/vrrp.h"
#include "platform/files.h"

namespace zorvane::dumps::testing {

inline std::string FixturePath(const std::string& name) {
  return std::string(ZORVANE_FIXTURES_DIR) + "/keepalived-2.2.7/" + name;
}

inline std::string ReadFixture(const std::string& name) {
  std::ifstream in(FixturePath(name), std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + FixturePath(name));
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// A fixture opened for reading as a dump is (with the dump's size cap and no link; any owner,
// as a checkout belongs to whoever made it), closed when this goes.
class FixtureFile {
 public:
  explicit FixtureFile(const std::string& name) : file_(Open(FixturePath(name))) {}
  CheckedFile& file() { return file_; }

 private:
  static CheckedFile Open(const std::string& path) {
    const FileRules rules{.max_bytes = kMaxDumpBytes, .follow_link = false, .owner = std::nullopt};
    Result<CheckedFile> file = CheckedFile::Open(path, rules);
    if (!file.ok()) throw std::runtime_error("missing fixture " + file.error().message());
    return std::move(*file);
  }

  CheckedFile file_;
};

}  // namespace zorvane::dumps::testing

namespace zorvane::dumps {

// Readable records in test failures.
inline void PrintTo(const VRRPData& d, std::ostream* os) {
  const auto optional = [](const auto& value) {
    return value ? fmt::format("{}", *value) : std::string("none");
  };
  *os << fmt::format("{{IName={:?} State={} WantState={} Intf={:?} GArpDelay={} VRID={} VIPs={} "
                     "ExcludedVIPs={} BasePriority={} EffectivePriority={} LastTransition={}}}",
                     d.IName, optional(d.State), optional(d.WantState), d.Intf, d.GArpDelay,
                     optional(d.VRID),
                     d.VIPs, d.ExcludedVIPs, optional(d.BasePriority),
                     optional(d.EffectivePriority), optional(d.LastTransition));
}
inline void PrintTo(const VRRPStats& s, std::ostream* os) {
  *os << fmt::format("{{{} {} {} {} {} {} {} {} {} {} {} {} {} {}}}", s.AdvertRcvd, s.AdvertSent,
                     s.BecomeMaster, s.ReleaseMaster, s.PacketLenErr, s.AdvertIntervalErr,
                     s.IPTTLErr, s.InvalidTypeRcvd, s.AddrListErr, s.InvalidAuthType,
                     s.AuthTypeMismatch, s.AuthFailure, s.PRIZeroRcvd, s.PRIZeroSent);
}
inline void PrintTo(const VRRP& v, std::ostream* os) {
  PrintTo(v.Data, os);
  PrintTo(v.Stats, os);
}
inline void PrintTo(const VRRPScript& s, std::ostream* os) {
  *os << fmt::format("{{Name={:?} Status={:?} State={:?}}}", s.Name, s.Status, s.State);
}

}  // namespace zorvane::dumps
