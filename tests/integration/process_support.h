// Helpers of the real-process tests: free ports, private network namespaces, child processes
// with bounded waits, and log checks.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/http_test_client.h"

namespace zorvane::itest {

using namespace std::chrono_literals;

// True when the tests run in CI (CI set, and not "false" or "0"), where every scenario must
// run: what could only skip on a developer's machine fails instead.
inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::string_view(ci) != "false" &&
         std::string_view(ci) != "0";
}

// In a test body: the test skips when the program at `path` is not installed, and fails in CI,
// where scripts/deps installs every program the tests use.
#define ITEST_REQUIRE_PROGRAM(path)                                              \
  do {                                                                           \
    if (::access(path, X_OK) != 0) {                                             \
      if (::zorvane::itest::InCI()) {                                            \
        FAIL() << (path) << " is not installed (scripts/deps installs it)";      \
      }                                                                          \
      GTEST_SKIP() << (path) << " is not installed";                             \
    }                                                                            \
  } while (false)

// A port on 127.0.0.1 that nothing listens on right now.
inline std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Moves the calling thread, and the processes it starts from now on, into a network namespace
// of its own with the loopback interface up. False when that is not allowed (not root).
inline bool EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return up;
}

// Moves the calling thread, and the processes it starts from now on, into a mount namespace of
// its own with empty file systems over the settings folder and /var/log, so that nothing of the
// host is read or written there. False when that is not allowed (not root).
inline bool EnterPrivateSettings() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  ::mkdir("/etc/tamsa-exporter", 0755);
  return ::mount("tmpfs", "/etc/tamsa-exporter", "tmpfs", 0, "size=4m") == 0 &&
         ::mount("tmpfs", "/var/log", "tmpfs", 0, "size=16m") == 0;
}

// True when something accepts connections on 127.0.0.1:port.
inline bool PortInUse(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool used = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return used;
}

// Waits until "/healthz" answers 200 on the port.
inline bool WaitHealthy(std::uint16_t port, std::chrono::milliseconds timeout = 10s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    try {
      http::testing::Connection c(port, 2s);
      auto answer = c.Get("/healthz");
      if (answer && answer->result_int() == 200) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The exit status of the child, or none when it did not end in time (it is killed then).
inline std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Empty when the texts occur in the log in this order; otherwise the first one missing.
inline std::string MissingInOrder(const std::string& log, const std::vector<std::string>& texts) {
  std::size_t at = 0;
  for (const auto& text : texts) {
    auto found = log.find(text, at);
    if (found == std::string::npos) return text;
    at = found + text.size();
  }
  return {};
}

// A temporary directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zorvane-itest-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace zorvane::itest
