// Reading the real keepalived dumps kept under tests/fixtures, for the tests of this folder.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <fmt/ranges.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "dumps/vrrp.h"

namespace zorvane::dumps::testing {

// Joins by plain concatenation: "two-instances.json" gives ZORVANE_FIXTURES_DIR followed by
// "/keepalived-2.2.7/two-instances.json". The macro must expand to something a std::string can be
// built from.
inline std::string FixturePath(const std::string& name) {
  return std::string(ZORVANE_FIXTURES_DIR) + "/keepalived-2.2.7/" + name;
}

// Binary mode returns the bytes as they lie on disk, with no line-end translation.
inline std::string ReadFixture(const std::string& name) {
  std::ifstream in(FixturePath(name), std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + FixturePath(name));
  std::ostringstream content;
  // An empty fixture sets failbit on content, as nothing is inserted, yet str() still returns an
  // empty string.
  content << in.rdbuf();
  return content.str();
}

// A fixture opened for reading, closed when this goes.
class FixtureFile {
 public:
  explicit FixtureFile(const std::string& name)
      : fd_(::open(FixturePath(name).c_str(), O_RDONLY | O_CLOEXEC)) {
    // A throw from the constructor means the destructor does not run, so close is not called on a
    // negative descriptor.
    if (fd_ < 0) throw std::runtime_error("missing fixture " + FixturePath(name));
  }
  ~FixtureFile() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  FixtureFile(const FixtureFile&) = delete;
  FixtureFile& operator=(const FixtureFile&) = delete;
  // Ownership stays here: callers must not close the descriptor or use it after this object is
  // gone.
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace zorvane::dumps::testing

namespace zorvane::dumps {

// Readable records in test failures.
inline void PrintTo(const VRRPData& d, std::ostream* os) {
  *os << fmt::format("{{IName={:?} State={} WantState={} Intf={:?} GArpDelay={} VRID={} VIPs={} "
                     "ExcludedVIPs={}}}",
                     d.IName, d.State, d.WantState, d.Intf, d.GArpDelay, d.VRID, d.VIPs,
                     d.ExcludedVIPs);
}
// GoogleTest finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of the record types. The counters print without labels and are told apart by position.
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
