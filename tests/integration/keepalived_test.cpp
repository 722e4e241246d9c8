// The built binary in front of a real keepalived. The program runs itself inside a sandbox of
// its own (tests/integration/sandbox/keepalived-sandbox: private PID, mount and network
// namespaces with a veth pair), so every test program, and every test case that ctest runs on
// its own, has its own keepalived, /tmp, /run, settings file and 127.0.0.1:8080.
//
// The keepalived is the host's (Debian 12's 2.2.7), or, with ZORVANE_KEEPALIVED_RELEASE set to
// a Debian release, that release's own keepalived, chrooted into the root file system that
// scripts/keepalived-roots made for it; "keepalived" on the exporter's PATH is then that
// release's binary too. ctest runs the program once for each.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <set>

#include "platform/subprocess.h"
#include "process_support.h"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kSandbox =
    std::string(ZORVANE_SOURCE_DIR) + "/tests/integration/sandbox/keepalived-sandbox";
constexpr std::uint16_t kPort = 8080;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The keepalived under test, and what sets its release apart.
struct Release {
  std::string name;     // the Debian release; empty: the host's own keepalived
  std::string version;  // what "keepalived -v" reports
  // The status word of a tracker script whose first run has not ended.
  std::string first_run_status;
  // Whether the dumps keep every entry of an address listed more than once in an instance
  // (2.3.3 drops the repeats when it reads its configuration).
  bool keeps_repeated_addresses;
};

const Release& ReleaseUnderTest() {
  static const Release release = [] {
    const std::string name = Env("ZORVANE_KEEPALIVED_RELEASE");
    const std::map<std::string, Release> known = {
        {"", {"", "2.2.7", "BAD", true}},
        {"bullseye", {"bullseye", "2.1.5", "INIT", true}},
        {"trixie", {"trixie", "2.3.3", "BAD", false}},
    };
    auto it = known.find(name);
    return it != known.end() ? it->second : Release{name, "unknown", "unknown", true};
  }();
  return release;
}

std::string RootsDir() {
  const std::string dir = Env("ZORVANE_KEEPALIVED_ROOTS");
  return dir.empty() ? "/var/cache/zorvane/keepalived-roots" : dir;
}

// Why the keepalived of the release under test cannot run here; empty when it can.
std::string ReleaseUnavailable() {
  const Release& release = ReleaseUnderTest();
  if (release.name.empty()) {
    return ::access("/usr/sbin/keepalived", X_OK) == 0 ? "" : "keepalived is not installed";
  }
  if (release.version == "unknown") return "unknown release " + release.name;
  const std::string root = RootsDir() + "/" + release.name;
  if (::access((root + "/usr/sbin/keepalived").c_str(), X_OK) == 0 &&
      !itest::ReadFile(root + "/.zorvane-root").empty()) {
    return "";
  }
  std::string why = itest::ReadFile(RootsDir() + "/" + release.name + ".unavailable");
  if (why.empty()) why = "it was not made (scripts/keepalived-roots makes it)\n";
  return fmt::format("no root file system with the keepalived of {} in {}: {}", release.name,
                     root, why);
}

// Runs this program again inside a fresh sandbox (no keepalived started: each test starts its
// own), unless it already runs in one, only lists its tests, or cannot (not root, no
// keepalived of the release under test).
std::string SandboxUnavailable() {
  if (std::getenv("KEEPALIVED_SANDBOX") != nullptr) return "";
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  for (const std::string& arg : args) {
    if (arg == "--gtest_list_tests") return "listing only";
  }
  if (::geteuid() != 0) return "a sandbox needs root";
  if (std::string why = ReleaseUnavailable(); !why.empty()) return why;
  std::vector<std::string> argv = {"/bin/bash", kSandbox, "--no-keepalived", "--quiet"};
  if (!ReleaseUnderTest().name.empty()) {
    argv.insert(argv.end(), {"--keepalived-root", RootsDir() + "/" + ReleaseUnderTest().name});
  }
  argv.insert(argv.end(), {"--", std::filesystem::read_symlink("/proc/self/exe").string()});
  argv.insert(argv.end(), args.begin() + 1, args.end());
  std::vector<char*> c_argv;
  for (std::string& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(c_argv[0], c_argv.data());
  return "cannot start the sandbox";
}
const std::string kNoSandbox = SandboxUnavailable();

// In CI every scenario runs: what could only skip here fails instead.
bool MustRun() {
  return !ReleaseUnderTest().name.empty() && itest::InCI() && kNoSandbox != "listing only";
}

// The exposition of a real keepalived with a configuration, kept in the repo, one per
// keepalived release: for our configuration below (no name), or for one of tests/fixtures.
std::string GoldenFile(const std::string& config = "") {
  return fmt::format("{}/tests/golden/keepalived-{}{}{}-metrics.txt", ZORVANE_SOURCE_DIR,
                     ReleaseUnderTest().version, config.empty() ? "" : "-", config);
}

// A configuration kept in tests/fixtures beside the dumps that the keepalived of the release
// under test wrote with it.
std::string FixtureConf(const std::string& name) {
  const std::string path = fmt::format("{}/keepalived-{}/{}.conf", ZORVANE_FIXTURES_DIR,
                                       ReleaseUnderTest().version, name);
  const std::string text = itest::ReadFile(path);
  EXPECT_FALSE(text.empty()) << "cannot read " << path;
  return text;
}

// Our keepalived: a MASTER with two VIPs and an excluded one, an instance held in FAULT by a
// failing tracker script, an IPv6 instance (VRRP version 3) whose tracker script fails while
// /run/zorvane-fail exists, an instance without VIPs on vb whose tracker script is still
// running when scraped, and two instances whose names hold ":" and "=", with VIPs written with
// a broadcast address ("brd ... dev ..."), one of them on another interface than its instance.
// The scripts are named by their paths under /usr: keepalived 2.3.3 with script security
// leaves out of its dump a script named through the /bin link of a merged-/usr system.
constexpr const char* kKeepalivedConf = R"(global_defs {
  router_id zorvane_test
  enable_script_security
  script_user root
}
vrrp_script chk_good {
  script "/usr/bin/true"
  interval 1
}
vrrp_script chk_bad {
  script "/usr/bin/false"
  interval 1
}
vrrp_script chk_toggle {
  script "/usr/bin/test ! -e /run/zorvane-fail"
  interval 1
  fall 1
  rise 1
}
vrrp_script chk_slow {
  script "/usr/bin/sleep 1000"
  interval 1000
  timeout 1000
}
vrrp_instance VI_MASTER {
  state MASTER
  interface va
  virtual_router_id 51
  priority 200
  advert_int 1
  virtual_ipaddress {
    192.0.2.100/32 dev va
    192.0.2.101/32 dev va label va:1
  }
  virtual_ipaddress_excluded {
    192.0.2.150/32 dev va
  }
  track_script {
    chk_good
  }
}
vrrp_instance VI_FAULT {
  state BACKUP
  interface va
  virtual_router_id 52
  priority 100
  advert_int 1
  virtual_ipaddress {
    192.0.2.200/32 dev va
  }
  track_script {
    chk_bad
  }
}
vrrp_instance VI_V6 {
  version 3
  state BACKUP
  interface va
  virtual_router_id 53
  priority 100
  advert_int 1
  virtual_ipaddress {
    fd00::100/128 dev va
  }
  track_script {
    chk_toggle
  }
}
vrrp_instance VI_NOVIP {
  state BACKUP
  interface vb
  virtual_router_id 54
  priority 100
  advert_int 1
  track_script {
    chk_slow weight 10
  }
}
vrrp_instance VI_web:1 {
  state MASTER
  interface va
  virtual_router_id 55
  priority 200
  advert_int 1
  virtual_ipaddress {
    198.51.100.10/24 brd 198.51.100.255 dev va
  }
  virtual_ipaddress_excluded {
    203.0.113.10/24 brd 203.0.113.255 dev vb
  }
}
vrrp_instance VI_db=2 {
  state MASTER
  interface vb
  virtual_router_id 56
  priority 200
  advert_int 1
  virtual_ipaddress {
    198.51.100.20/24 brd + dev va
  }
}
)";

// The check command: is the address on an interface here?
constexpr const char* kCheck = "ip -o addr show | grep -qwF";

CommandOutput Sh(const std::string& script) { return RunCommand({"/bin/sh", "-c", script}); }

// Samples of an exposition: "name{labels}" -> value.
using Samples = std::map<std::string, double>;

Samples ParseSamples(const std::string& body) {
  Samples out;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}
// The exporter's own families, on every scrape whether keepalived answers or not: its process
// vitals, build information and account of the collections.
bool IsExporterOwn(const std::string& key) {
  return key.starts_with("process_") || key.starts_with("zorvane_") ||
         key.starts_with("keepalived_exporter_collection_");
}

// A scrape's samples less the exporter's own.
Samples FromKeepalived(const Samples& samples) {
  Samples out;
  for (const auto& [key, v] : samples) {
    if (!IsExporterOwn(key)) out[key] = v;
  }
  return out;
}

// The samples (name and labels) that an exposition holds more than once.
std::vector<std::string> RepeatedSamples(const std::string& body) {
  std::map<std::string, int> seen;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') ++seen[line.substr(0, line.rfind(' '))];
  }
  std::vector<std::string> out;
  for (const auto& [key, n] : seen) {
    if (n > 1) out.push_back(key);
  }
  return out;
}

// The lines of a log at a level ("ERROR", "WARNING") that hold every one of the texts.
std::vector<std::string> LogLines(const std::string& log, const std::string& level,
                                  const std::vector<std::string>& texts = {}) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("[" + level + "]")) continue;
    if (std::all_of(texts.begin(), texts.end(),
                    [&](const std::string& t) { return line.find(t) != std::string::npos; })) {
      out.push_back(line);
    }
  }
  return out;
}

// An exposition as its golden file keeps it. What changes from run to run is written as a
// letter: counters as N, the state of the scripts that run every second (idle or running at
// the moment of the dump) as S, times, durations and the exporter's process vitals as T, and
// the exporter's own version and revision as V.
std::string Masked(const std::string& body) {
  static const std::regex counter(R"(^(keepalived_\w+_total(\{[^}]*\})?) \S+$)");
  static const std::regex busy(
      R"re(^(keepalived_script_state\{name="chk_(good|bad|toggle)"\}) [01]$)re");
  static const std::regex varying(
      R"(^((process_\w+|keepalived_exporter_collection_duration_seconds|)"
      R"(keepalived_vrrp_last_transition_timestamp_seconds)(\{[^}]*\})?) \S+$)");
  static const std::regex build(R"re(^zorvane_build_info\{.*\} 1$)re");
  std::string out;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    line = std::regex_replace(line, counter, "$1 N");
    line = std::regex_replace(line, varying, "$1 T");
    line = std::regex_replace(line, build, R"(zorvane_build_info{revision="V",version="V"} 1)");
    out += std::regex_replace(line, busy, "$1 S") + "\n";
  }
  return out;
}

// Compares a scrape with the golden exposition of a configuration (GoldenFile): in text mode
// with the whole file, in JSON mode with the file less the tracker scripts, which the JSON dump
// does not hold. ZORVANE_UPDATE_GOLDEN=1 rewrites the file from the text-mode scrape, so that
// a test scrapes in text mode first.
void ExpectGolden(const std::string& config, const std::string& body, bool json) {
  const std::string golden = GoldenFile(config);
  if (!json && Env("ZORVANE_UPDATE_GOLDEN") == "1") {
    std::ofstream(golden, std::ios::binary) << Masked(body);
    std::cout << "rewrote " << golden << "\n";
  }
  const std::string text = itest::ReadFile(golden);
  ASSERT_FALSE(text.empty()) << golden << " is missing; ZORVANE_UPDATE_GOLDEN=1 writes it";
  std::string want;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!json || line.find("keepalived_script_") == std::string::npos) want += line + "\n";
  }
  EXPECT_EQ(Masked(body), want) << "the exposition differs from " << golden
                                << (json ? " (JSON mode)" : " (text mode)");
}

// Per instance, the value of some lines of keepalived.data ("Effective priority",
// "Last transition"): the first word after " = ".
std::map<std::string, std::map<std::string, std::string>> DataDump() {
  std::map<std::string, std::map<std::string, std::string>> out;
  std::istringstream in(itest::ReadFile("/tmp/keepalived.data"));
  std::string instance;
  const std::regex header(R"(^ VRRP Instance = (.*\S))"), line_re(R"(^   ([^=]*\S) = (\S+))");
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, m, header)) {
      instance = m[1];
    } else if (!line.starts_with("   ")) {
      instance.clear();
    } else if (!instance.empty() && std::regex_search(line, m, line_re)) {
      out[instance].emplace(m[1], m[2]);
    }
  }
  return out;
}

struct Scrape {
  int status = 0;
  std::string body;
  std::chrono::milliseconds took{};
  Samples samples;
};

class KeepalivedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (MustRun() && !kNoSandbox.empty()) FAIL() << kNoSandbox;
    if (!kNoSandbox.empty()) GTEST_SKIP() << kNoSandbox;
    Sh("rm -f /run/zorvane-fail /tmp/keepalived.* && ip link set vb up");
  }
  void TearDown() override {
    StopZorvane();
    Sh(Env("KEEPALIVED_SANDBOX") + " keepalived stop");
  }

  // Starts keepalived with a configuration, and options beside the sandbox's own ("-P").
  static void StartKeepalived(const std::string& conf = kKeepalivedConf,
                              const std::string& options = "") {
    std::ofstream(Env("KEEPALIVED_CONF")) << conf;
    CommandOutput out = Sh(fmt::format("KEEPALIVED_EXTRA_ARGS='{}' {} keepalived restart", options,
                                       Env("KEEPALIVED_SANDBOX")));
    ASSERT_TRUE(out.status.ok()) << out.standard_error;
    // The keepalived that runs is the release under test: chrooted into its root, or not at all.
    const std::string release = ReleaseUnderTest().name;
    const std::string want = release.empty() ? "/" : RootsDir() + "/" + release;
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(fmt::format("/proc/{}/root", KeepalivedPid()), ec)
                  .string(),
              std::filesystem::weakly_canonical(want).string());
  }
  static std::int64_t KeepalivedPid() {
    return std::stoll(itest::ReadFile(Env("KEEPALIVED_PID_FILE")));
  }

  // Writes the fixed settings file and starts the built binary in front of keepalived. Each
  // dump mode logs to a file of its own.
  void StartZorvane(bool json = false, const std::string& check = kCheck) {
    std::ofstream("/etc/tamsa-exporter/zorvane.yaml")
        << fmt::format("keepalived_pid: {}\nkeepalived_json: {}\nkeepalived_check_script: {}\n"
                       "log:\n  level: info\n  log_path: {}\n",
                       Env("KEEPALIVED_PID_FILE"), json, check, LogFile(json));
    std::fflush(nullptr);
    zorvane_ = ::fork();
    if (zorvane_ == 0) {
      const int fd = ::open(dir_.File("output").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl(ZORVANE_BIN, ZORVANE_BIN, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(itest::WaitHealthy(kPort)) << itest::ReadFile(dir_.File("output"));
  }
  void StopZorvane() {
    if (zorvane_ <= 0) return;
    ::kill(zorvane_, SIGTERM);
    if (!itest::WaitExit(zorvane_, 10s)) {
      ::kill(zorvane_, SIGKILL);
      ::waitpid(zorvane_, nullptr, 0);
    }
    zorvane_ = 0;
  }
  std::string LogFile(bool json) const {
    return dir_.File(json ? "zorvane-json.log" : "zorvane.log");
  }
  std::string Log(bool json = false) const { return itest::ReadFile(LogFile(json)); }

  static Scrape Get() {
    Scrape s;
    const auto start = std::chrono::steady_clock::now();
    http::testing::Connection c(kPort, 10s);
    auto answer = c.Get("/metrics");
    s.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (answer) {
      s.status = answer->result_int();
      s.body = answer->body();
      s.samples = ParseSamples(s.body);
    }
    return s;
  }

  // Scrapes until `ready` holds. keepalived settles its states within a few seconds, but the
  // time varies by release (2.3.3 can take more than 4 s to make the IPv6 instance MASTER): the
  // bound is only for a keepalived that never gets there.
  static Scrape GetWhen(const std::function<bool(const Samples&)>& ready,
                        std::chrono::seconds timeout = 60s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    Scrape s = Get();
    while (!ready(s.samples) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(200ms);
      s = Get();
    }
    return s;
  }

  static bool Settled(const Samples& s) {
    auto at = [&](const std::string& key) {
      auto it = s.find(key);
      return it == s.end() ? -1.0 : it->second;
    };
    return at(R"(keepalived_vrrp_state{iname="VI_MASTER",intf="va",ip_address="192.0.2.100",vrid="51"})") == 2 &&
           at(R"(keepalived_vrrp_state{iname="VI_FAULT",intf="va",ip_address="192.0.2.200",vrid="52"})") == 3 &&
           at(R"(keepalived_vrrp_state{iname="VI_V6",intf="va",ip_address="fd00::100",vrid="53"})") == 2 &&
           at(R"(keepalived_vrrp_state{iname="VI_NOVIP",intf="vb",ip_address="",vrid="54"})") == 2 &&
           at(R"(keepalived_vrrp_state{iname="VI_web:1",intf="va",ip_address="198.51.100.10/24",vrid="55"})") == 2 &&
           at(R"(keepalived_vrrp_state{iname="VI_db=2",intf="va",ip_address="198.51.100.20/24",vrid="56"})") == 2 &&
           at(R"(keepalived_script_status{name="chk_good"})") == 1 &&
           at(R"(keepalived_script_status{name="chk_bad"})") == 0;
  }

  // Every instance MASTER: each of its addresses, excluded ones too, in state 2.
  static bool AllMaster(const Samples& s) {
    int addresses = 0;
    for (const auto& [key, v] : s) {
      if (key.starts_with("keepalived_vrrp_state{") ||
          key.starts_with("keepalived_vrrp_excluded_state{")) {
        if (v != 2) return false;
        ++addresses;
      }
    }
    return addresses > 0;
  }

  // Starts zorvane in a dump mode in front of a keepalived that runs no VRRP instance: every
  // scrape answers keepalived_up 1, no collection fails, nothing is logged as an error, and the
  // exposition is the golden one of the configuration.
  void ExpectUpWithoutInstances(const std::string& config, bool json) {
    StartZorvane(json);
    Scrape s = Get();
    ASSERT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(s.samples.at("keepalived_up"), 1) << s.body;
    EXPECT_EQ(s.samples.at("keepalived_exporter_collection_failures_total"), 0);
    ExpectGolden(config, s.body, json);
    EXPECT_EQ(Get().samples.at("keepalived_up"), 1);
    EXPECT_THAT(LogLines(Log(json), "ERROR"), IsEmpty());
  }

  itest::TempDir dir_;
  pid_t zorvane_ = 0;
};

// One instance's counters as keepalived wrote them in keepalived.stats.
std::map<std::string, std::map<std::string, double>> StatsDump() {
  std::map<std::string, std::map<std::string, double>> out;
  std::istringstream in(itest::ReadFile("/tmp/keepalived.stats"));
  std::string instance, section;
  const std::regex header(R"(^VRRP Instance: (.*\S))"), group(R"(^  (\S[^:]*):\s*$)"),
      value(R"(^( +)(\S[^:]*): (\d+)$)");
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, m, header)) {
      instance = m[1];
      section.clear();
    } else if (std::regex_match(line, m, group)) {
      section = m[1];
    } else if (std::regex_match(line, m, value)) {
      if (m[1].length() == 2) section.clear();  // "  Became master: 1"
      out[instance][section.empty() ? m[2].str() : section + "/" + m[2].str()] = std::stod(m[3]);
    }
  }
  return out;
}

TEST_F(KeepalivedTest, EveryFamilyMatchesWhatKeepalivedReports) {
  // The keepalived on the PATH, which zorvane asks for its version and signal numbers, is the
  // release under test.
  CommandOutput version = Sh("keepalived -v 2>&1");
  ASSERT_THAT(version.standard_output,
              HasSubstr(fmt::format("Keepalived v{} ", ReleaseUnderTest().version)));
  StartKeepalived();
  StartZorvane();
  Scrape s = GetWhen(Settled);
  ASSERT_EQ(s.status, 200);
  ASSERT_TRUE(Settled(s.samples)) << s.body;
  const Samples& got = s.samples;

  EXPECT_EQ(got.at("keepalived_up"), 1);
  // VIPs: the state of the instance for each address; the excluded ones in their own family; an
  // instance without VIPs once, with an empty address. The interface of an address is the one
  // after its "dev", past a broadcast address.
  const Samples vip_states = {
      {R"(keepalived_vrrp_state{iname="VI_MASTER",intf="va",ip_address="192.0.2.100",vrid="51"})", 2},
      {R"(keepalived_vrrp_state{iname="VI_MASTER",intf="va",ip_address="192.0.2.101",vrid="51"})", 2},
      {R"(keepalived_vrrp_state{iname="VI_FAULT",intf="va",ip_address="192.0.2.200",vrid="52"})", 3},
      {R"(keepalived_vrrp_state{iname="VI_V6",intf="va",ip_address="fd00::100",vrid="53"})", 2},
      {R"(keepalived_vrrp_state{iname="VI_NOVIP",intf="vb",ip_address="",vrid="54"})", 2},
      {R"(keepalived_vrrp_state{iname="VI_web:1",intf="va",ip_address="198.51.100.10/24",vrid="55"})", 2},
      {R"(keepalived_vrrp_state{iname="VI_db=2",intf="va",ip_address="198.51.100.20/24",vrid="56"})", 2},
      {R"(keepalived_vrrp_excluded_state{iname="VI_MASTER",intf="va",ip_address="192.0.2.150",vrid="51"})", 2},
      {R"(keepalived_vrrp_excluded_state{iname="VI_web:1",intf="vb",ip_address="203.0.113.10/24",vrid="55"})", 2},
  };
  Samples states;
  for (const auto& [key, v] : got) {
    if (key.starts_with("keepalived_vrrp_state{") ||
        key.starts_with("keepalived_vrrp_excluded_state{")) {
      states[key] = v;
    }
  }
  EXPECT_EQ(states, vip_states);

  // The check command ran once per VIP: present on an interface (MASTER) or not (FAULT).
  const Samples checks = {
      {R"(keepalived_exporter_check_script_status{iname="VI_MASTER",intf="va",ip_address="192.0.2.100",vrid="51"})", 1},
      {R"(keepalived_exporter_check_script_status{iname="VI_MASTER",intf="va",ip_address="192.0.2.101",vrid="51"})", 1},
      {R"(keepalived_exporter_check_script_status{iname="VI_FAULT",intf="va",ip_address="192.0.2.200",vrid="52"})", 0},
      {R"(keepalived_exporter_check_script_status{iname="VI_V6",intf="va",ip_address="fd00::100",vrid="53"})", 1},
      {R"(keepalived_exporter_check_script_status{iname="VI_web:1",intf="va",ip_address="198.51.100.10/24",vrid="55"})", 1},
      {R"(keepalived_exporter_check_script_status{iname="VI_db=2",intf="va",ip_address="198.51.100.20/24",vrid="56"})", 1},
  };
  Samples checked;
  for (const auto& [key, v] : got) {
    if (key.starts_with("keepalived_exporter_check_script_status")) checked[key] = v;
  }
  EXPECT_EQ(checked, checks);

  // Tracker scripts: status GOOD 1 / BAD 0, state idle 0 / running 1 (chk_slow never ends).
  EXPECT_EQ(got.at(R"(keepalived_script_status{name="chk_good"})"), 1);
  EXPECT_EQ(got.at(R"(keepalived_script_status{name="chk_bad"})"), 0);
  EXPECT_EQ(got.at(R"(keepalived_script_status{name="chk_toggle"})"), 1);
  // A script whose first run has not ended: 2.2.7 and 2.3.3 say BAD; 2.1.5 says INIT, a word
  // that is neither status, so there is no sample and a warning names it.
  const std::string slow_status = R"(keepalived_script_status{name="chk_slow"})";
  if (ReleaseUnderTest().first_run_status == "INIT") {
    EXPECT_FALSE(got.contains(slow_status));
    EXPECT_THAT(Log(), HasSubstr("status=INIT name=chk_slow  Unknown status"));
  } else {
    EXPECT_EQ(got.at(slow_status), 0);
  }
  // The one-second scripts are idle or, at the moment of the dump, running.
  EXPECT_THAT(got.at(R"(keepalived_script_state{name="chk_good"})"), ::testing::AnyOf(0, 1));
  EXPECT_EQ(got.at(R"(keepalived_script_state{name="chk_slow"})"), 1);

  // Counters: exactly the numbers of the stats dump this scrape made keepalived write, and the
  // gratuitous ARP delay of its data dump.
  const std::map<std::string, std::string> counters = {
      {"advertisements_received_total", "Advertisements/Received"},
      {"advertisements_sent_total", "Advertisements/Sent"},
      {"become_master_total", "Became master"},
      {"release_master_total", "Released master"},
      {"packet_length_errors_total", "Packet Errors/Length"},
      {"advertisements_interval_errors_total", "Packet Errors/Advertisement Interval"},
      {"ip_ttl_errors_total", "Packet Errors/TTL"},
      {"invalid_type_received_total", "Packet Errors/Invalid Type"},
      {"address_list_errors_total", "Packet Errors/Address List"},
      {"authentication_invalid_total", "Authentication Errors/Invalid Type"},
      {"authentication_mismatch_total", "Authentication Errors/Type Mismatch"},
      {"authentication_failure_total", "Authentication Errors/Failure"},
      {"priority_zero_received_total", "Priority Zero/Received"},
      {"priority_zero_sent_total", "Priority Zero/Sent"},
  };
  const auto dump = StatsDump();
  const std::map<std::string, std::pair<std::string, int>> instances = {
      {"VI_MASTER", {"va", 51}}, {"VI_FAULT", {"va", 52}}, {"VI_V6", {"va", 53}},
      {"VI_NOVIP", {"vb", 54}}, {"VI_web:1", {"va", 55}}, {"VI_db=2", {"vb", 56}}};
  ASSERT_EQ(dump.size(), instances.size()) << itest::ReadFile("/tmp/keepalived.stats");
  for (const auto& [iname, where] : instances) {
    SCOPED_TRACE(iname);
    const std::string labels =
        fmt::format(R"({{iname="{}",intf="{}",vrid="{}"}})", iname, where.first, where.second);
    for (const auto& [family, field] : counters) {
      ASSERT_TRUE(dump.at(iname).contains(field)) << field;
      EXPECT_EQ(got.at("keepalived_" + family + labels), dump.at(iname).at(field)) << family;
    }
    EXPECT_EQ(got.at("keepalived_gratuitous_arp_delay_total" + labels), 5);
  }
  EXPECT_GT(got.at(R"(keepalived_advertisements_sent_total{iname="VI_MASTER",intf="va",vrid="51"})"), 0);
  EXPECT_GE(got.at(R"(keepalived_become_master_total{iname="VI_MASTER",intf="va",vrid="51"})"), 1);

  // Priorities, the wanted state and the last transition, per instance: the configured
  // priority, the effective one and the transition time of the data dump this scrape made
  // keepalived write, and a wanted state that is the state the instance settled in.
  const std::map<std::string, int> configured = {{"VI_MASTER", 200}, {"VI_FAULT", 100},
                                                 {"VI_V6", 100},     {"VI_NOVIP", 100},
                                                 {"VI_web:1", 200},  {"VI_db=2", 200}};
  const std::map<std::string, int> settled = {{"VI_MASTER", 2}, {"VI_FAULT", 3}, {"VI_V6", 2},
                                              {"VI_NOVIP", 2},  {"VI_web:1", 2}, {"VI_db=2", 2}};
  const auto data = DataDump();
  const double now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  for (const auto& [iname, where] : instances) {
    SCOPED_TRACE(iname);
    const std::string labels =
        fmt::format(R"({{iname="{}",intf="{}",vrid="{}"}})", iname, where.first, where.second);
    ASSERT_TRUE(data.contains(iname)) << itest::ReadFile("/tmp/keepalived.data");
    EXPECT_EQ(got.at("keepalived_vrrp_base_priority" + labels), configured.at(iname));
    EXPECT_EQ(got.at("keepalived_vrrp_effective_priority" + labels),
              std::stod(data.at(iname).at("Effective priority")));
    EXPECT_EQ(got.at("keepalived_vrrp_wanted_state" + labels), settled.at(iname));
    const double transition = got.at("keepalived_vrrp_last_transition_timestamp_seconds" + labels);
    EXPECT_EQ(transition, std::stod(data.at(iname).at("Last transition")));
    EXPECT_GT(transition, now - 600);
    EXPECT_LE(transition, now);
  }
  // Whether keepalived installed each VIP, which the check command sees on the interfaces.
  Samples installed;
  for (const auto& [key, v] : got) {
    if (key.starts_with("keepalived_vrrp_vip_installed{")) installed[key] = v;
  }
  Samples want_installed;
  for (const auto& [key, v] : checks) {
    want_installed["keepalived_vrrp_vip_installed" + key.substr(key.find('{'))] = v;
  }
  EXPECT_EQ(installed, want_installed);
  EXPECT_EQ(got.at(fmt::format(R"(keepalived_build_info{{version="{}"}})",
                               ReleaseUnderTest().version)),
            1);

  // The exporter's own families, with plausible values.
  EXPECT_EQ(got.at("keepalived_exporter_collection_failures_total"), 0);
  EXPECT_GT(got.at("keepalived_exporter_collection_duration_seconds"), 0);
  EXPECT_LT(got.at("keepalived_exporter_collection_duration_seconds"), 5);
  EXPECT_GT(got.at("process_open_fds"), 0);
  EXPECT_GT(got.at("process_resident_memory_bytes"), 0);
  EXPECT_GT(got.at("process_start_time_seconds"), now - 600);
  EXPECT_LE(got.at("process_start_time_seconds"), now + 1);

  // Nothing else: the 21 families, the 8 added beside them, and the exporter's own 7.
  std::set<std::string> families;
  for (const auto& [key, v] : got) families.insert(key.substr(0, key.find('{')));
  const std::set<std::string> want_families = {
      "keepalived_address_list_errors_total", "keepalived_advertisements_interval_errors_total",
      "keepalived_advertisements_received_total", "keepalived_advertisements_sent_total",
      "keepalived_authentication_failure_total", "keepalived_authentication_invalid_total",
      "keepalived_authentication_mismatch_total", "keepalived_become_master_total",
      "keepalived_exporter_check_script_status", "keepalived_gratuitous_arp_delay_total",
      "keepalived_invalid_type_received_total", "keepalived_ip_ttl_errors_total",
      "keepalived_packet_length_errors_total", "keepalived_priority_zero_received_total",
      "keepalived_priority_zero_sent_total", "keepalived_release_master_total",
      "keepalived_script_state", "keepalived_script_status", "keepalived_up",
      "keepalived_vrrp_excluded_state", "keepalived_vrrp_state",
      // added
      "keepalived_build_info", "keepalived_exporter_collection_duration_seconds",
      "keepalived_exporter_collection_failures_total", "keepalived_vrrp_base_priority",
      "keepalived_vrrp_effective_priority", "keepalived_vrrp_last_transition_timestamp_seconds",
      "keepalived_vrrp_vip_installed", "keepalived_vrrp_wanted_state",
      // the exporter's own
      "process_cpu_seconds_total", "process_max_fds", "process_open_fds",
      "process_resident_memory_bytes", "process_start_time_seconds",
      "process_virtual_memory_bytes", "zorvane_build_info"};
  EXPECT_EQ(families, want_families) << s.body;
}

TEST_F(KeepalivedTest, TheVeryNextScrapeShowsAChangeOfState) {
  StartKeepalived();
  StartZorvane();
  ASSERT_TRUE(Settled(GetWhen(Settled).samples));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The tracker script starts failing; keepalived takes VI_V6 to FAULT and its VIP off va.
    Sh("touch /run/zorvane-fail");
    ASSERT_TRUE(Sh("for i in $(seq 100); do ip -6 addr show dev va | grep -q fd00::100 || exit 0;"
                   " sleep 0.1; done; exit 1").status.ok());
    Scrape s = Get();
    EXPECT_EQ(s.samples[R"(keepalived_vrrp_state{iname="VI_V6",intf="va",ip_address="fd00::100",vrid="53"})"], 3);
    EXPECT_EQ(s.samples[R"(keepalived_script_status{name="chk_toggle"})"], 0);

    // And back: MASTER again once the VIP is back.
    Sh("rm -f /run/zorvane-fail");
    ASSERT_TRUE(Sh("for i in $(seq 100); do ip -6 addr show dev va | grep -q fd00::100 && exit 0;"
                   " sleep 0.1; done; exit 1").status.ok());
    s = Get();
    EXPECT_EQ(s.samples[R"(keepalived_vrrp_state{iname="VI_V6",intf="va",ip_address="fd00::100",vrid="53"})"], 2);
    EXPECT_EQ(s.samples[R"(keepalived_script_status{name="chk_toggle"})"], 1);
  }
  // An interface taken down: VI_NOVIP on vb goes to FAULT.
  ASSERT_TRUE(Sh("ip link set vb down").status.ok());
  Scrape s = GetWhen([](const Samples& got) {
    auto it = got.find(R"(keepalived_vrrp_state{iname="VI_NOVIP",intf="vb",ip_address="",vrid="54"})");
    return it != got.end() && it->second == 3;
  }, 20s);
  EXPECT_EQ(s.samples[R"(keepalived_vrrp_state{iname="VI_NOVIP",intf="vb",ip_address="",vrid="54"})"], 3);
}

TEST_F(KeepalivedTest, StoppedRestartedAndStrangerKeepalived) {
  StartKeepalived();
  StartZorvane();
  ASSERT_EQ(Get().samples.at("keepalived_up"), 1);

  // Stopped: the pid file names a process that is gone.
  const std::int64_t first = KeepalivedPid();
  ASSERT_TRUE(Sh(Env("KEEPALIVED_SANDBOX") + " keepalived stop").status.ok());
  std::ofstream(Env("KEEPALIVED_PID_FILE")) << first << "\n";
  Scrape down = Get();
  EXPECT_EQ(down.status, 200);
  // Of keepalived's families only keepalived_up 0; the exporter's own are all there, and count
  // the failed collection.
  EXPECT_EQ(FromKeepalived(down.samples), (Samples{{"keepalived_up", 0}}));
  EXPECT_EQ(down.samples.at("keepalived_exporter_collection_failures_total"), 1) << down.body;
  EXPECT_GT(down.samples.at("keepalived_exporter_collection_duration_seconds"), 1) << down.body;
  for (const char* own : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                          "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                          "process_start_time_seconds"}) {
    EXPECT_TRUE(down.samples.contains(own)) << own;
  }
  EXPECT_LE(down.took, 2600ms);

  // Restarted with another pid: back at the next scrape.
  StartKeepalived();
  ASSERT_NE(KeepalivedPid(), first);
  EXPECT_EQ(Get().samples.at("keepalived_up"), 1);

  // The pid file names another program, which a dump signal would end: it is left alone.
  const pid_t stranger = ::fork();
  if (stranger == 0) {
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(Sh(fmt::format("for i in $(seq 100); do [ \"$(cat /proc/{}/comm)\" = sleep ] && "
                             "exit 0; sleep 0.05; done; exit 1", stranger)).status.ok());
  std::ofstream(Env("KEEPALIVED_PID_FILE")) << stranger << "\n";
  Scrape strange = Get();
  EXPECT_EQ(strange.status, 200);
  EXPECT_EQ(FromKeepalived(strange.samples), (Samples{{"keepalived_up", 0}}));
  int status = 0;
  EXPECT_EQ(::waitpid(stranger, &status, WNOHANG), 0) << "the stranger was signalled";
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
  const std::string log = Log();
  // The reason reaches the log file too.
  EXPECT_NE(log.find(fmt::format("pid={} error=\"process {} is ", stranger, stranger)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("not keepalived\"  Failed to send signal"), std::string::npos) << log;
}

TEST_F(KeepalivedTest, DumpsThatCannotBeWrittenOrRead) {
  StartKeepalived();
  StartZorvane();
  ASSERT_EQ(Get().samples.at("keepalived_up"), 1);
  // A directory in the dump's place: keepalived cannot write it, zorvane cannot read it.
  for (const std::string name : {"keepalived.data", "keepalived.stats"}) {
    SCOPED_TRACE(name);
    std::filesystem::remove("/tmp/" + name);
    std::filesystem::create_directory("/tmp/" + name);
    Scrape s = Get();
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(FromKeepalived(s.samples), (Samples{{"keepalived_up", 0}}));
    // The 2 s of retries, and at most one more wait for the dumps (500 ms).
    EXPECT_LE(s.took, 3000ms);
    std::filesystem::remove("/tmp/" + name);
    EXPECT_EQ(Get().samples.at("keepalived_up"), 1);
  }
  EXPECT_NE(Log().find("Keepalived did not write its dump files in time"), std::string::npos);
}

TEST_F(KeepalivedTest, JsonModeAgainstTheSameKeepalived) {
  CommandOutput signum = RunCommand({"keepalived", "--signum=JSON"});
  ASSERT_TRUE(signum.status.ok());
  EXPECT_EQ(signum.standard_output, "36\n");
  StartKeepalived();
  StartZorvane(true);
  Scrape s = GetWhen([](const Samples& got) {
    auto it = got.find(R"(keepalived_vrrp_state{iname="VI_V6",intf="va",ip_address="fd00::100",vrid="53"})");
    return it != got.end() && it->second == 2;
  });
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(s.samples.at("keepalived_up"), 1);
  // The JSON dump this scrape made keepalived write.
  const auto json = nlohmann::json::parse(itest::ReadFile("/tmp/keepalived.json"));
  ASSERT_EQ(json.size(), 6u);
  for (const auto& instance : json) {
    const auto& data = instance.at("data");
    const std::string iname = data.at("iname");
    SCOPED_TRACE(iname);
    const std::string labels = fmt::format(R"(iname="{}",intf="{}",vrid="{}")", iname,
                                           data.at("ifp_ifname").get<std::string>(),
                                           data.at("vrid").get<int>());
    EXPECT_EQ(s.samples.at(fmt::format("keepalived_advertisements_sent_total{{{}}}", labels)),
              instance.at("stats").at("advert_sent").get<double>());
    for (const auto& [key, v] : s.samples) {
      if (key.starts_with("keepalived_vrrp_state{iname=\"" + iname + "\"")) {
        EXPECT_EQ(v, data.at("state").get<double>()) << key;
      }
    }
    // The priorities, the wanted state and the last transition of the same dump.
    for (const auto& [family, field] : std::map<std::string, std::string>{
             {"vrrp_base_priority", "base_priority"},
             {"vrrp_effective_priority", "effective_priority"},
             {"vrrp_wanted_state", "wantstate"},
             {"vrrp_last_transition_timestamp_seconds", "last_transition"}}) {
      EXPECT_EQ(s.samples.at(fmt::format("keepalived_{}{{{}}}", family, labels)),
                data.at(field).get<double>())
          << family;
    }
    // Installed: the addresses whose description ends in "set".
    for (const auto& vip : data.value("vips", nlohmann::json::array())) {
      const std::string text = vip.get<std::string>();
      const std::string address = text.substr(0, text.find(' '));
      const std::size_t dev = text.find(" dev ") + 5;
      const std::string intf = text.substr(dev, text.find(' ', dev) - dev);
      const std::string key = fmt::format(
          R"(keepalived_vrrp_vip_installed{{iname="{}",intf="{}",ip_address="{}",vrid="{}"}})",
          iname, intf, address, data.at("vrid").get<int>());
      ASSERT_TRUE(s.samples.contains(key)) << key;
      EXPECT_EQ(s.samples.at(key), text.ends_with(" set") ? 1 : 0) << key;
    }
  }
  // The names and the "brd ... dev ..." addresses read as in text mode.
  EXPECT_EQ(s.samples.at(R"(keepalived_vrrp_state{iname="VI_web:1",intf="va",ip_address="198.51.100.10/24",vrid="55"})"), 2);
  EXPECT_EQ(s.samples.at(R"(keepalived_vrrp_excluded_state{iname="VI_web:1",intf="vb",ip_address="203.0.113.10/24",vrid="55"})"), 2);
  EXPECT_EQ(s.samples.at(R"(keepalived_vrrp_state{iname="VI_db=2",intf="va",ip_address="198.51.100.20/24",vrid="56"})"), 2);
  // JSON mode has no tracker scripts.
  for (const auto& [key, v] : s.samples) EXPECT_FALSE(key.starts_with("keepalived_script")) << key;
}

// A real Prometheus scraping zorvane in front of the real keepalived stores the series that
// zorvane serves.
TEST_F(KeepalivedTest, PrometheusStoresTheSeries) {
  constexpr const char* kPrometheus = "/usr/bin/prometheus";
  ITEST_REQUIRE_PROGRAM(kPrometheus);
  StartKeepalived();
  StartZorvane();
  Scrape served = GetWhen(Settled);
  ASSERT_TRUE(Settled(served.samples)) << served.body;

  std::ofstream(dir_.File("prometheus.yml"))
      << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
         "scrape_configs:\n  - job_name: zorvane\n    static_configs:\n"
         "      - targets: ['127.0.0.1:8080']\n";
  constexpr std::uint16_t kPromPort = 9090;  // the sandbox's own loopback
  std::fflush(nullptr);
  const pid_t prometheus = ::fork();
  if (prometheus == 0) {
    const int fd = ::open(dir_.File("prometheus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    const std::string config = "--config.file=" + dir_.File("prometheus.yml");
    const std::string storage = "--storage.tsdb.path=" + dir_.File("data");
    ::execl(kPrometheus, kPrometheus, config.c_str(), storage.c_str(),
            "--web.listen-address=127.0.0.1:9090", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto query = [&](const std::string& q) -> nlohmann::json {
    try {
      http::testing::Connection c(kPromPort, 5s);
      auto answer = c.Get("/api/v1/query?query=" + q);
      if (answer && answer->result_int() == 200) {
        return nlohmann::json::parse(answer->body())["data"]["result"];
      }
    } catch (const std::exception&) {
    }
    return nlohmann::json::array();
  };
  nlohmann::json states;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    states = query("keepalived_vrrp_state");
    if (states.size() >= 7) break;
    std::this_thread::sleep_for(200ms);
  }
  nlohmann::json up = query("keepalived_up");
  ::kill(prometheus, SIGTERM);
  if (!itest::WaitExit(prometheus, 10s)) {
    ::kill(prometheus, SIGKILL);
    ::waitpid(prometheus, nullptr, 0);
  }
  ASSERT_EQ(states.size(), 7u) << itest::ReadFile(dir_.File("prometheus.log"));
  for (const auto& series : states) {
    const auto& m = series["metric"];
    const std::string key = fmt::format(
        R"(keepalived_vrrp_state{{iname="{}",intf="{}",ip_address="{}",vrid="{}"}})",
        m["iname"].get<std::string>(), m["intf"].get<std::string>(),
        m.value("ip_address", ""), m["vrid"].get<std::string>());
    ASSERT_TRUE(served.samples.contains(key)) << key;
    EXPECT_EQ(std::stod(series["value"][1].get<std::string>()), served.samples.at(key)) << key;
  }
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0]["value"][1], "1");
}

// The exposition of a real keepalived with our configuration, kept in the repo (see Masked).
// ZORVANE_UPDATE_GOLDEN=1 rewrites it.
TEST_F(KeepalivedTest, GoldenExposition) {
  StartKeepalived();
  StartZorvane();
  Scrape s = GetWhen(Settled);
  ASSERT_TRUE(Settled(s.samples)) << s.body;
  ExpectGolden("", s.body, false);
}

// keepalived's documented example lists an address plainly and again with a label; ours
// (tests/fixtures, duplicates.conf) lists it once more on vb, and an excluded address twice.
// 2.1.5 and 2.2.7 keep every entry in their dumps; 2.3.3 drops the repeats, the one on vb too.
// Either way every scrape answers, in both modes, with one sample per instance, interface and
// address; the check command runs once for each, and a warning names a repeat once.
TEST_F(KeepalivedTest, AnAddressListedTwice) {
  ASSERT_NO_FATAL_FAILURE(StartKeepalived(FixtureConf("duplicates")));
  const bool repeated = ReleaseUnderTest().keeps_repeated_addresses;
  const std::string checks = "/tmp/zorvane-checks";  // the addresses the command ran for
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "JSON mode" : "text mode");
    StartZorvane(json, fmt::format("echo $1 >>{}; {}", checks, kCheck));
    ASSERT_TRUE(AllMaster(GetWhen(AllMaster).samples));
    std::filesystem::remove(checks);
    Scrape s = Get();
    ASSERT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(s.samples.at("keepalived_up"), 1);
    EXPECT_THAT(RepeatedSamples(s.body), IsEmpty());
    ExpectGolden("duplicates", s.body, json);
    EXPECT_EQ(s.samples.at(R"(keepalived_vrrp_vip_installed{iname="VI_1",intf="va",)"
                           R"(ip_address="192.168.200.18",vrid="51"})"),
              1);

    std::multiset<std::string> ran, sampled;
    std::istringstream in(itest::ReadFile(checks));
    for (std::string address; in >> address;) ran.insert(address);
    const std::regex ip_address(R"re(ip_address="([^"]*)")re");
    for (const auto& [key, v] : s.samples) {
      std::smatch m;
      if (key.starts_with("keepalived_exporter_check_script_status{") &&
          std::regex_search(key, m, ip_address)) {
        sampled.insert(m[1]);
      }
    }
    EXPECT_EQ(ran, sampled);
    // On va, and on vb where keepalived kept it.
    EXPECT_EQ(sampled.count("192.168.200.18"), repeated ? 2u : 1u);

    // Told once, not on every scrape.
    EXPECT_EQ(Get().status, 200);
    const std::string log = Log(json);
    for (const std::string address : {"192.168.200.18", "192.168.201.18"}) {
      EXPECT_EQ(LogLines(log, "WARNING", {"VI_1", address}).size(), repeated ? 1u : 0u)
          << address << "\n" << log;
    }
    StopZorvane();
  }
}

// VMAC interfaces (tests/fixtures, vmac.conf: use_vmac with keepalived's own name, a named one
// with vmac_xmit_base, an IPv6 one, addresses on vb and one with a VMAC of its own), and
// vrrp_strict (strict.conf), under which keepalived marks installed addresses
// "set nftable_set". Every intf label, of the instance families and of the address ones alike,
// is the name of an interface that exists, the one the JSON dump names; every address of these
// MASTER instances is installed.
TEST_F(KeepalivedTest, VmacInterfaces) {
  for (const std::string config : {"vmac", "strict"}) {
    SCOPED_TRACE(config);
    ASSERT_NO_FATAL_FAILURE(StartKeepalived(FixtureConf(config)));
    for (const bool json : {false, true}) {
      SCOPED_TRACE(json ? "JSON mode" : "text mode");
      StartZorvane(json);
      Scrape s = GetWhen(AllMaster);
      ASSERT_EQ(s.status, 200) << s.body;
      ASSERT_TRUE(AllMaster(s.samples)) << s.body;
      ExpectGolden(config, s.body, json);

      // "7: vrrp.61@va: <BROADCAST,..." names vrrp.61.
      std::set<std::string> links;
      std::istringstream ip(Sh("ip -o link show").standard_output);
      const std::regex link(R"(^\d+: ([^:@ ]+)[:@])");
      std::smatch m;
      for (std::string line; std::getline(ip, line);) {
        if (std::regex_search(line, m, link)) links.insert(m[1]);
      }
      const std::regex intf(R"re(intf="([^"]*)")re");
      for (const auto& [key, v] : s.samples) {
        if (std::regex_search(key, m, intf)) {
          EXPECT_TRUE(links.contains(m[1])) << key;
        }
        if (key.starts_with("keepalived_vrrp_vip_installed{")) {
          EXPECT_EQ(v, 1) << key;
        }
      }
      if (json) {
        const auto dump = nlohmann::json::parse(itest::ReadFile("/tmp/keepalived.json"));
        for (const auto& instance : dump) {
          const auto& data = instance.at("data");
          const std::string key = fmt::format(
              R"(keepalived_vrrp_base_priority{{iname="{}",intf="{}",vrid="{}"}})",
              data.at("iname").get<std::string>(), data.at("ifp_ifname").get<std::string>(),
              data.at("vrid").get<int>());
          EXPECT_TRUE(s.samples.contains(key)) << key << "\n" << s.body;
        }
      }
      StopZorvane();
    }
  }
}

// A keepalived with nothing for VRRP to run (no-vrrp.conf, with -P) runs its parent alone,
// which answers the DATA signal with keepalived_parent.data only. Every scrape answers at once
// with keepalived_up 1 and no error, and keepalived gets no signal: no dump appears. A reload
// that brings an instance starts the VRRP process, which the next scrapes show.
TEST_F(KeepalivedTest, KeepalivedWithoutVrrp) {
  ASSERT_NO_FATAL_FAILURE(StartKeepalived(FixtureConf("no-vrrp"), "-P"));
  ASSERT_FALSE(std::filesystem::exists(Env("KEEPALIVED_VRRP_PID_FILE")));
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "JSON mode" : "text mode");
    ExpectUpWithoutInstances("no-vrrp", json);
    for (const char* dump : {"keepalived_parent.data", "keepalived.data", "keepalived.stats",
                             "keepalived.json"}) {
      EXPECT_FALSE(std::filesystem::exists(std::string("/tmp/") + dump))
          << dump << ": keepalived was signalled";
    }
    StopZorvane();
  }

  StartZorvane();
  std::ofstream(Env("KEEPALIVED_CONF")) << FixtureConf("duplicates");
  ASSERT_EQ(::kill(static_cast<pid_t>(KeepalivedPid()), SIGHUP), 0);
  Scrape s = GetWhen(AllMaster);
  EXPECT_TRUE(AllMaster(s.samples)) << s.body;
  EXPECT_EQ(s.samples.at("keepalived_up"), 1);
  EXPECT_TRUE(std::filesystem::exists(Env("KEEPALIVED_VRRP_PID_FILE")));
}

// A VRRP process that runs no instance (static-only.conf: a static_ipaddress block alone)
// writes an empty stats dump on the STATS signal and no JSON dump on the JSON signal; it runs,
// so in both modes keepalived_up is 1 and nothing of VRRP or scripts shows.
TEST_F(KeepalivedTest, VrrpProcessWithoutInstances) {
  ASSERT_NO_FATAL_FAILURE(StartKeepalived(FixtureConf("static-only")));
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "JSON mode" : "text mode");
    ExpectUpWithoutInstances("static-only", json);
    StopZorvane();
  }
}

}  // namespace
}  // namespace zorvane
