#include "access/vrrp_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zorvane::access {
namespace {

// Signal sets as keepalived 2.1.5, 2.2.7 and 2.3.3 leave them (/proc/PID/status): the main and
// the VRRP process block SIGUSR1, SIGUSR2 and signal 36 for their signalfd; the BFD (and the
// checkers) process ignores the last two.
constexpr std::uint64_t kKeepalivedBlocked = 0x4000000800014a03;
constexpr std::uint64_t kKeepalivedIgnored = 0xbffffff67ffab034;
constexpr std::uint64_t kBfdBlocked = 0x4000000000014203;
constexpr std::uint64_t kBfdIgnored = 0xbffffffe7ffab834;

ProcessStatus Process(std::int64_t pid, std::int64_t parent, std::uint64_t blocked,
                      std::uint64_t ignored, char state = 'S', std::int64_t uid = 0) {
  ProcessStatus status;
  status.name = "keepalived";
  status.state = state;
  status.pid = pid;
  status.parent = parent;
  status.uid = uid;
  status.blocked = blocked;
  status.ignored = ignored;
  return status;
}

TEST(DecideVRRPProcess, OnlyAChildThatTakesTheVrrpSignalIsAVrrpProcess) {
  const ProcessStatus main = Process(28, 1, kKeepalivedBlocked, kKeepalivedIgnored);
  const ProcessStatus vrrp = Process(30, 28, kKeepalivedBlocked, kKeepalivedIgnored);
  const ProcessStatus bfd = Process(31, 28, kBfdBlocked, kBfdIgnored);
  // A script keepalived started: the signals' default handling.
  const ProcessStatus script = Process(32, 28, 0, 0);
  const struct {
    std::string name;
    ProcessStatus main;
    std::vector<ProcessStatus> children;
    VRRPProcess want;
  } cases[] = {
      {"the main process alone", main, {}, VRRPProcess::kNone},
      {"a VRRP child", main, {vrrp}, VRRPProcess::kRuns},
      {"VRRP and BFD", main, {bfd, vrrp}, VRRPProcess::kRuns},
      {"BFD alone (a checkers process alike)", main, {bfd}, VRRPProcess::kNone},
      {"a script alone", main, {script}, VRRPProcess::kNone},
      // The list is out of date: keepalived ended and its child went to another parent, or
      // the child ended and its id went to a process elsewhere.
      {"a VRRP child of another parent",
       main,
       {Process(30, 1, kKeepalivedBlocked, kKeepalivedIgnored)},
       VRRPProcess::kUnknown},
      {"a BFD child of another parent", main, {Process(31, 77, kBfdBlocked, kBfdIgnored)},
       VRRPProcess::kUnknown},
      {"a VRRP child just ended",
       main,
       {Process(30, 28, kKeepalivedBlocked, 0, 'Z')},
       VRRPProcess::kUnknown},
      {"keepalived ended", Process(28, 1, kKeepalivedBlocked, 0, 'Z'), {}, VRRPProcess::kUnknown},
      // Anyone can call a program keepalived and wait for the id of a pid file that
      // outlived keepalived.
      {"a main process of another user",
       Process(28, 1, kKeepalivedBlocked, 0, 'S', 65534),
       {},
       VRRPProcess::kUnknown},
      {"a main process of zorvane's own user",
       Process(28, 1, kKeepalivedBlocked, 0, 'S', static_cast<std::int64_t>(::geteuid())),
       {},
       VRRPProcess::kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecideVRRPProcess(c.main, c.children, SIGUSR2), c.want) << c.name;
  }
  // The JSON signal (36) is the VRRP process's alone too; SIGUSR1 (DATA) is not.
  EXPECT_EQ(DecideVRRPProcess(main, {bfd}, 36), VRRPProcess::kNone);
  EXPECT_EQ(DecideVRRPProcess(main, {vrrp}, 36), VRRPProcess::kRuns);
  EXPECT_EQ(DecideVRRPProcess(main, {bfd}, SIGUSR1), VRRPProcess::kRuns);
}

}  // namespace
}  // namespace zorvane::access
