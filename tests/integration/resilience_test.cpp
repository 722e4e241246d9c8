// The built binary in front of a real keepalived that is made to misbehave, under load, with
// hostile clients, and stopped while busy. The program runs itself inside a sandbox of its own
// (tests/integration/sandbox/keepalived-sandbox: private PID, mount and network namespaces), so
// every test case has its own keepalived, /tmp, /run and 127.0.0.1:8080.
//
// ZORVANE_LOAD_SECONDS sets how long the load runs (default 15; the full run uses 60). Resident
// memory is checked only in builds without sanitizers.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/subprocess.h"
#include "process_support.h"
#include "support/engine_test_server.h"

// Sanitizers hold freed memory back for a while, so resident memory grows under them anyway.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZORVANE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZORVANE_SANITIZED 1
#endif
#endif

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

const std::string kSandbox =
    std::string(ZORVANE_SOURCE_DIR) + "/tests/integration/sandbox/keepalived-sandbox";
constexpr std::uint16_t kPort = 8080;
// A scrape while keepalived cannot answer: 2 s of retries plus the last attempt.
constexpr auto kDownScrape = 2600ms;
// What a sanitizer adds to a scrape's time on a loaded machine, beyond the design's bound.
#ifdef ZORVANE_SANITIZED
constexpr auto kSanitizerSlack = 1000ms;
#else
constexpr auto kSanitizerSlack = 0ms;
#endif

// Runs this program again inside a fresh sandbox (no keepalived started: each test starts its
// own), unless it already runs in one, only lists its tests, or cannot (not root, no
// keepalived).
std::string SandboxUnavailable() {
  if (std::getenv("KEEPALIVED_SANDBOX") != nullptr) return "";
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  for (const std::string& arg : args) {
    if (arg == "--gtest_list_tests") return "listing only";
  }
  if (::geteuid() != 0) return "a sandbox needs root";
  if (::access("/usr/sbin/keepalived", X_OK) != 0) return "keepalived is not installed";
  std::vector<std::string> argv = {"/bin/bash", kSandbox, "--no-keepalived", "--quiet", "--",
                                   std::filesystem::read_symlink("/proc/self/exe").string()};
  argv.insert(argv.end(), args.begin() + 1, args.end());
  std::vector<char*> c_argv;
  for (std::string& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(c_argv[0], c_argv.data());
  return "cannot start the sandbox";
}
const std::string kNoSandbox = SandboxUnavailable();

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

CommandOutput Sh(const std::string& script) { return RunCommand({"/bin/sh", "-c", script}); }

using Samples = std::map<std::string, double>;

// The samples of a text exposition, or none when the body is not a complete one.
std::optional<Samples> ParseSamples(const std::string& body) {
  if (body.empty() || body.back() != '\n') return std::nullopt;
  Samples out;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    if (space == std::string::npos) return std::nullopt;
    try {
      out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (!out.contains("keepalived_up")) return std::nullopt;
  return out;
}

// The samples keepalived's state gives: a scrape's samples less the exporter's own families
// (its process vitals, build information and account of the collections), which every scrape
// carries whether keepalived answers or not.
std::optional<Samples> FromKeepalived(const std::optional<Samples>& samples) {
  if (!samples) return std::nullopt;
  Samples out;
  for (const auto& [key, v] : *samples) {
    if (key.starts_with("process_") || key.starts_with("zorvane_") ||
        key.starts_with("keepalived_exporter_collection_")) {
      continue;
    }
    out[key] = v;
  }
  return out;
}

struct Scrape {
  int status = 0;
  std::string body;
  Clock::duration took{};
  std::optional<Samples> samples;
  double Up() const { return samples && samples->contains("keepalived_up") ? samples->at("keepalived_up") : -1; }
};

Scrape Get(const std::string& path = "/metrics", std::chrono::milliseconds timeout = 10s) {
  Scrape s;
  const auto start = Clock::now();
  try {
    http::testing::Connection c(kPort, timeout);
    auto answer = c.Get(path);
    if (answer) {
      s.status = answer->result_int();
      s.body = answer->body();
    }
  } catch (const std::exception&) {
  }
  s.took = Clock::now() - start;
  if (s.status == 200 && path == "/metrics") s.samples = ParseSamples(s.body);
  return s;
}

std::string Ms(Clock::duration d) {
  return fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Error lines of the log: a healthy scrape writes none.
std::vector<std::string> UnexpectedErrors(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("[ERROR]") != std::string::npos) out.push_back(line);
  }
  return out;
}

// A deadline of a test with many clients, kept by a thread of its own whatever the test's
// own thread is doing: when `after` has passed it sets `stop`, which the clients check between
// requests (each request has a time limit of its own), and when they have not been let go
// `grace` later it ends the test program with a message, instead of leaving it to hang until
// ctest's time limit. Letting go (the destructor, or Release) ends the watch.
class ClientDeadline {
 public:
  ClientDeadline(std::atomic<bool>& stop, Clock::duration after, std::string what,
                 Clock::duration grace = 60s)
      : watch_([this, &stop, after, grace, what = std::move(what)] {
          std::unique_lock lock(mu_);
          if (cv_.wait_for(lock, after, [this] { return released_; })) return;
          std::cout << "deadline: " << what << " ran past its deadline; stopping its clients"
                    << std::endl;
          stop = true;
          if (cv_.wait_for(lock, grace, [this] { return released_; })) return;
          std::cout << "deadline: " << what << " did not stop its clients; ending the test"
                    << std::endl;
          std::_Exit(3);
        }) {}
  ~ClientDeadline() { Release(); }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    if (watch_.joinable()) watch_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::thread watch_;
};

// The number of a field of /proc/PID/status ("VmRSS:", "Threads:"), or -1.
long StatusNumber(pid_t pid, std::string_view field) {
  std::istringstream in(itest::ReadFile(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}
long RssKiB(pid_t pid) { return StatusNumber(pid, "VmRSS:"); }

class ResilienceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kNoSandbox.empty()) GTEST_SKIP() << kNoSandbox;
    // The log lives outside /tmp, which some cases fill up.
    std::filesystem::create_directories(kRunDir);
    // Each test reads the log of its own zorvane alone, also when one program runs several.
    Sh(fmt::format("rm -f {}*", kLog));
    Sh("rm -f /tmp/keepalived.*");
    StartKeepalived();
  }
  void TearDown() override {
    if (!kNoSandbox.empty()) return;
    StopZorvane();
    Sh("kill -CONT $(cat " + Env("KEEPALIVED_PID_FILE") + ") 2>/dev/null; " +
       Env("KEEPALIVED_SANDBOX") + " keepalived stop");
  }

  static void StartKeepalived() {
    CommandOutput out = Sh(Env("KEEPALIVED_SANDBOX") + " keepalived restart");
    ASSERT_TRUE(out.status.ok()) << out.standard_error;
  }
  static std::string KeepalivedPid() { return itest::ReadFile(Env("KEEPALIVED_PID_FILE")); }
  static void WritePidFile(const std::string& text) {
    std::ofstream(Env("KEEPALIVED_PID_FILE"), std::ios::trunc) << text;
  }

  // Starts the built binary in front of keepalived, with the soft descriptor limit given and
  // more settings.
  void StartZorvane(rlim_t fd_limit = 0, const std::string& more_settings = "") {
    std::ofstream("/etc/tamsa-exporter/zorvane.yaml")
        << fmt::format("keepalived_pid: {}\nlog:\n  level: info\n  log_path: {}\n{}",
                       Env("KEEPALIVED_PID_FILE"), kLog, more_settings);
    std::fflush(nullptr);
    zorvane_ = ::fork();
    if (zorvane_ == 0) {
      if (fd_limit != 0) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = fd_limit;
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      const int fd = ::open(kOutput, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(stdout_to_ >= 0 ? stdout_to_ : fd, 1);
      ::dup2(fd, 2);
      ::execl(ZORVANE_BIN, ZORVANE_BIN, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(itest::WaitHealthy(kPort)) << itest::ReadFile(kOutput);
  }
  void StopZorvane() {
    if (zorvane_ <= 0) return;
    ::kill(zorvane_, SIGTERM);
    itest::WaitExit(zorvane_, 10s);
    zorvane_ = 0;
  }
  // Fails the test when zorvane is no longer running (crashed).
  void ExpectRunning() {
    int status = 0;
    EXPECT_EQ(::waitpid(zorvane_, &status, WNOHANG), 0)
        << "zorvane ended: " << itest::ReadFile(kOutput);
  }
  static std::string Log() { return itest::ReadFile(kLog); }
  // Writes a check command that runs `cases` (the arms of a shell `case "$1" in ... esac` on
  // the address), and returns the settings that name it with the deadline `timeout`.
  static std::string CheckCommandSettings(const std::string& name, const std::string& cases,
                                          const std::string& timeout) {
    const std::string script = std::string(kRunDir) + "/" + name;
    std::ofstream(script) << "#!/bin/sh\ncase \"$1\" in\n" << cases << "esac\n";
    EXPECT_EQ(::chmod(script.c_str(), 0755), 0);
    return fmt::format("keepalived_check_script: {}\nkeepalived_check_script_timeout: {}\n",
                       script, timeout);
  }

  // Where zorvane's standard output goes instead of the output file, when set.
  int stdout_to_ = -1;
  static constexpr const char* kRunDir = "/run/resilience";
  static constexpr const char* kLog = "/run/resilience/zorvane.log";
  static constexpr const char* kOutput = "/run/resilience/output";
  pid_t zorvane_ = 0;
};

// ---- faults of keepalived and its files ---------------------------------------------------------

// Fills /tmp (a tmpfs of the sandbox) so that only `room` bytes stay free; none when 0.
void FillTmp(std::size_t room) {
  Sh("mount -o remount,size=2m /tmp");
  struct statvfs fs {};
  ASSERT_EQ(::statvfs("/tmp", &fs), 0);
  const std::size_t free_bytes = fs.f_bavail * fs.f_frsize;
  ASSERT_GT(free_bytes, room);
  std::ofstream filler("/tmp/filler", std::ios::binary);
  filler << std::string(free_bytes - room, 'x');
  filler.close();
  if (room == 0) Sh("while : ; do echo x >>/tmp/filler.more 2>/dev/null || break; done");
}
void UnfillTmp() { Sh("rm -f /tmp/filler /tmp/filler.more; mount -o remount,size=64m /tmp"); }

struct Fault {
  std::string name;
  std::function<void()> cause;
  std::function<void()> mend;
  // A dump cut off by a full file system at an instance boundary still reads as a whole one
  // (keepalived writes no end marker), so such a fault must answer in time but may show up.
  bool always_down = true;
};

TEST_F(ResilienceTest, EveryFaultAnswersDownInTimeAndUpOnceMended) {
  StartZorvane();
  ASSERT_EQ(Get().Up(), 1) << Get().body;

  // A process that is not keepalived; a dump signal would end it.
  const pid_t stranger = ::fork();
  if (stranger == 0) {
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string pid;
  auto save_pid = [&] { pid = KeepalivedPid(); };
  auto restore_pid = [&] { WritePidFile(pid); };
  const std::string sandbox = Env("KEEPALIVED_SANDBOX");
  const std::string vrrp_pid_file = Env("KEEPALIVED_VRRP_PID_FILE");

  const std::vector<Fault> faults = {
      {"stopped (SIGSTOP)", [&] { Sh("kill -STOP " + KeepalivedPid()); },
       [&] { Sh("kill -CONT " + KeepalivedPid()); }},
      {"stopped and gone", [&] { save_pid(); Sh(sandbox + " keepalived stop"); restore_pid(); },
       [&] { StartKeepalived(); }},
      {"pid file removed", [&] { save_pid(); std::filesystem::remove(Env("KEEPALIVED_PID_FILE")); },
       restore_pid},
      {"pid file empty", [&] { save_pid(); WritePidFile(""); }, restore_pid},
      {"pid file holds garbage", [&] { save_pid(); WritePidFile("keepalived\n"); }, restore_pid},
      {"pid file holds a number and garbage", [&] { save_pid(); WritePidFile(pid.substr(0, pid.size() - 1) + "x\n"); }, restore_pid},
      {"pid file holds a huge number", [&] { save_pid(); WritePidFile("99999999999999999999999\n"); }, restore_pid},
      // kill() would take these to mean every process, or our own process group.
      {"pid file holds 0", [&] { save_pid(); WritePidFile("0\n"); }, restore_pid},
      {"pid file holds -1", [&] { save_pid(); WritePidFile("-1\n"); }, restore_pid},
      {"pid file holds a negative group", [&] { save_pid(); WritePidFile(fmt::format("-{}\n", ::getpgrp())); }, restore_pid},
      {"pid file holds another program's pid", [&] { save_pid(); WritePidFile(fmt::format("{}\n", stranger)); }, restore_pid},
      {"data dump is a directory", [] { Sh("rm -f /tmp/keepalived.data && mkdir /tmp/keepalived.data"); },
       [] { Sh("rmdir /tmp/keepalived.data"); }},
      {"stats dump is a directory", [] { Sh("rm -f /tmp/keepalived.stats && mkdir /tmp/keepalived.stats"); },
       [] { Sh("rmdir /tmp/keepalived.stats"); }},
      {"/tmp full, dumps written empty", [] { Sh("rm -f /tmp/keepalived.*"); FillTmp(0); }, UnfillTmp},
      {"/tmp full, dumps truncated", [] { Sh("rm -f /tmp/keepalived.*"); FillTmp(4096); }, UnfillTmp,
       false},
      {"killed with SIGKILL", [&] { Sh(fmt::format("kill -KILL $(cat {}) $(cat {})", Env("KEEPALIVED_PID_FILE"), vrrp_pid_file)); },
       [&] { StartKeepalived(); }},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    fault.cause();
    Clock::duration slowest{};
    for (int i = 0; i < 2; ++i) {
      Scrape s = Get();
      EXPECT_EQ(s.status, 200);
      if (fault.always_down) {
        EXPECT_EQ(FromKeepalived(s.samples), (Samples{{"keepalived_up", 0}})) << s.body;
      }
      EXPECT_LE(s.took, kDownScrape + kSanitizerSlack) << Ms(s.took);
      slowest = std::max(slowest, s.took);
    }
    std::cout << fault.name << ": down in " << Ms(slowest) << "\n";
    fault.mend();
    // Up again on the very first scrape.
    Scrape s = Get();
    EXPECT_EQ(s.Up(), 1) << s.body;
    EXPECT_LT(s.took, 1s + kSanitizerSlack) << Ms(s.took);
    ExpectRunning();
  }
  // The stranger was never signalled.
  int status = 0;
  EXPECT_EQ(::waitpid(stranger, &status, WNOHANG | WUNTRACED), 0) << "the stranger was signalled";
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

TEST_F(ResilienceTest, KilledMidDumpRestartedAndDumpsDeleted) {
  StartZorvane();
  ASSERT_EQ(Get().Up(), 1);
  // Scrapes run all the time while keepalived is killed, comes back with a new pid, and has
  // its dumps deleted under it.
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<Scrape> seen;
  ClientDeadline deadline(stop, 120s, "the scrapes beside the kills");
  std::vector<std::thread> scrapers;
  for (int i = 0; i < 2; ++i) {
    scrapers.emplace_back([&] {
      while (!stop) {
        Scrape s = Get();
        std::lock_guard lock(mu);
        seen.push_back(std::move(s));
      }
    });
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::this_thread::sleep_for(300ms);
    const std::string first = KeepalivedPid();
    Sh(fmt::format("kill -KILL $(cat {}) $(cat {})", Env("KEEPALIVED_PID_FILE"),
                   Env("KEEPALIVED_VRRP_PID_FILE")));
    std::this_thread::sleep_for(2500ms);
    Scrape down = Get("/metrics", 30s);
    EXPECT_EQ(FromKeepalived(down.samples), (Samples{{"keepalived_up", 0}})) << down.body;
    StartKeepalived();
    EXPECT_NE(KeepalivedPid(), first);
    Scrape up = Get("/metrics", 30s);
    EXPECT_EQ(up.Up(), 1) << up.body;
    for (int i = 0; i < 20; ++i) {
      Sh("rm -f /tmp/keepalived.data /tmp/keepalived.stats");
      std::this_thread::sleep_for(5ms);
    }
  }
  stop = true;
  for (auto& t : scrapers) t.join();
  ExpectRunning();
  for (const Scrape& s : seen) {
    ASSERT_EQ(s.status, 200);
    ASSERT_TRUE(s.samples) << s.body;  // complete, whether up or down
  }
  // Restarted normally: the first scrape sees the new keepalived.
  Sh(Env("KEEPALIVED_SANDBOX") + " keepalived restart");
  EXPECT_EQ(Get().Up(), 1);
}

// ---- hostile local users -----------------------------------------------------------------------

// An unprivileged user's files at keepalived's dump names in /tmp (python, run as nobody):
//   attacker.py KIND dance   plants KIND under both names in a directory of its own, then moves
//                            them into /tmp and back out again and again, as a dump arrives,
//                            so that every scrape's wait for fresh dumps ends on them;
//   attacker.py KIND once    plants KIND under both names in /tmp and waits.
// KIND: fifo-held (a FIFO it keeps open, with a line in it), fifo-stream (a FIFO it writes an
// endless dump into), forged (its own regular files with a forged instance), symlink (links to
// such files), directory. It prints "ready" once planted.
constexpr const char* kAttacker = R"PY(
import os, sys, time
kind, mode = sys.argv[1], sys.argv[2]
tmp = "/tmp"
stage = os.path.join(tmp, "atk")
os.makedirs(stage, exist_ok=True)
texts = {
    "keepalived.data": "------< VRRP Topology >------\n VRRP Instance = VI_FORGED\n"
                       "   State = MASTER\n   Wanted State = MASTER\n   Interface = va\n"
                       "   Virtual Router ID = 99\n   Gratuitous ARP delay = 5\n",
    "keepalived.stats": "VRRP Instance: VI_FORGED\n  Advertisements:\n    Received: 999\n"
                        "    Sent: 999\n",
}
where = stage if mode == "dance" else tmp
for name, text in texts.items():
    path = os.path.join(where, name)
    if kind.startswith("fifo"):
        os.mkfifo(path, 0o644)
        fd = os.open(path, os.O_RDWR)  # held: a reader would find a writer there
        os.write(fd, text.encode())
        if kind == "fifo-stream" and os.fork() == 0:
            line = b"   Virtual IP = 192.0.2.250/32 dev va scope global\n" * 64
            while True:
                os.write(fd, line)
    elif kind == "forged":
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)  # only the owner gives it away
    elif kind == "symlink":
        with open(os.path.join(stage, name + ".target"), "w") as f:
            f.write(text)
        os.symlink(os.path.join(stage, name + ".target"), path)
    elif kind == "directory":
        os.mkdir(path)
print("ready", flush=True)
while mode == "dance":
    for name in texts:
        os.rename(os.path.join(stage, name), os.path.join(tmp, name))
    time.sleep(0.3)
    for name in texts:
        os.rename(os.path.join(tmp, name), os.path.join(stage, name))
while True:
    time.sleep(1)
)PY";

// The attacker above, started as nobody (no account needed) in a process group of its own.
class Attacker {
 public:
  Attacker(const std::string& kind, const std::string& mode) {
    const std::string script = "/run/resilience/attacker.py";
    std::ofstream(script) << kAttacker;
    ::chmod(script.c_str(), 0644);
    int out[2];
    if (::pipe(out) != 0) return;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
              "--", "/usr/bin/python3", script.c_str(), kind.c_str(), mode.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(out[1]);
    char c;
    std::string line;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    ready_ = line == "ready";
  }
  ~Attacker() { Stop(); }
  bool ready() const { return ready_; }
  // Ends the attacker and everything it started.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  bool ready_ = false;
};

// Get() that gives up after `limit`: a zorvane stuck for good (a read that never ends) fails the
// test instead of hanging it. The request left behind ends with zorvane.
std::optional<Scrape> GetWithin(const std::string& path, Clock::duration limit) {
  auto done = std::make_shared<std::promise<Scrape>>();
  std::future<Scrape> answer = done->get_future();
  std::thread([done, path] { done->set_value(Get(path, 30s)); }).detach();
  if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// The files of /tmp zorvane holds open.
std::vector<std::string> OpenTmpFiles(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.starts_with("/tmp/")) out.push_back(target);
  }
  return out;
}

TEST_F(ResilienceTest, FilesPlantedByAnUnprivilegedUserAreRefusedAndNamed) {
  // A real /tmp: anyone may create files there, nobody may remove another's.
  struct stat tmp {};
  ASSERT_EQ(::stat("/tmp", &tmp), 0);
  ASSERT_EQ(tmp.st_mode & 07777, 01777u);
  StartZorvane();
  // What zorvane holds open below /tmp before it reads anything: descriptors it inherited from
  // the test runner (ctest's own log when the build tree lies below /tmp) are not the fault
  // looked for.
  const std::vector<std::string> open_before = OpenTmpFiles(zorvane_);
  ASSERT_EQ(Get().Up(), 1);
  [[maybe_unused]] const long rss_before = RssKiB(zorvane_);  // checked without sanitizers

  const struct {
    std::string kind;
    std::string reason;  // what the log must say about /tmp/keepalived.data
  } plants[] = {
      {"fifo-held", "/tmp/keepalived.data is a FIFO, not a regular file"},
      {"fifo-stream", "/tmp/keepalived.data is a FIFO, not a regular file"},
      {"forged", "/tmp/keepalived.data is owned by uid 65534, not root"},
      {"symlink", "/tmp/keepalived.data is a symbolic link"},
      {"directory", "/tmp/keepalived.data is a directory, not a regular file"},
  };
  for (const auto& plant : plants) {
    SCOPED_TRACE(plant.kind);
    // The window: keepalived cannot dump (stopped), and /tmp holds no dump of its own yet, as
    // after a reboot.
    // Both of keepalived's processes are stopped, and a dump that was under way has ended.
    const std::string keepalived =
        fmt::format("$(cat {}) $(cat {})", Env("KEEPALIVED_PID_FILE"), Env("KEEPALIVED_VRRP_PID_FILE"));
    Sh("kill -STOP " + keepalived + "; sleep 0.2; rm -rf /tmp/keepalived* /tmp/atk");
    const std::size_t log_before = Log().size();
    Attacker attacker(plant.kind, "dance");
    ASSERT_TRUE(attacker.ready());

    std::atomic<bool> scraping{true};
    std::vector<Clock::duration> health_times;
    std::thread health([&] {
      while (scraping) {
        std::optional<Scrape> h = GetWithin("/healthz", 5s);
        ASSERT_TRUE(h) << "/healthz did not answer";
        EXPECT_EQ(h->status, 200);
        health_times.push_back(h->took);
        std::this_thread::sleep_for(100ms);
      }
    });
    Clock::duration slowest{};
    bool stuck = false;
    for (int i = 0; i < 2 && !stuck; ++i) {
      std::optional<Scrape> s = GetWithin("/metrics", 10s);
      stuck = !s;
      if (stuck) break;
      EXPECT_EQ(s->status, 200);
      EXPECT_EQ(FromKeepalived(s->samples), (Samples{{"keepalived_up", 0}})) << s->body;
      EXPECT_LE(s->took, kDownScrape) << Ms(s->took);
      slowest = std::max(slowest, s->took);
    }
    scraping = false;
    health.join();
    ASSERT_FALSE(stuck) << "the scrape did not answer";
    ASSERT_FALSE(health_times.empty());
#ifdef ZORVANE_SANITIZED
    constexpr auto kPromptHealth = 1500ms;
#else
    constexpr auto kPromptHealth = 1s;
#endif
    EXPECT_LT(*std::max_element(health_times.begin(), health_times.end()), kPromptHealth);
    const std::string log = Log().substr(log_before);
    EXPECT_NE(log.find(plant.reason), std::string::npos) << log;
    EXPECT_EQ(log.find("VI_FORGED"), std::string::npos) << log;
    std::vector<std::string> open_files = OpenTmpFiles(zorvane_);
    std::erase_if(open_files, [&](const std::string& f) {
      return std::find(open_before.begin(), open_before.end(), f) != open_before.end();
    });
    EXPECT_TRUE(open_files.empty()) << fmt::format("{}", fmt::join(open_files, ", "));
#ifndef ZORVANE_SANITIZED
    EXPECT_LE(RssKiB(zorvane_), rss_before + 32 * 1024) << "RSS KiB before " << rss_before;
#endif
    std::cout << plant.kind << ": down in " << Ms(slowest) << "\n";

    attacker.Stop();
    Sh("rm -rf /tmp/keepalived* /tmp/atk; kill -CONT " + keepalived);
    // The attacker's leader is reaped; what it forked (a FIFO writer) may take a moment.
    std::string left = Sh("pgrep -u 65534 || true").standard_output;
    for (int i = 0; i < 100 && !left.empty(); ++i) {
      std::this_thread::sleep_for(20ms);
      left = Sh("pgrep -u 65534 || true").standard_output;
    }
    EXPECT_EQ(left, "") << "the attacker left processes";
    std::optional<Scrape> s = GetWithin("/metrics", 10s);
    ASSERT_TRUE(s) << "the scrape did not answer";
    EXPECT_EQ(s->Up(), 1) << s->body;
    ExpectRunning();
  }

  // Outside that window the plant does not last: keepalived renames its dump over it, and once
  // the dump is root's, the sticky /tmp keeps the attacker from replacing it.
  Sh("rm -rf /tmp/keepalived.* /tmp/atk");
  Attacker attacker("fifo-held", "once");
  ASSERT_TRUE(attacker.ready());
  Scrape s = Get();
  EXPECT_EQ(s.Up(), 1) << s.body;
  struct stat data {};
  ASSERT_EQ(::lstat("/tmp/keepalived.data", &data), 0);
  EXPECT_TRUE(S_ISREG(data.st_mode));
  EXPECT_EQ(data.st_uid, 0u);
  Sh("setpriv --reuid=65534 --regid=65534 --clear-groups -- rm -f /tmp/keepalived.data");
  EXPECT_EQ(::lstat("/tmp/keepalived.data", &data), 0) << "the attacker removed root's dump";
}

// ---- load ---------------------------------------------------------------------------------------

// 64 scrapers load zorvane twice, the same way, one load after the other. Each answer holds
// nothing once it is sent, so the second load finds the memory that the first one left (the
// threads, their allocator arenas, the connections' buffers) and needs no more: a leak, which
// grows with the scrapes, shows as the second load's peak above the first's. Memory is bounded
// by the number of clients, whatever they do.
TEST_F(ResilienceTest, SixtyFourScrapersKeepMemoryFlat) {
  const int seconds = Env("ZORVANE_LOAD_SECONDS").empty() ? 15 : std::stoi(Env("ZORVANE_LOAD_SECONDS"));
  constexpr int kScrapers = 64;
  StartZorvane();
  Scrape first = Get();
  ASSERT_EQ(first.Up(), 1);
  const long idle_rss = RssKiB(zorvane_);
  std::set<std::string> keys;
  for (const auto& [key, v] : *first.samples) keys.insert(key);

  std::atomic<long> scrapes{0}, bad{0};
  std::mutex mu;
  std::string first_bad;
  // One load: the scrapers for `length`; the readings of resident memory every 250 ms.
  const auto load = [&](Clock::duration length, const std::string& name) {
    std::atomic<bool> stop{false};
    ClientDeadline deadline(stop, length + 30s, name);
    std::vector<std::thread> scrapers;
    for (int i = 0; i < kScrapers; ++i) {
      scrapers.emplace_back([&, i] {
        // Half keep their connection, half open one per scrape.
        std::optional<http::testing::Connection> kept;
        while (!stop) {
          int status = 0;
          std::string body;
          try {
            if (i % 2 == 0) {
              if (!kept) kept.emplace(kPort, 30s);
              auto answer = kept->Get("/metrics");
              if (!answer) kept.reset();
              if (answer) status = answer->result_int(), body = answer->body();
            } else {
              http::testing::Connection c(kPort, 30s);
              auto answer = c.Get("/metrics");
              if (answer) status = answer->result_int(), body = answer->body();
            }
          } catch (const std::exception&) {
            kept.reset();
          }
          auto samples = ParseSamples(body);
          std::set<std::string> got;
          if (samples) {
            for (const auto& [key, v] : *samples) got.insert(key);
          }
          ++scrapes;
          if (status != 200 || !samples || got != keys || samples->at("keepalived_up") != 1) {
            ++bad;
            std::lock_guard lock(mu);
            if (first_bad.empty()) first_bad = fmt::format("status {}: {}", status, body);
          }
        }
      });
    }
    std::vector<long> rss;
    const auto until = Clock::now() + length;
    while (Clock::now() < until && !stop) {
      std::this_thread::sleep_for(250ms);
      rss.push_back(RssKiB(zorvane_));
    }
    stop = true;
    for (auto& t : scrapers) t.join();
    return rss;
  };
  const std::vector<long> first_load = load(std::chrono::seconds(seconds) / 2, "the first load");
  const std::vector<long> second_load = load(std::chrono::seconds(seconds) / 2, "the second load");
  ExpectRunning();

  EXPECT_EQ(bad, 0) << first_bad;
  EXPECT_GT(scrapes, 2 * kScrapers);
  ASSERT_FALSE(first_load.empty());
  ASSERT_FALSE(second_load.empty());
  const long first_max = *std::max_element(first_load.begin(), first_load.end());
  const long second_max = *std::max_element(second_load.begin(), second_load.end());
  std::string readings;
  for (const auto* list : {&first_load, &second_load}) {
    for (long r : *list) readings += fmt::format("{} ", r);
    readings += "| ";
  }
#ifndef ZORVANE_SANITIZED
  // The bound of what 64 clients may hold: a generous 1 MiB each (a worker thread's stack and
  // arena, a connection's buffers and an answer of this small configuration take far less).
  EXPECT_LE(first_max, idle_rss + kScrapers * 1024L) << "RSS KiB: " << readings;
  // No growth from one load to the next: within 10 % (and 2 MiB) of the first load's peak.
  EXPECT_LE(second_max, first_max + std::max(first_max / 10, 2048L)) << "RSS KiB: " << readings;
#endif
  // keepalived, a real process, is now and then slower than the dump wait on a loaded machine;
  // the attempt is retried, and every scrape above was whole and up. Any other error counts.
  std::vector<std::string> errors;
  std::size_t slow_dumps = 0;
  for (std::string& line : UnexpectedErrors(Log())) {
    if (line.find("Keepalived did not write its dump files in time") != std::string::npos) {
      ++slow_dumps;
    } else {
      errors.push_back(std::move(line));
    }
  }
  EXPECT_TRUE(errors.empty()) << errors.size() << " unexpected errors, first: " << errors.front();
  std::cout << fmt::format(
      "{} scrapes in {} s by {} scrapers; RSS KiB idle {}, peaks {} and {}; {} slow dumps\n",
      scrapes.load(), seconds, kScrapers, idle_rss, first_max, second_max, slow_dumps);
}

// ---- hostile clients ----------------------------------------------------------------------------

// A raw client: sends bytes, reads what comes back until the peer closes or time runs out.
struct RawClient {
  asio::io_context io;
  asio::ip::tcp::socket socket{io};

  // A receive buffer of `receive_buffer` bytes when not 0: the kernel then holds little of
  // what the server sends before the server has to wait.
  bool Connect(int receive_buffer = 0) {
    boost::system::error_code ec;
    if (receive_buffer > 0) {
      socket.open(asio::ip::tcp::v4(), ec);
      socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer), ec);
    }
    socket.connect({asio::ip::make_address("127.0.0.1"), kPort}, ec);
    return !ec;
  }
  void Send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ec);
  }
  // Everything the server sends until it closes (or `wait` passes with nothing new).
  std::string ReadAll(std::chrono::milliseconds wait = 3s) {
    ::timeval tv{static_cast<time_t>(wait.count() / 1000),
                 static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    while (true) {
      const ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
};

void RaiseFdLimit(rlim_t want) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < want) {
    limit.rlim_cur = std::min(want, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

TEST_F(ResilienceTest, IdleAndSlowClientsDoNotStarveHealthOrScrapes) {
  RaiseFdLimit(4096);
  // The usual default soft limit; zorvane must make room for its connections itself.
  StartZorvane(1024);
  std::vector<std::unique_ptr<RawClient>> idle, slow;
  for (int i = 0; i < 1000; ++i) {
    auto c = std::make_unique<RawClient>();
    ASSERT_TRUE(c->Connect()) << i;
    idle.push_back(std::move(c));
  }
  for (int i = 0; i < 200; ++i) {
    auto c = std::make_unique<RawClient>();
    ASSERT_TRUE(c->Connect()) << i;
    c->Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    slow.push_back(std::move(c));
  }
  // The slow clients trickle a header byte now and then; meanwhile a scraper and a health
  // checker run on fresh connections and must be answered promptly.
  const auto until = Clock::now() + 8s;
  int rounds = 0;
  while (Clock::now() < until) {
    for (auto& c : slow) c->Send("X");
    Scrape health = Get("/healthz", 5s);
    EXPECT_EQ(health.status, 200) << health.body;
    // Prompt even in a sanitizer build on a busy machine; a starved request would wait for
    // the 10 s header time of the crowd, or be refused.
    EXPECT_LT(health.took, 1500ms) << Ms(health.took);
    Scrape metrics = Get("/metrics", 5s);
    EXPECT_EQ(metrics.Up(), 1) << metrics.status << " " << metrics.body;
    EXPECT_LT(metrics.took, 2s) << Ms(metrics.took);
    ++rounds;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GT(rounds, 5);
  ExpectRunning();
}

// /healthz and a scrape on fresh connections, answered promptly; for the flood tests.
void ExpectPromptAnswers(const std::string& when) {
  SCOPED_TRACE(when);
  Scrape health = Get("/healthz", 5s);
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_LT(health.took, 1500ms) << Ms(health.took);
  Scrape metrics = Get("/metrics", 5s);
  EXPECT_EQ(metrics.Up(), 1) << metrics.status << " " << metrics.body;
  EXPECT_LT(metrics.took, 2s) << Ms(metrics.took);
}

TEST_F(ResilienceTest, PartialRequestFloodDoesNotLockOutHealthOrScrapes) {
  RaiseFdLimit(4096);
  StartZorvane();
  // 1,100 connections, more than the server's 1,024, each with one byte of a request; then,
  // round after round, a hundred of them come back with a new connection and a new byte, as
  // an attacker whose connections were closed would.
  std::vector<std::unique_ptr<RawClient>> crowd;
  for (int i = 0; i < 1100; ++i) {
    auto c = std::make_unique<RawClient>();
    ASSERT_TRUE(c->Connect()) << i;
    c->Send("G");
    crowd.push_back(std::move(c));
  }
  const auto until = Clock::now() + 6s;
  int rounds = 0;
  for (std::size_t next = 0; Clock::now() < until; ++rounds) {
    ExpectPromptAnswers(fmt::format("round {}", rounds));
    for (int i = 0; i < 100; ++i, next = (next + 1) % crowd.size()) {
      crowd[next] = std::make_unique<RawClient>();
      if (crowd[next]->Connect()) crowd[next]->Send("G");
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GT(rounds, 5);
  ExpectRunning();
}

// zorvane's open descriptors.
std::size_t OpenDescriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    ++n;
  }
  return n;
}

// The server's connections in the sandbox, in any state but TIME-WAIT, which holds no data
// (closed ones whose data the kernel still holds count too), and the bytes queued in them
// for their clients.
struct ServerSockets {
  std::size_t count = 0;
  std::size_t queued = 0;
};
ServerSockets ServerSocketsNow() {
  const std::string out =
      Sh(fmt::format("ss -Htan '( sport = :{} )' | awk '$1 != \"LISTEN\" && $1 != \"TIME-WAIT\" {{ n++; q += $3 }} "
                     "END {{ print n + 0, q + 0 }}'", kPort))
          .standard_output;
  ServerSockets now;
  std::istringstream(out) >> now.count >> now.queued;
  return now;
}

TEST_F(ResilienceTest, PipeliningClientsThatNeverReadAreDroppedAfterTheSendTime) {
  RaiseFdLimit(4096);
  StartZorvane();
  [[maybe_unused]] const long rss_before = RssKiB(zorvane_);  // checked without sanitizers
  const std::size_t fds_before = OpenDescriptors(zorvane_);
  // 1,000 clients with small receive buffers each send 200 requests for the landing page at
  // once and never read: every connection's answers stall within a few dozen.
  std::string requests;
  for (int i = 0; i < 200; ++i) requests += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> crowd;
  const auto began = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    auto c = std::make_unique<RawClient>();
    ASSERT_TRUE(c->Connect(4096)) << i;
    c->Send(requests);
    crowd.push_back(std::move(c));
  }
  std::this_thread::sleep_for(2s);
  ExpectPromptAnswers("while stalled");
  const std::size_t fds_stalled = OpenDescriptors(zorvane_);
  EXPECT_GE(fds_stalled, fds_before + 900);  // the crowd is being served, not refused
  // One answer at a time waits for each client in the kernel, not 200: a few KiB each.
  const ServerSockets stalled = ServerSocketsNow();
  EXPECT_GE(stalled.count, 1000u);
  EXPECT_LT(stalled.queued, 1000u * 16u * 1024u) << stalled.queued << " bytes queued";
  [[maybe_unused]] const long rss_stalled = RssKiB(zorvane_);
#ifndef ZORVANE_SANITIZED
  // One request read at a time and one answer held per connection: a few KiB each.
  EXPECT_LT(rss_stalled, rss_before + 64 * 1024) << rss_before << " KiB, then " << rss_stalled;
#endif
  // 30 s without progress: every stalled answer is dropped, and with it what the kernel held
  // for it.
  std::size_t fds = fds_stalled, sockets = stalled.count;
  while (Clock::now() < began + 45s) {
    fds = OpenDescriptors(zorvane_);
    sockets = ServerSocketsNow().count;
    if (fds <= fds_before + 5 && sockets <= 5) break;
    std::this_thread::sleep_for(500ms);
  }
  const auto took = Clock::now() - began;
  EXPECT_LE(fds, fds_before + 5);
  EXPECT_LE(sockets, 5u);
  EXPECT_GT(took, 29s) << "dropped before the send time: " << Ms(took);
  std::cout << fmt::format(
      "1000 stalled clients: {} descriptors, {} bytes queued, RSS {} KiB -> {} KiB, dropped after {}\n",
      fds_stalled, stalled.queued, rss_before, rss_stalled, Ms(took));
  ExpectPromptAnswers("after");
  ExpectRunning();
}

TEST_F(ResilienceTest, MalformedAndSmuggledRequestsGetACleanRefusal) {
  StartZorvane();
  const std::string big(70 * 1024, 'a');
  struct Case {
    std::string name;
    std::string bytes;
    int status;  // 0: any 4xx
  };
  // HTTP/1.1 with Host, a Transfer-Encoding of chunked alone, a body within 4 KiB: served.
  {
    RawClient client;
    ASSERT_TRUE(client.Connect());
    client.Send("POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                "4\r\nabcd\r\n0\r\n\r\n");
    EXPECT_TRUE(client.ReadAll().starts_with("HTTP/1.1 200")) << "chunked body";
  }
  const std::vector<Case> cases = {
      {"oversized header field", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", 431},
      {"oversized request target", "GET /" + big + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
      {"oversized body", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", 413},
      // No route takes a body: 5 KiB is refused from its length, the body sent all the same.
      {"5 KiB body", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5120\r\n\r\n" +
                         std::string(5120, 'b'), 413},
      {"HTTP/1.1 without Host", "GET /healthz HTTP/1.1\r\n\r\n", 400},
      {"a coding before chunked",
       "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"method with a bad character", "GE(T /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"no method", " /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bad version", "GET /healthz HTTP/9\r\nHost: x\r\n\r\n", 400},
      {"Content-Length and Transfer-Encoding",
       "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding and Content-Length",
       "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n", 400},
      {"two different Content-Lengths",
       "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 44\r\n\r\n", 400},
      {"a list of Content-Lengths",
       "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 0, 44\r\n\r\n", 400},
      {"negative Content-Length", "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
      {"Transfer-Encoding not ending in chunked",
       "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", 501},
      {"unknown Transfer-Encoding", "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n", 501},
      {"space before the colon",
       "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunk size overflow",
       "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n", 0},
      {"bad chunk size", "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"NUL in a header", std::string("GET /healthz HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n", 40), 400},
  };
  // What follows each bad request is a second one; it must never be answered.
  const std::string smuggled = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client;
    ASSERT_TRUE(client.Connect());
    client.Send(c.bytes + smuggled);
    const std::string answer = client.ReadAll();
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer.substr(0, 200);
    const int status = std::stoi(answer.substr(9, 3));
    if (c.status != 0) {
      EXPECT_EQ(status, c.status) << answer.substr(0, 200);
    } else {
      EXPECT_EQ(status / 100, 4) << answer.substr(0, 200);
    }
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer.substr(0, 200);
    // One answer only, and the connection closed after it.
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer.substr(0, 400);
    EXPECT_EQ(answer.find("keepalived_up"), std::string::npos);
    ExpectRunning();
  }
  EXPECT_EQ(Get("/healthz").status, 200);
  EXPECT_EQ(Get().Up(), 1);
}

// ---- stop under load ----------------------------------------------------------------------------

TEST_F(ResilienceTest, StopWhileScrapesAndAFailingCollectionRun) {
  StartZorvane();
  ASSERT_EQ(Get().Up(), 1);
  // Half the scrapers start while keepalived answers; then its pid file goes, so that the
  // collections in flight fail for 2 s.
  std::atomic<bool> stop{false};
  ClientDeadline deadline(stop, 60s, "the scrapes beside the stop");
  std::mutex mu;
  std::vector<std::string> torn;
  std::atomic<int> complete{0}, cut{0};
  auto scraper = [&](std::string path) {
    while (!stop) {
      RawClient c;
      if (!c.Connect()) return;
      c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
      const std::string raw = c.ReadAll();
      if (raw.empty()) { ++cut; continue; }
      // Whatever arrived must either be a complete answer or show that it is not.
      bhttp::response_parser<bhttp::string_body> parser;
      parser.eager(true);
      parser.body_limit(64 * 1024 * 1024);
      boost::system::error_code ec;
      parser.put(asio::buffer(raw), ec);
      if (!parser.is_done()) {
        ++cut;
        continue;
      }
      auto res = parser.release();
      const bool whole = res.result_int() == 200 &&
                         (path != "/metrics" || ParseSamples(res.body()).has_value());
      std::lock_guard lock(mu);
      if (whole) {
        ++complete;
      } else {
        torn.push_back(raw.substr(0, 300));
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back(scraper, "/metrics");
  for (int i = 0; i < 2; ++i) threads.emplace_back(scraper, "/healthz");
  std::this_thread::sleep_for(500ms);
  std::filesystem::remove(Env("KEEPALIVED_PID_FILE"));
  std::this_thread::sleep_for(600ms);  // collections are failing now
  const auto signalled = Clock::now();
  ::kill(zorvane_, SIGTERM);
  const auto status = itest::WaitExit(zorvane_, 10s);
  const auto took = Clock::now() - signalled;
  zorvane_ = 0;
  stop = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << itest::ReadFile(kOutput);
  EXPECT_LT(took, 1500ms) << Ms(took);
  EXPECT_TRUE(torn.empty()) << torn.size() << " torn answers, first: " << torn.front();
  EXPECT_GT(complete, 0);
  const std::string log = Log();
  EXPECT_NE(log.find("Exit exporter server completed"), std::string::npos) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
}

// ---- signals and pipes ---------------------------------------------------------------------------

TEST_F(ResilienceTest, HangupIsLoggedAndServingGoesOn) {
  StartZorvane();
  const std::size_t from = Log().size();  // the log file is shared by the tests of a run
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::kill(zorvane_, SIGHUP), 0);
    std::this_thread::sleep_for(300ms);
    ExpectRunning();
    EXPECT_EQ(Get("/healthz").status, 200);
    EXPECT_EQ(Get().Up(), 1);
  }
  const std::string log = Log().substr(from);
  std::size_t seen = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("service received signal: hangup, ignored") == std::string::npos) continue;
    ++seen;
    EXPECT_NE(line.find("[INFO]"), std::string::npos) << line;
  }
  EXPECT_EQ(seen, 2u) << log;
  EXPECT_EQ(log.find("Stopping Server"), std::string::npos) << log;
}

TEST_F(ResilienceTest, ClosedStandardOutputDoesNotEndTheProcess) {
  // zorvane | logger, after logger died.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  stdout_to_ = pipe_fds[1];
  StartZorvane();
  ::close(pipe_fds[1]);
  stdout_to_ = -1;
  ::close(pipe_fds[0]);
  // Each of these writes a log line to standard output, and fails there.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(::kill(zorvane_, SIGHUP), 0);
    std::this_thread::sleep_for(200ms);
  }
  ExpectRunning();
  EXPECT_EQ(Get("/healthz").status, 200);
  EXPECT_EQ(Get().Up(), 1);
  // The log file still gets every line.
  EXPECT_NE(Log().find("service received signal: hangup, ignored"), std::string::npos) << Log();
  // And the stop is still an orderly one.
  ::kill(zorvane_, SIGTERM);
  const auto status = itest::WaitExit(zorvane_, 10s);
  zorvane_ = 0;
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << itest::ReadFile(kOutput);
  EXPECT_NE(Log().find("Exit exporter server completed"), std::string::npos);
}

// ---- check commands -----------------------------------------------------------------------------

// Processes of this sandbox whose command line matches `pattern` (pgrep -f).
std::string Processes(const std::string& pattern) {
  return Sh("pgrep -af '" + pattern + "' || true").standard_output;
}

TEST_F(ResilienceTest, CheckCommandsThatHangForkOrFloodStayBounded) {
  // One address's check never ends, one leaves a child running with the output pipe, one
  // prints 100 MB; all three exit 0 when they end on their own.
  // The sandbox may hold a "sleep infinity" of its own.
  const std::string before = Processes("slee[p] infinity|hea[d] -c 100000000");
  StartZorvane(0, CheckCommandSettings("check.sh",
                                       "  192.0.2.100) exec sleep infinity ;;\n"
                                       "  192.0.2.101) sleep infinity & exit 0 ;;\n"
                                       "  *) head -c 100000000 /dev/zero; exit 0 ;;\n",
                                       "2s"));

  std::vector<long> rss;
  for (int i = 0; i < 6; ++i) {
    Scrape s = Get("/metrics", 15s);
    ASSERT_EQ(s.Up(), 1) << s.status << " " << s.body;
    // The dumps, then 2 s of checks at most, then killing and reaping.
    EXPECT_LT(s.took, 3500ms) << Ms(s.took);
    const auto status = [&](const std::string& address) {
      for (const auto& [key, value] : *s.samples) {
        if (key.starts_with("keepalived_exporter_check_script_status{") &&
            key.find("ip_address=\"" + address + "\"") != std::string::npos) {
          return value;
        }
      }
      return -1.0;
    };
    EXPECT_EQ(status("192.0.2.100"), 0);  // timed out
    EXPECT_EQ(status("192.0.2.101"), 1);  // its shell exited 0
    // 100 MB through a pipe may or may not fit in the 2 s; either way it is bounded.
    EXPECT_NE(status("192.0.2.200"), -1);
    rss.push_back(RssKiB(zorvane_));
    // Nothing that a check started is left once the scrape has answered.
    const std::string left = Processes("slee[p] infinity|hea[d] -c 100000000");
    EXPECT_EQ(left, before) << "after scrape " << i;
  }
  ExpectRunning();
#ifndef ZORVANE_SANITIZED
  // The output is cut at 64 KiB a stream: memory stays where the first scrape left it.
  EXPECT_LE(rss.back(), rss.front() + 4096) << rss.front() << " KiB, then " << rss.back() << " KiB";
#endif
  const std::string log = Log();
  EXPECT_NE(log.find("timed out after"), std::string::npos);
  // Each logged output is cut to 64 KiB: six scrapes' logs stay far below one 100 MB output.
  EXPECT_LT(log.size(), 6u * 2u * 200u * 1024u);
}

TEST_F(ResilienceTest, StopKillsCheckCommandsStillRunning) {
  // Every check runs for ever: one program itself, the others through a child of the shell.
  const std::string before = Processes("slee[p] infinity");
  StartZorvane(0, CheckCommandSettings("forever.sh",
                                       "  192.0.2.100) exec sleep infinity ;;\n"
                                       "  *) sleep infinity & wait ;;\n",
                                       "10m"));
  auto scrape = std::async(std::launch::async, [] { return Get("/metrics", 20s); });
  // The checks are running.
  for (int i = 0; i < 500 && Processes("slee[p] infinity") == before; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(Processes("slee[p] infinity"), before);
  const auto signalled = Clock::now();
  ::kill(zorvane_, SIGTERM);
  const auto status = itest::WaitExit(zorvane_, 10s);
  const auto took = Clock::now() - signalled;
  zorvane_ = 0;
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << itest::ReadFile(kOutput);
  // The shutdown's second for the scrape in progress, then the kill.
  EXPECT_LT(took, 3s) << Ms(took);
  scrape.wait();
  std::string left;
  for (int i = 0; i < 100 && (left = Processes("slee[p] infinity")) != before; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(left, before) << "left running after the stop";
  const std::string log = Log();
  EXPECT_NE(log.find("check command(s) still running"), std::string::npos) << log;
  EXPECT_NE(log.find("Exit exporter server completed"), std::string::npos);
}

// Stops the sandbox's keepalived and starts bench/standin/keepalived with `instances` VRRP
// instances in its place, each dump taking `write_seconds`, every dump signal it handles noted
// in `signal_log`; returns once its pid file is written. Its pid.
pid_t StartStandIn(const char* write_seconds, const std::string& signal_log, int instances = 4) {
  Sh(Env("KEEPALIVED_SANDBOX") + " keepalived stop");
  std::filesystem::remove(signal_log);
  std::filesystem::remove(Env("KEEPALIVED_PID_FILE"));
  std::fflush(nullptr);
  const pid_t standin = ::fork();
  if (standin == 0) {
    const std::string program = std::string(ZORVANE_SOURCE_DIR) + "/bench/standin/keepalived";
    const std::string pid_file = Env("KEEPALIVED_PID_FILE");
    const std::string count = std::to_string(instances);
    ::execl("/usr/bin/python3", "python3", program.c_str(), "--instances", count.c_str(),
            "--pid-file", pid_file.c_str(), "--write-seconds", write_seconds, "--signal-log",
            signal_log.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 500 && itest::ReadFile(Env("KEEPALIVED_PID_FILE")).empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return standin;
}

// A keepalived that takes 10 s to write each dump: scrapes wait on it, and an interrupt still
// ends the exporter within its deadline of 1 s, with status 0 and its stop messages, leaving
// the scrapes to end with it.
TEST_F(ResilienceTest, InterruptWhileScrapesWaitOnSlowDumpsStopsInTime) {
  const std::string signals = std::string(kRunDir) + "/slow-signals";
  // Killed at the end: in the middle of a dump, it would finish that first.
  struct StopStandIn {
    pid_t pid;
    ~StopStandIn() {
      itest::WaitExit(pid, 0ms);
      std::filesystem::remove(Env("KEEPALIVED_PID_FILE"));
    }
  } stop_standin{StartStandIn("10", signals)};
  ASSERT_FALSE(KeepalivedPid().empty());
  StartZorvane();
  std::vector<std::future<Scrape>> scrapes;
  for (int i = 0; i < 3; ++i) {
    scrapes.push_back(std::async(std::launch::async, [] { return Get("/metrics", 30s); }));
  }
  // A collection has asked for a dump, and the stand-in is writing it.
  for (int i = 0; i < 500 && itest::ReadFile(signals).empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(itest::ReadFile(signals).empty());
  const std::size_t from = Log().size();  // the log file is shared by the tests of a run
  const auto signalled = Clock::now();
  ::kill(zorvane_, SIGINT);
  const auto status = itest::WaitExit(zorvane_, 10s);
  const auto took = Clock::now() - signalled;
  zorvane_ = 0;
  ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGINT";
  EXPECT_EQ(*status, 0) << itest::ReadFile(kOutput);
  // The deadline and the end of the process; a dump alone takes 10 s.
  EXPECT_LT(took, 5s) << Ms(took);
  const std::string log = Log().substr(from);
  EXPECT_EQ(itest::MissingInOrder(log, {"service received signal: interrupt", "Stopping Server",
                                        "Shutting down server...", "Server shutdown timed out",
                                        "Scrapes still running at exit are left to end with it",
                                        "Exit exporter server completed"}),
            "")
      << log;
  // The scrapes' connections went with the process.
  for (auto& scrape : scrapes) {
    ASSERT_EQ(scrape.wait_for(5s), std::future_status::ready);
    EXPECT_NE(scrape.get().status, 200);
  }
}

// ---- concurrent scrapes -------------------------------------------------------------------------

// Answers of `n` scrapers that all start at once: the slowest time, and whether every answer
// was a complete one with keepalived up.
struct Crowd {
  Clock::duration slowest{};
  int complete = 0;
  std::string first_bad;
};
Crowd ScrapeTogether(int n) {
  Crowd crowd;
  std::mutex mu;
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      // Connected before the start, so the crowd arrives within a moment.
      std::optional<http::testing::Connection> c;
      try {
        c.emplace(kPort, 20s);
      } catch (const std::exception&) {
      }
      ++ready;
      while (!go) std::this_thread::yield();
      const auto start = Clock::now();
      std::optional<Samples> samples;
      std::string body;
      try {
        if (c) {
          if (auto answer = c->Get("/metrics"); answer && answer->result_int() == 200) {
            body = answer->body();
            samples = ParseSamples(body);
          }
        }
      } catch (const std::exception&) {
      }
      const auto took = Clock::now() - start;
      std::lock_guard lock(mu);
      crowd.slowest = std::max(crowd.slowest, took);
      if (samples && samples->at("keepalived_up") == 1 && samples->size() > 1) {
        ++crowd.complete;
      } else if (crowd.first_bad.empty()) {
        crowd.first_bad = body.empty() ? "no answer" : body.substr(0, 300);
      }
    });
  }
  while (ready < n) std::this_thread::sleep_for(1ms);
  go = true;
  for (auto& t : threads) t.join();
  return crowd;
}

TEST_F(ResilienceTest, SixtyFourScrapersTogetherShareTwoRoundsOfDumps) {
  RaiseFdLimit(4096);
  // A real keepalived first.
  StartZorvane();
  ASSERT_EQ(Get().Up(), 1);
  Crowd real = ScrapeTogether(64);
  EXPECT_EQ(real.complete, 64) << real.first_bad;
#ifndef ZORVANE_SANITIZED
  EXPECT_LT(real.slowest, 1s) << Ms(real.slowest);  // keepalived dumps in about a millisecond
#endif
  StopZorvane();

  // Then a keepalived that takes 0.2 s for each dump, counting the dump signals it gets.
  const std::string signals = std::string(kRunDir) + "/signals";
  const pid_t standin = StartStandIn("0.2", signals);
  StartZorvane();
  ASSERT_EQ(Get().Up(), 1);  // one dump round: 0.4 s
  std::filesystem::remove(signals);
  Crowd slow = ScrapeTogether(64);
  EXPECT_EQ(slow.complete, 64) << slow.first_bad;
  // One round is two dumps of 0.2 s; a scrape may arrive just after a round began, and then
  // waits for it and for the next one.
  constexpr auto kRound = 400ms;
#ifdef ZORVANE_SANITIZED
  constexpr auto kSlack = 500ms;  // 64 connections answered under a sanitizer
#else
  constexpr auto kSlack = 100ms;
#endif
  EXPECT_LT(slow.slowest, 2 * kRound + kSlack) << Ms(slow.slowest);
  std::istringstream log(itest::ReadFile(signals));
  int handled = 0;
  for (std::string line; std::getline(log, line);) ++handled;
  // Two rounds (a third at most, if the crowd straddled one); not 64.
  EXPECT_GE(handled, 2);
  EXPECT_LE(handled, 6) << itest::ReadFile(signals);
  StopZorvane();
  ::kill(standin, SIGTERM);
  itest::WaitExit(standin, 5s);
}

TEST_F(ResilienceTest, ScrapersThatGiveUpLeaveNoQueueBehind) {
  StartZorvane();
  ASSERT_EQ(Get().Up(), 1);
  const std::string pid = KeepalivedPid();
  Sh("kill -STOP " + pid);
  // Twenty scrapers give up after half a second each, one after the other, as Prometheus
  // would at a short scrape timeout. One that arrives shortly before a failing collection's
  // last attempt may get that collection's keepalived_up 0 in time; none gets more.
  for (int i = 0; i < 20; ++i) {
    RawClient c;
    ASSERT_TRUE(c.Connect());
    c.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer = c.ReadAll(500ms);
    EXPECT_TRUE(answer.empty() || answer.find("\nkeepalived_up 0\n") != std::string::npos)
        << "keepalived is stopped, yet it answered: " << answer;
  }
  // The next scrape waits at most for the collection in flight and its own, each a failed
  // one of 2 s of retries: never for twenty.
  Scrape next = Get("/metrics", 30s);
  EXPECT_EQ(next.Up(), 0) << next.status << " " << next.body;
  EXPECT_LT(next.took, 2 * kDownScrape + 1s) << Ms(next.took);
  Sh("kill -CONT " + pid);
  Scrape mended = Get("/metrics", 30s);
  EXPECT_EQ(mended.Up(), 1);
  EXPECT_LT(mended.took, kDownScrape + 1s) << Ms(mended.took);
  ExpectRunning();
}

// ---- a hostile Docker Engine --------------------------------------------------------------------

// Container access in front of the test Engine (tests/engine/engine_server.py), which runs its
// execs here in the sandbox beside keepalived and signals keepalived through its pid file; the
// tests make it misbehave.
class ResilienceEngineTest : public ResilienceTest {
 protected:
  void SetUp() override {
    ResilienceTest::SetUp();
    if (IsSkipped()) return;
    dir_ = engine::testing::TempDir::Make();
    ASSERT_TRUE(dir_);
    server_ = std::make_unique<engine::testing::EngineTestServer>(
        dir_->path(), fmt::format(R"({{"ka": {{"state": "running", "id": "4b65657061",
                                               "main_pid_file": "{}"}}}})",
                                  Env("KEEPALIVED_PID_FILE")));
    ASSERT_TRUE(server_->ok()) << server_->failure();
    ::setenv("DOCKER_HOST", server_->docker_host().c_str(), 1);
  }
  void TearDown() override {
    ResilienceTest::TearDown();
    ::unsetenv("DOCKER_HOST");
    server_.reset();
  }

  static constexpr const char* kContainerSettings =
      "keepalived_container_name: ka\nkeepalived_container_tmp_dir: /tmp\n";

  // Runs zorvane's start-up to its end, within `limit`; its output streams kept to 16 MiB.
  static CommandOutput StartUpToTheEnd(std::chrono::seconds limit) {
    std::ofstream("/etc/tamsa-exporter/zorvane.yaml")
        << fmt::format("keepalived_pid: {}\nlog:\n  level: info\n  log_path: {}\n{}",
                       Env("KEEPALIVED_PID_FILE"), kLog, kContainerSettings);
    return RunCommands({{ZORVANE_BIN}},
                       CommandLimits{.timeout = limit, .output_cap = std::size_t{16} << 20})
        .front();
  }

  std::unique_ptr<engine::testing::TempDir> dir_;
  std::unique_ptr<engine::testing::EngineTestServer> server_;
};

// An Engine that never answers, answers without end or sends a huge error body ends start-up
// with status 1, the limit that ran out or the cap named, and a few lines of output.
TEST_F(ResilienceEngineTest, HostileEngineEndsStartUpWithTheBoundNamed) {
  const std::string cap = "the Docker Engine's answer is larger than 256 KiB";
  const struct {
    std::string how;
    std::string named;
  } cases[] = {
      // The version's request takes its 10 s, then the first signal number's: 20 s.
      {R"({"mode": "hang"})", "the Docker Engine did not answer within 10s"},
      {R"({"mode": "endless", "route": "start"})", cap},
      {R"({"mode": "endless"})", cap},
      {R"({"mode": "huge-error"})", cap},
      {R"({"mode": "huge-error", "bytes": 200000})", "... (198976 more bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    server_->Misbehave(c.how);
    const CommandOutput out = StartUpToTheEnd(60s);
    ASSERT_FALSE(out.timed_out) << "start-up did not end: " << out.standard_error.substr(0, 2000);
    EXPECT_EQ(out.exit_code, 1);
    const std::string& log = out.standard_error;
    EXPECT_NE(log.find("level=fatal msg=\"Error getting signum\""), std::string::npos)
        << log.substr(0, 2000);
    EXPECT_NE(log.find(c.named), std::string::npos) << log.substr(0, 2000);
    // A few lines: the Engine's text in them is cut to 1 KiB.
    EXPECT_LE(out.standard_output.size() + log.size() + out.dropped_output, 16u << 10);
  }
}

// The same during scrapes: each is answered, down, with the bound in the log, a few KiB of log
// a scrape, and memory within a generous ceiling; once the Engine behaves again, up.
TEST_F(ResilienceEngineTest, HostileEngineDuringScrapesGivesDownAndBoundedLogs) {
  StartZorvane(0, kContainerSettings);
  ASSERT_EQ(Get().Up(), 1) << Log();
  const struct {
    std::string how;
    std::string named;
  } cases[] = {
      {R"({"mode": "hang"})", "the Docker Engine did not answer within 1s"},
      {R"({"mode": "endless"})", "the Docker Engine's answer is larger than 256 KiB"},
      {R"({"mode": "endless-headers"})", "the Docker Engine's answer is larger than 256 KiB"},
      {R"({"mode": "huge-error"})", "the Docker Engine's answer is larger than 256 KiB"},
      {R"({"mode": "huge-error", "bytes": 200000})", "... (198976 more bytes)"},
  };
  long most_rss = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    server_->Misbehave(c.how);
    const std::size_t log_before = Log().size(), output_before = itest::ReadFile(kOutput).size();
    for (int i = 0; i < 2; ++i) {
      Scrape down = Get("/metrics", 20s);
      EXPECT_EQ(down.Up(), 0) << down.status << " " << down.body.substr(0, 300);
    }
    most_rss = std::max(most_rss, RssKiB(zorvane_));
    const std::string log = Log().substr(std::min(log_before, Log().size()));
    EXPECT_NE(log.find(c.named), std::string::npos) << log.substr(0, 3000);
    // Two scrapes of a few attempts each, a few lines of at most a few KiB an attempt.
    EXPECT_LT(log.size(), 256u << 10);
    EXPECT_LT(itest::ReadFile(kOutput).size() - output_before, 256u << 10);
    server_->Behave();
    EXPECT_EQ(Get("/metrics", 20s).Up(), 1);
  }
  ExpectRunning();
#ifndef ZORVANE_SANITIZED
  EXPECT_LT(most_rss, 100 * 1024) << "RSS KiB";
#endif
}

// ---- the log ------------------------------------------------------------------------------------

// How often `what` occurs in `text`.
std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// "zorvane | head -n1": once standard output has no reader, the log file still gets every line
// and standard error gets one report, not one a line.
TEST_F(ResilienceTest, BrokenStandardOutputCostsTheLogFileNothing) {
  // Close-on-exec, so that zorvane holds only its standard output: no read end of its own
  // keeps the pipe from breaking.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  stdout_to_ = pipe_fds[1];
  StartZorvane();
  ::close(pipe_fds[1]);
  stdout_to_ = -1;
  char first[256];
  ASSERT_GT(::read(pipe_fds[0], first, sizeof first), 0);
  ::close(pipe_fds[0]);
  const std::size_t from = Log().size();
  constexpr std::size_t kHangups = 5;
  for (std::size_t i = 0; i < kHangups; ++i) {
    ASSERT_EQ(::kill(zorvane_, SIGHUP), 0);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(Get().Up(), 1);
  const auto until = Clock::now() + 10s;
  std::string log;
  std::size_t seen = 0;
  while (Clock::now() < until) {
    log = Log().substr(from);
    seen = Occurrences(log, "hangup, ignored");
    if (seen == kHangups) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(seen, kHangups) << log;
  const std::string errors = itest::ReadFile(kOutput);
  EXPECT_EQ(Occurrences(errors, "Failed to write to log"), 1u) << errors;
  EXPECT_NE(errors.find("Failed to write to log, write /dev/stdout: Broken pipe"),
            std::string::npos)
      << errors;
  ExpectRunning();
}

// A check command that prints a line feed and a line of the log's own layout gets one log line,
// its output quoted in it, and forges none.
TEST_F(ResilienceTest, CheckCommandOutputCannotForgeALogLine) {
  const std::string forged = "[INFO] 2024-05-01T10:20:30+08:00  : keepalived is healthy";
  StartZorvane(0, CheckCommandSettings("forger.sh",
                                       "  *) printf 'no\\n" + forged + "\\n'; exit 1 ;;\n", "2s"));
  const std::size_t from = Log().size();
  ASSERT_EQ(Get().Up(), 1);
  const std::string log = Log().substr(from);
  std::size_t failed = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("[INFO] 2024-05-01")) << "a forged line: " << line;
    if (line.find("Check script failed") == std::string::npos) continue;
    ++failed;
    EXPECT_NE(line.find("stdout=\"no\\n" + forged + "\\n\""), std::string::npos) << line;
  }
  EXPECT_GT(failed, 0u) << log;
}

// max_size 0 and a negative max_age are kept (every write rotates the file), and said at
// start-up with the key named.
TEST_F(ResilienceTest, LogLimitsThatRotateEveryWriteAreWarnedOf) {
  StartZorvane(0, "  max_size: 0\n  max_age: -5s\n");
  EXPECT_EQ(Get().Up(), 1);
  const std::string output = itest::ReadFile(kOutput);
  for (std::string warning : {"log max_size is 0: every write will rotate the log file",
                              "log max_age is -5s: every write will rotate the log file"}) {
    const auto at = output.find(warning);
    ASSERT_NE(at, std::string::npos) << output;
    EXPECT_EQ(output.rfind("[WARNING] ", at), output.rfind('\n', at) + 1) << output;
  }
  EXPECT_TRUE(std::filesystem::exists(std::string(kLog) + ".1"));
  ExpectRunning();
}

// ---- scrapes that share a rendered answer --------------------------------------------------------

// The highest resident memory of `pid` while `run` runs, read every millisecond.
long PeakRssKiBDuring(pid_t pid, const std::function<void()>& run) {
  std::atomic<bool> done{false};
  std::atomic<long> peak{RssKiB(pid)};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), RssKiB(pid));
      std::this_thread::sleep_for(1ms);
    }
  });
  run();
  done = true;
  sampler.join();
  return std::max(peak.load(), RssKiB(pid));
}

// 64 scrapes at once of 1,000 instances share their rounds' answers: each gets the whole
// answer, keepalived is asked for two rounds of dumps (a third if the crowd straddles one), and
// the exporter's peak memory stays within a few times that of a lone scrape, where a body and
// a copy of the samples for each scrape would take many times more.
TEST_F(ResilienceTest, SixtyFourScrapesOfAThousandInstancesShareTheirRoundsAnswer) {
  RaiseFdLimit(4096);
  const std::string signals = std::string(kRunDir) + "/many-signals";
  struct StopStandIn {
    pid_t pid;
    ~StopStandIn() {
      ::kill(pid, SIGTERM);
      itest::WaitExit(pid, 5s);
      std::filesystem::remove(Env("KEEPALIVED_PID_FILE"));
    }
  } stop_standin{StartStandIn("0", signals, 1000)};
  ASSERT_FALSE(KeepalivedPid().empty());
  StartZorvane();
  Scrape lone;
  const long lone_peak = PeakRssKiBDuring(zorvane_, [&] { lone = Get("/metrics", 20s); });
  ASSERT_EQ(lone.Up(), 1) << lone.body.substr(0, 300);
  ASSERT_GE(lone.samples->size(), 15000u);  // 15 counters an instance, and more
  std::filesystem::remove(signals);

  Crowd crowd;  // each client connects with a deadline of 20 s
  const long crowd_peak = PeakRssKiBDuring(zorvane_, [&] { crowd = ScrapeTogether(64); });
  EXPECT_EQ(crowd.complete, 64) << crowd.first_bad;
  std::istringstream log(itest::ReadFile(signals));
  int handled = 0;
  for (std::string line; std::getline(log, line);) ++handled;
  // Two dumps a round, two or three rounds; not 64.
  EXPECT_GE(handled, 2);
  EXPECT_LE(handled, 6) << itest::ReadFile(signals);
#ifndef ZORVANE_SANITIZED
  EXPECT_LE(crowd_peak, 4 * lone_peak) << "peak RSS KiB of one scrape " << lone_peak;
#endif
  std::cout << fmt::format(
      "1,000 instances: body {} bytes; peak RSS KiB {} for one scrape, {} for 64 ({:.2f}x); "
      "slowest of 64 {} ms\n",
      lone.body.size(), lone_peak, crowd_peak,
      static_cast<double>(crowd_peak) / static_cast<double>(lone_peak),
      std::chrono::duration_cast<std::chrono::milliseconds>(crowd.slowest).count());
  ExpectRunning();
}

// ---- clients that go while their scrape waits ------------------------------------------------

// zorvane's threads, from /proc.
long ThreadCount(pid_t pid) { return StatusNumber(pid, "Threads:"); }

TEST_F(ResilienceTest, ScrapersThatGoWhileCollectionsHangGiveTheirSlotsBack) {
  constexpr int kClients = 1200;
  constexpr long kWorkerThreads = 64;  // the server's default ceiling
  RaiseFdLimit(8192);
  StartZorvane();
  ASSERT_EQ(Get("/metrics", 20s).Up(), 1);
  // Settled: the descriptors and threads of a zorvane that has served a scrape.
  std::this_thread::sleep_for(500ms);
  const std::size_t fds_before = OpenDescriptors(zorvane_);
  const long threads_before = ThreadCount(zorvane_);
  Sh("kill -STOP " + KeepalivedPid());

  // Every client sends a scrape and goes at once; every fourth half-closes and keeps its
  // socket until the end. The test's own deadline ends the attack.
  const auto deadline = Clock::now() + 60s;
  std::atomic<bool> attacking = true;
  std::atomic<int> sent = 0;
  auto attack = std::async(std::launch::async, [&] {
    std::vector<std::unique_ptr<RawClient>> half_closed;
    for (int i = 0; i < kClients && Clock::now() < deadline; ++i) {
      auto c = std::make_unique<RawClient>();
      if (!c->Connect()) continue;
      c->Send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      ++sent;
      boost::system::error_code ignored;
      if (i % 4 == 0) {
        c->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        half_closed.push_back(std::move(c));
      }
    }
    attacking = false;
    return half_closed.size();
  });
  int probes = 0;
  long threads_peak = 0;
  std::vector<std::string> failed;
  const auto probe = [&] {
    Scrape health = Get("/healthz", 5s);
    ++probes;
    if (health.status != 200) failed.push_back(fmt::format("{} {}", health.status, health.body));
    threads_peak = std::max(threads_peak, ThreadCount(zorvane_));
  };
  while (attacking && Clock::now() < deadline) {
    probe();
    std::this_thread::sleep_for(50ms);
  }
  const std::size_t half_closed = attack.get();
  // A moment after the attack, with the collection still hanging.
  for (int i = 0; i < 10; ++i) {
    probe();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(sent, kClients);
  EXPECT_GT(half_closed, 0u);
  EXPECT_GE(probes, 10);
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << probes << " probes failed, first: "
                              << failed.front();
  // The worker ceiling, besides the threads it had: nothing near one a client.
  EXPECT_LE(threads_peak, threads_before + kWorkerThreads + 8) << "before " << threads_before;

  // Once keepalived answers again, the waiting scrapes end and nothing of the clients stays.
  Sh("kill -CONT " + KeepalivedPid());
  std::size_t fds = 0;
  while (Clock::now() < deadline + 60s && (fds = OpenDescriptors(zorvane_)) > fds_before + 8) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_LE(fds, fds_before + 8) << "before " << fds_before;
  // Scrapes are refused (503) while the requests of the gone clients still hold their places
  // in the queue; each is dropped as soon as a thread takes it up.
  Scrape after;
  while (Clock::now() < deadline + 90s && (after = Get("/metrics", 30s)).Up() != 1) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(after.Up(), 1) << after.status << " " << after.body.substr(0, 300);
  std::cout << fmt::format(
      "{} clients gone ({} half-closed); {} /healthz probes; threads {} before, peak {}; "
      "descriptors {} before, {} after\n",
      sent.load(), half_closed, probes, threads_before, threads_peak, fds_before, fds);
  ExpectRunning();
}

}  // namespace
}  // namespace zorvane
