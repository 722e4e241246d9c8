#include "access/container_collector.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "platform/process_signal.h"
#include "support/engine_test_server.h"
#include "support/keepalived_stand_in.h"

namespace zorvane::access {
namespace {

using engine::testing::EngineTestServer;
using engine::testing::ReadWholeFile;
using engine::testing::TempDir;
using engine::testing::WriteWholeFile;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// Recorded answers and dumps of one keepalived. SetUp copies the version and signal answers so
// that a test can overwrite its copy, while the daemon reads the dumps straight from here.
const std::string kFixtures = std::string(ZORVANE_FIXTURES_DIR) + "/keepalived-2.2.7";

// Builds one frame of the Engine's stream: byte 0 is the stream (1 standard output, 2 standard
// error) and bytes 4 to 7 are the payload length, big-endian. As just the last length byte is set,
// a payload may have at most 255 bytes. Framed(1, "12\n") gives 01 00 00 00 00 00 00 03 and then
// the three bytes.
std::string Framed(int stream, const std::string& payload) {
  std::string header(8, '\0');
  header[0] = static_cast<char>(stream);
  header[7] = static_cast<char>(payload.size());  // short payloads only
  return header + payload;
}

// The cleaning works on the text alone, so none of these directories has to exist. A ".." takes
// away the name before it ("/srv/ka/../tmp" becomes "/srv/tmp"), stays when there is nothing
// before it to take away ("../dumps"), and vanishes at the root ("/..").
TEST(DumpPath, JoinsAndCleans) {
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases{
      {{"/tmp", "keepalived.json"}, "/tmp/keepalived.json"},
      {{"/tmp/", "keepalived.stats"}, "/tmp/keepalived.stats"},
      {{"", "keepalived.data"}, "keepalived.data"},
      {{"/srv//ka/./tmp/", "keepalived.data"}, "/srv/ka/tmp/keepalived.data"},
      {{"/srv/ka/../tmp", "keepalived.data"}, "/srv/tmp/keepalived.data"},
      {{"../dumps", "keepalived.data"}, "../dumps/keepalived.data"},
      {{"/..", "keepalived.data"}, "/keepalived.data"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DumpPath(in.first, in.second), want) << in.first;
}

// Covers both what a frame header can add to the digits by mistake and which answers must be
// refused. A case without `want` expects an error, not some fallback number.
TEST(ReadSigNum, KeepsOnlyTheDigitsOfTheStandardOutput) {
  struct Case {
    std::string name;
    std::string output;
    std::optional<std::int32_t> want;
  };
  // Some inputs sit right on an edge. 4294967296 is 2 to the power 32, which would become 0 if it
  // were allowed to wrap. The cut frame announces 5 bytes and carries 2; its literal is split
  // before "12" so that the hex escape ends there, and its length is given because it holds null
  // bytes.
  std::vector<Case> cases{
      {"one frame", Framed(1, "12\n"), 12},
      {"digits of every frame are joined", Framed(1, "1") + Framed(1, "0\n"), 10},
      {"white space around", Framed(1, " 36 \r\n"), 36},
      {"a frame whose length byte is '-' (45 bytes) is no sign",
       Framed(1, "7" + std::string(43, ' ') + "\n"), 7},
      {"standard error with digits of its own", Framed(2, "WARNING - 2 lines of 80\n") +
                                                     Framed(1, "10\n") + Framed(2, "3\n"),
       10},
      {"no frame at all: a terminal's stream", "12\n", 12},
      {"keepalived does not know the signal", Framed(1, "-1\n"), std::nullopt},
      {"the same on a terminal", "-1\n", std::nullopt},
      {"standard error only", Framed(2, "unknown signal 12\n"), std::nullopt},
      {"only a line feed", Framed(1, "\n"), std::nullopt},
      {"nothing", "", std::nullopt},
      {"beyond 32 bits", Framed(1, "4294967296\n"), std::nullopt},
      {"a frame cut short", std::string("\x01\0\0\0\0\0\0\x05" "12", 10), std::nullopt},
  };
  // Frames of 48 to 57 bytes have a digit, '0' to '9', as the last byte of their header.
  for (std::size_t size = 48; size <= 57; ++size) {
    // The payload is the digit, size - 2 spaces and the line feed, so its length is exactly
    // `size`. Were headers read as text, a 49-byte frame would put '1' (byte 49) in front of the 7
    // and the answer would be 17.
    cases.push_back({fmt::format("answer in a frame of {} bytes", size),
                     Framed(1, "7" + std::string(size - 2, ' ') + "\n"), 7});
    // The payload of w's has no digit, so a wrong result can come just from the header: with 50
    // bytes its last byte is '2', and 12 would be read as 212.
    cases.push_back({fmt::format("standard error frame of {} bytes first", size),
                     Framed(2, std::string(size - 1, 'w') + "\n") + Framed(1, "12\n"), 12});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::int32_t> got = ReadSigNum(c.output);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.ok()) << *got;
    }
  }
}

// A container of the test Engine: its commands run on this machine with a stand-in keepalived
// first on the search path, which answers -v and --signum from files of `ctl`; its main
// process is a small daemon that writes the fixture dumps into `dump` on SIGUSR1 (data),
// SIGUSR2 (stats) and signal 36 (JSON), as keepalived does.
// The access a factory built, or nothing (and a failed expectation).
std::shared_ptr<KeepalivedContainerCollectorHost> Built(
    Result<std::shared_ptr<KeepalivedContainerCollectorHost>> built) {
  // A non-fatal expectation, since the ASSERT macros return without a value and cannot be used in
  // a function that returns one. The error is touched only when there is one.
  EXPECT_TRUE(built.ok()) << built.error().message();
  return built.ok() ? *built : nullptr;
}

// The line start-up logs at fatal level for a failure that ends it.
std::string FatalLine(const Error& error) {
  ::testing::internal::CaptureStderr();
  // The error carries its own fields, so logging it here gives the same message and fields that a
  // caller at start-up would log. GoogleTest allows one capture of standard error at a time:
  // callers must have ended theirs before they call this.
  logging::Log(logging::Level::kFatal, error.message(), logging::FieldsOf(error), __FILE__,
               __LINE__);
  return ::testing::internal::GetCapturedStderr();
}

class ContainerAccessTest : public ::testing::Test {
 protected:
  // The order matters: scripts, answers and directories must be in place before the Engine is
  // constructed, since that starts the daemon. A failed ASSERT here keeps the test body from
  // running.
  void SetUp() override {
    dir_ = TempDir::Make();
    ASSERT_TRUE(dir_);
    for (auto d : {"bin", "ctl", "dump"}) std::filesystem::create_directory(*dir_ / d);
    // The version goes to standard error and the signal numbers to standard output. Each --signum
    // also appends the name asked for to `asked`, which lets tests check which signals were asked
    // and in what order. A signum-NAME.stderr file is optional and is printed before the answer;
    // any other argument fails with status 1.
    WriteWholeFile(*dir_ / "bin/keepalived",
                   "#!/bin/sh\n"
                   "case \"$1\" in\n"
                   "  -v) cat \"$KA_CTL/version\" >&2 ;;\n"
                   "  --signum) echo \"$2\" >>\"$KA_CTL/asked\"\n"
                   "    [ -f \"$KA_CTL/signum-$2.stderr\" ] && cat \"$KA_CTL/signum-$2.stderr\" >&2\n"
                   "    cat \"$KA_CTL/signum-$2\" ;;\n"
                   "  *) exit 1 ;;\n"
                   "esac\n");
    // Without the execute permission the search path lookup would not run the script.
    std::filesystem::permissions(*dir_ / "bin/keepalived", std::filesystem::perms::owner_all);
    // The traps are set before the pid file appears, because an untrapped SIGUSR1 or SIGUSR2 would
    // end the shell. The pid is written to a temporary file and moved into place, so a reader that
    // finds daemon.pid finds it whole. Bash runs a trap only once the foreground command has
    // ended, hence the short sleep: a signal waits about 20 ms at most before its dump is written.
    WriteWholeFile(*dir_ / "daemon.sh",
                   "dump=$1 fix=$2\n"
                   "trap 'cat \"$fix/two-instances.data\" >\"$dump/keepalived.data\"' USR1\n"
                   "trap 'cat \"$fix/two-instances.stats\" >\"$dump/keepalived.stats\"' USR2\n"
                   "trap 'cat \"$fix/two-instances.json\" >\"$dump/keepalived.json\"' 36\n"
                   "echo $$ >\"$dump/../daemon.pid.tmp\"; mv \"$dump/../daemon.pid.tmp\" \"$dump/../daemon.pid\"\n"
                   "while :; do sleep 0.02; done\n");
    std::filesystem::copy_file(kFixtures + "/version.stderr", *dir_ / "ctl/version");
    for (auto name : {"DATA", "STATS", "JSON"}) {
      std::filesystem::copy_file(kFixtures + "/signum-" + std::string(name) + ".stdout",
                                 *dir_ / ("ctl/signum-" + std::string(name)));
    }
    // With `bin` first, "keepalived" resolves to the script, while "cat" and "kill" come from the
    // system and act on this machine's processes.
    const json env{{"PATH", (*dir_ / "bin") + ":/usr/local/bin:/usr/bin:/bin"},
                   {"KA_CTL", *dir_ / "ctl"}};
    // "ka" is the container that works. "nomain" runs but names a pid file that is not created, so
    // a container kill has no process to reach. "stopped" lets an exec be refused, and its id is
    // what the Engine's error message quotes. A test that needs an unknown container uses a name
    // not listed here.
    const json containers{
        {"ka", {{"state", "running"}, {"id", "c0ffee"}, {"env", env},
                {"main", {"bash", *dir_ / "daemon.sh", *dir_ / "dump", kFixtures}}}},
        {"nomain", {{"state", "running"}, {"env", env}, {"main_pid_file", *dir_ / "none"}}},
        {"stopped", {{"state", "exited"}, {"id", "5709bed"}, {"env", env}}}};
    server_ = std::make_unique<EngineTestServer>(dir_->path(), containers.dump());
    ASSERT_TRUE(server_->ok()) << server_->failure();
    // The daemon starts on its own time, so its pid file is polled with a steady clock, which
    // changes of the system time do not move. Going on without it would let a test signal a
    // process that is not ready.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(*dir_ / "daemon.pid") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::filesystem::exists(*dir_ / "daemon.pid"));
  }

  // The environment is given explicitly, so the DOCKER_* variables of the machine running the
  // tests do not matter. With an empty API version the request paths start with /v1.43/, which
  // other tests rely on. The dump timeout is twice the default, which leaves a busy machine more
  // time; the discovery limits keep their defaults.
  ContainerAccessOptions Options(std::string api_version = "") {
    return ContainerAccessOptions{
        .environment = engine::EngineEnvironment{.host = server_->docker_host(),
                                                 .api_version = std::move(api_version)},
        .dump_write_timeout = std::chrono::milliseconds(2000)};
  }

  // An empty `pid_path` stands for the daemon's pid file. A test that wants no pid file has to
  // name a path that does not exist.
  std::shared_ptr<KeepalivedContainerCollectorHost> Make(bool use_json,
                                                         const std::string& container = "ka",
                                                         std::string pid_path = "") {
    if (pid_path.empty()) pid_path = *dir_ / "daemon.pid";
    return Built(NewKeepalivedContainerCollectorHost(use_json, container, *dir_ / "dump", pid_path,
                                                     Options()));
  }

  // The Cmd of every exec created, in order.
  std::vector<std::vector<std::string>> ExecCommands() const {
    // An exec takes two requests, one that creates it with its Cmd and one that starts it; only
    // the path of the first ends in "/exec", so each command is counted once. The list begins at
    // the Engine's start and therefore includes the commands of discovery.
    std::vector<std::vector<std::string>> out;
    for (const auto& r : server_->Requests()) {
      if (r["path"].get<std::string>().ends_with("/exec")) {
        out.push_back(r["body"]["Cmd"].get<std::vector<std::string>>());
      }
    }
    return out;
  }

  // Cuts the line feed that echo wrote, so the text can be compared with a kill argument as it is.
  // Without a line feed the whole text is returned.
  std::string DaemonPid() const {
    std::string text = ReadWholeFile(*dir_ / "daemon.pid");
    return text.substr(0, text.find('\n'));
  }

  // Must stay declared before the server: members are destroyed in reverse order, so the Engine
  // goes away while its directory still exists.
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<EngineTestServer> server_;
};

// The version is asked first because it decides whether signal numbers can be asked for at all.
// The pid file "/none" does not exist, which shows that building an access does not need one.
TEST_F(ContainerAccessTest, DiscoversVersionAndSignalsThroughExec) {
  {
    auto ka_built = Built(
        NewKeepalivedContainerCollectorHost(true, "ka", *dir_ / "dump", "/none", Options("1.41")));
    auto& ka = *ka_built;
    ASSERT_TRUE(ka.version().has_value());
    EXPECT_EQ(ka.version()->String(), "2.2.7");
    EXPECT_TRUE(ka.HasVRRPScriptStateSupport());
    EXPECT_EQ(ka.SIGJSON(), 36);
    EXPECT_EQ(ka.SIGDATA(), 10);
    EXPECT_EQ(ka.SIGSTATS(), 12);
  }
  EXPECT_THAT(ExecCommands(), ElementsAre(ElementsAre("keepalived", "-v"),
                                          ElementsAre("keepalived", "--signum", "JSON"),
                                          ElementsAre("keepalived", "--signum", "DATA"),
                                          ElementsAre("keepalived", "--signum", "STATS")));
  // This has to run before the second access is built below, whose requests carry the default API
  // version and would fail the prefix check.
  for (const auto& r : server_->Requests()) {
    EXPECT_TRUE(r["path"].get<std::string>().starts_with("/v1.41/")) << r.dump();
    if (r["path"].get<std::string>().ends_with("/exec")) {
      // The number of fields is checked as well as their values, so that a field added to the
      // request is noticed. Tty must be false because the frame headers that separate the two
      // output streams are absent from a terminal's stream.
      EXPECT_EQ(r["body"].size(), 4u) << "only AttachStdout, AttachStderr, Tty and Cmd";
      EXPECT_EQ(r["body"]["AttachStdout"], true);
      EXPECT_EQ(r["body"]["AttachStderr"], true);
      EXPECT_EQ(r["body"]["Tty"], false);
    } else {
      // The start request of an exec whose output is wanted: it is not detached, and it asks to
      // upgrade the connection to a raw stream.
      EXPECT_EQ(r["body"], (json{{"Detach", false}, {"Tty", false}}));
      EXPECT_EQ(r["upgrade"], "tcp");
    }
  }
  // Outside JSON mode the JSON signal is neither asked for nor set.
  auto data_mode = Make(false);
  EXPECT_EQ(data_mode->SIGJSON(), 0);
  // The file collects the names of both accesses: three from JSON mode, then two from the mode
  // without JSON.
  EXPECT_EQ(ReadWholeFile(*dir_ / "ctl/asked"), "JSON\nDATA\nSTATS\nDATA\nSTATS\n");
}

// If standard error were read too, the digits would run together. DATA would become 212210: '2'
// from the header, 12 and 2 from the warning, then the answer 10. STATS would become 312.
TEST_F(ContainerAccessTest, SignalNumbersComeFromStandardOutputOnly) {
  // Warnings on standard error, one of them 50 bytes long: its frame header ends in '2'.
  WriteWholeFile(*dir_ / "ctl/signum-DATA.stderr",
                 "WARNING - keepalived.conf line 12: 2 unknown keys\n");
  WriteWholeFile(*dir_ / "ctl/signum-STATS.stderr", "WARNING - 3 scripts not secure\n");
  auto ka = Make(false);
  EXPECT_EQ(ka->SIGDATA(), 10);
  EXPECT_EQ(ka->SIGSTATS(), 12);
}

// The version text decides two things at once, whether --signum is used and whether script states
// are supported, so both are checked for an old and for an unreadable version.
TEST_F(ContainerAccessTest, VersionEdgeCases) {
  // keepalived 1.3.7 cannot report signal numbers: the defaults, without a --signum exec.
  WriteWholeFile(*dir_ / "ctl/version", "Keepalived v1.3.7 (07/13,2018)\n\nCopyright\n");
  auto old = Make(false);
  EXPECT_EQ(old->version()->String(), "1.3.7");
  EXPECT_FALSE(old->HasVRRPScriptStateSupport());
  EXPECT_EQ(old->SIGDATA(), 10);
  EXPECT_EQ(old->SIGSTATS(), 12);
  EXPECT_FALSE(std::filesystem::exists(*dir_ / "ctl/asked"));

  // A 32-byte first frame puts a space (its length) in front of "Keepalived": the version
  // cannot be read, and keepalived counts as the newest.
  WriteWholeFile(*dir_ / "ctl/version", "Keepalived v2.2.7 (01/16,2022) \n");
  ::testing::internal::CaptureStderr();
  // An unreadable version does not fail the build; it leaves version() empty, and code that uses
  // it must be ready for that.
  auto spaced = Make(false);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(spaced->version().has_value());
  EXPECT_TRUE(spaced->HasVRRPScriptStateSupport());
  EXPECT_THAT(log, HasSubstr("Version detection failed. Assuming it's the latest one."));
  EXPECT_EQ(spaced->SIGDATA(), 10);
}

// Version detection may fail without ending start-up, a signal number may not. The cases below use
// that difference: the same failing Engine call gives a warning for the first and a returned error
// for the second.
TEST_F(ContainerAccessTest, FailuresThatEndStartUp) {
  // Each failure is returned with the line start-up logs at fatal level; the lines logged on
  // the way are those logged before.
  const auto fail = [&](bool use_json, const std::string& container, ContainerAccessOptions options,
                        std::string* logged = nullptr) {
    ::testing::internal::CaptureStderr();
    // The capture around the build ends before FatalLine starts its own. On an unexpected success
    // the lambda returns "built", so the matcher fails with readable text instead of the code
    // reading an error that is not there.
    auto built =
        NewKeepalivedContainerCollectorHost(use_json, container, *dir_ / "dump", "/none", options);
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (logged) *logged = log;
    EXPECT_FALSE(built.ok());
    return built.ok() ? std::string("built") : FatalLine(built.error());
  };
  // A container that does not run, or does not exist: the exec fails, the version is
  // assumed, and the first --signum ends start-up.
  for (std::string container : {"stopped", "missing"}) {
    std::string logged;
    EXPECT_THAT(fail(false, container, Options(), &logged),
                ContainsRegex("level=fatal msg=\"Error getting signum\".*signal=DATA"));
    EXPECT_THAT(logged, ContainsRegex("Error creating exec container(.|\n)*Version detection "
                                      "failed. Assuming it's the latest one."));
    // DATA comes first in this mode and its failure ends discovery, so STATS must not have been
    // asked.
    EXPECT_THAT(logged, Not(HasSubstr("signal=STATS")));
  }
  EXPECT_THAT(fail(false, "stopped", Options()),
              ContainsRegex("container=stopped.*error=\"Error response from daemon: Container "
                            "5709bed is not running\""));
  // Answers that hold no usable number end start-up with the raw answer in "signum".
  WriteWholeFile(*dir_ / "ctl/signum-DATA", "no such signal\n");
  // Fields are logged in the order the error holds them, so the expression can expect "signal"
  // before "signum".
  EXPECT_THAT(fail(false, "ka", Options()),
              ContainsRegex("Error parsing signum result.*signal=DATA.*signum=.*no such signal"));
  WriteWholeFile(*dir_ / "ctl/signum-DATA", "-1\n");
  EXPECT_THAT(fail(false, "ka", Options()),
              ContainsRegex("Error parsing signum result.*negative.*signal=DATA"));
  // JSON mode with a keepalived older than 1.3.8.
  WriteWholeFile(*dir_ / "ctl/version", "Keepalived v1.3.5 (03/19,2017)\n");
  // The "-1" written above is still the answer for DATA, yet it plays no part: JSON is settled
  // first, and the version alone rules it out without asking keepalived.
  EXPECT_THAT(fail(true, "ka", Options()),
              ContainsRegex("level=fatal msg=\"Unsupported signal for your keepalived\".*"
                            "signal=JSON"));
  // A client that cannot be made.
  EXPECT_THAT(fail(false, "ka",
                   ContainerAccessOptions{.environment =
                                              engine::EngineEnvironment{.host = "ssh://engine"}}),
              ContainsRegex("level=fatal msg=\"Error creating docker env client\".*error="));
}

// Checks the exact requests of one refresh and then that the dumps are complete the moment it
// returns.
TEST_F(ContainerAccessTest, RefreshKillsThePidThroughExecAndWaitsForWholeDumps) {
  auto ka = Make(false);
  // Discovery has already sent requests. Their number is noted here so that they can be dropped
  // below and the indexes start at the refresh.
  const std::size_t before = server_->Requests().size();
  ::testing::internal::CaptureStderr();
  Status refreshed = ka->Refresh();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().message() << log;

  const std::string pid = DaemonPid();
  auto requests = server_->Requests();
  requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
  // Six requests are three execs of a create and a start each: one cat and two kills. It is an
  // ASSERT because the lines below index into the list.
  ASSERT_EQ(requests.size(), 6u);
  // First a look at the process: the daemon is no process called keepalived, which may run
  // without VRRP, so it is signalled as before.
  EXPECT_EQ(requests[0]["body"]["Cmd"], (json{"cat", "/proc/" + pid + "/task/" + pid + "/children",
                                              "/proc/" + pid + "/status"}));
  // The cat is attached because its output is read. The kills below are detached, so the Engine's
  // answer does not mean that keepalived has acted, and the refresh has to watch the dump files
  // instead.
  EXPECT_EQ(requests[1]["body"], (json{{"Detach", false}, {"Tty", false}}));
  // STATS (12) is sent before DATA (10), the order the refresh keeps in this mode.
  EXPECT_EQ(requests[2]["body"]["Cmd"], (json{"kill", "-12", pid}));
  EXPECT_EQ(requests[3]["body"], (json{{"Detach", true}, {"Tty", false}}));
  EXPECT_EQ(requests[4]["body"]["Cmd"], (json{"kill", "-10", pid}));
  EXPECT_EQ(requests[5]["body"], (json{{"Detach", true}, {"Tty", false}}));
  EXPECT_TRUE(ka->HasVRRPProcess());
  EXPECT_THAT(log, HasSubstr("msg=\"Pid found\" pid=" + pid));

  // Read right after Refresh: this call's dumps, whole.
  EXPECT_EQ(ReadWholeFile(ka->dataPath()), ReadWholeFile(kFixtures + "/two-instances.data"));
  EXPECT_EQ(ReadWholeFile(ka->statsPath()), ReadWholeFile(kFixtures + "/two-instances.stats"));
  Result<std::vector<dumps::VRRPScript>> scripts = ka->ScriptVrrps();
  ASSERT_TRUE(scripts.ok());
  EXPECT_EQ(scripts->size(), 2u);
  Result<dumps::VRRPStatsMap> stats = ka->StatsVrrps();
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_EQ(stats->size(), 2u);
  Result<dumps::VRRPDataMap> data = ka->DataVrrps();
  ASSERT_TRUE(data.ok()) << data.error().message();
  EXPECT_EQ(data->size(), 2u);
}

TEST_F(ContainerAccessTest, JsonModeSendsTheJsonSignal) {
  auto ka = Make(true);
  ASSERT_TRUE(ka->Refresh().ok());
  EXPECT_EQ(ExecCommands().back(), (std::vector<std::string>{"kill", "-36", DaemonPid()}));
  Result<std::vector<dumps::VRRP>> vrrps = ka->JSONVrrps();
  ASSERT_TRUE(vrrps.ok()) << vrrps.error().message();
  EXPECT_EQ(vrrps->size(), 2u);
}

// A missing pid file is a normal case, not an error: the signals are still delivered, by another
// route.
TEST_F(ContainerAccessTest, MissingPidFileFallsBackToKillingTheContainer) {
  auto ka = Make(false, "ka", *dir_ / "no-such.pid");
  ::testing::internal::CaptureStderr();
  Status refreshed = ka->Refresh();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().message() << log;
  EXPECT_THAT(log, HasSubstr("Can't find keepalived pid. Falling back to the default process."));
  EXPECT_THAT(log, HasSubstr("path=" + (*dir_ / "no-such.pid")));
  // A container kill reaches the container's main process, pid 1 in its namespace, which is
  // looked at first.
  EXPECT_EQ(ExecCommands().back(),
            (std::vector<std::string>{"cat", "/proc/1/task/1/children", "/proc/1/status"}));
  // A container kill is a request of its own and not an exec, so the two signals are the last two
  // requests although the cat is the last exec. They keep the same order, 12 and then 10.
  auto requests = server_->Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[requests.size() - 2]["path"], "/v1.43/containers/ka/kill");
  EXPECT_EQ(requests[requests.size() - 2]["query"], "signal=12");
  EXPECT_EQ(requests.back()["query"], "signal=10");
  // The dump exists only if the container kill really reached the daemon, which is the main
  // process of "ka".
  EXPECT_TRUE(ka->DataVrrps().ok());
}

// The text of the pid file ends up as an argument of kill, so it must be checked first. Each case
// puts something else at the same path, sends one signal, and tells from the first request whether
// the pid was used or the container was killed instead.
TEST_F(ContainerAccessTest, OnlyAProcessIdFromThePidFileReachesKill) {
  const std::string pid_path = *dir_ / "keepalived.pid";
  auto ka = Make(false, "ka", pid_path);
  const std::string daemon = DaemonPid();
  const std::string pid_max = std::to_string(SystemPidMax());
  // The descriptor of the FIFO that one case holds open, or -1 when none is open.
  int writer = -1;
  struct Case {
    std::string name;
    std::function<void()> make;
    std::optional<std::string> killed;  // the pid given to "kill", or none: the container kill
    std::string error;                  // the error-level line's reason
  };
  // Returns an action to run later. The text is captured by value because the parameter is gone by
  // then, while the path is a local of the test and may be captured by reference.
  const auto text = [&](std::string t) { return [&, t] { WriteWholeFile(pid_path, t); }; };
  // The message quotes the contents with the line feed escaped, which is why the cases pass raw
  // strings: there \n is a backslash and an n.
  const auto refused = [&](const std::string& shown) {
    return pid_path + " holds " + shown + ", not a process id from 1 to " + pid_max;
  };
  const std::vector<Case> cases{
      {"the daemon's pid", text(daemon + "\n"), daemon, ""},
      {"white space and leading zeros", text("  00" + daemon + " \n"), daemon, ""},
      // "kill -12 -1" would signal every process in the container, "kill -12 0" its group.
      {"-1", text("-1\n"), std::nullopt, refused(R"("-1\n")")},
      {"0", text("0\n"), std::nullopt, refused(R"("0\n")")},
      {"two numbers", text("1 2\n"), std::nullopt, refused(R"("1 2\n")")},
      {"not a number", text("not-a-pid\n"), std::nullopt, refused(R"("not-a-pid\n")")},
      {"above the pid maximum", text(std::to_string(SystemPidMax() + 1)), std::nullopt,
       refused("\"" + std::to_string(SystemPidMax() + 1) + "\"")},
      {"empty", text(""), std::nullopt, refused(R"("")")},
      // Before, opening a FIFO without a writer blocked the scrape for ever.
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(pid_path.c_str(), 0644), 0); }, std::nullopt,
       pid_path + " is a FIFO, not a regular file"},
      {"FIFO held open", [&] {
         ASSERT_EQ(::mkfifo(pid_path.c_str(), 0644), 0);
         // Opening for both reading and writing does not wait for another process. With this end
         // open and "1\n" in it, a reader would get a valid process id at once, so the refusal
         // must rest on the file type and not on a read that fails.
         writer = ::open(pid_path.c_str(), O_RDWR | O_CLOEXEC);
         ASSERT_EQ(::write(writer, "1\n", 2), 2);
       }, std::nullopt, pid_path + " is a FIFO, not a regular file"},
      {"symbolic link", [&] {
         // The target holds the right pid, so the case is refused for being a link and for no
         // other reason.
         WriteWholeFile(pid_path + ".real", daemon + "\n");
         std::filesystem::create_symlink(pid_path + ".real", pid_path);
       }, std::nullopt, pid_path + " is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the link or FIFO itself, not what a link points to, and does nothing when the path
    // does not exist, as in the first case.
    std::filesystem::remove(pid_path);
    c.make();
    const std::size_t before = server_->Requests().size();
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    // Calls signal() directly, without the look at the processes that Refresh() does first, so the
    // first new request is the kill itself.
    Status sent = ka->signal(12);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string log = ::testing::internal::GetCapturedStderr();
    Result<std::string> pid = ka->getPID();
    // Closed only after both signal() and getPID() have met the open FIFO. The exchange sets the
    // variable back to -1 so that the next case does not close the descriptor again.
    if (writer >= 0) ::close(std::exchange(writer, -1));
    EXPECT_TRUE(sent.ok()) << sent.error().message();
    // A read blocked on a FIFO would go past this limit or not return at all.
    EXPECT_LT(took, std::chrono::seconds(1));
    auto requests = server_->Requests();
    ASSERT_GT(requests.size(), before);
    const json& first = requests[before];
    if (c.killed) {
      // The argument is the number and not the text of the file: white space and leading zeros are
      // gone.
      EXPECT_EQ(first["body"]["Cmd"], (json{"kill", "-12", *c.killed}));
      EXPECT_THAT(log, Not(HasSubstr("level=error")));
    } else {
      // The way of a pid file that cannot be read: the container kill, same signal.
      EXPECT_EQ(first["path"], "/v1.43/containers/ka/kill");
      EXPECT_EQ(first["query"], "signal=12");
      ASSERT_FALSE(pid.ok());
      EXPECT_EQ(pid.error().message(), c.error);
      EXPECT_THAT(log, HasSubstr("level=error msg=\"Keepalived's pid file is not usable\" error="));
      EXPECT_THAT(log, HasSubstr("path=" + pid_path));
      EXPECT_THAT(log, HasSubstr("Can't find keepalived pid. Falling back to the default process."));
    }
  }
}

// Two ways for a refresh to fail before it waits for dumps: the Engine answers and refuses the
// kill, or it cannot be reached at all.
TEST_F(ContainerAccessTest, RefusedSignalsFailTheRefresh) {
  // Container kill refused by the Engine.
  auto ka = Make(false, "nomain", *dir_ / "no-such.pid");
  ::testing::internal::CaptureStderr();
  Status refreshed = ka->Refresh();
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refreshed.ok());
  EXPECT_THAT(log, HasSubstr("msg=\"Failed to send signal\""));
  EXPECT_THAT(log, HasSubstr("Cannot kill container: no main process"));
  EXPECT_THAT(log, HasSubstr("signal=12"));
  // The failure is logged twice on purpose of detail: once by the signal with the Engine's reason
  // and number, once by the refresh with the name of the signal.
  EXPECT_THAT(log, HasSubstr("msg=\"Failed to send STATS signal to keepalived\""));

  // The Engine gone after start-up: the look at keepalived's processes fails, and with it
  // the refresh, without a try at a signal that would fail alike.
  ka = Make(false);
  // The Engine is taken away only after the access is built, since discovery needs it.
  server_.reset();
  ::testing::internal::CaptureStderr();
  refreshed = ka->Refresh();
  log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refreshed.ok());
  EXPECT_THAT(refreshed.error().message(), HasSubstr("Couldn't connect to server"));
  EXPECT_THAT(log, HasSubstr("level=error msg=\"Cannot look at keepalived's processes in the "
                             "container\" CMD=\"[cat /proc/"));
  EXPECT_THAT(log, HasSubstr("container=ka error=\"POST "));
  EXPECT_THAT(log, Not(HasSubstr("signal")));
}

// The three paths are settled when the access is built, from the directory's text alone; whether
// files exist there matters only when they are read.
TEST_F(ContainerAccessTest, DumpDirectoryAndMissingDumps) {
  auto trailing_built =
      Built(NewKeepalivedContainerCollectorHost(false, "ka", "/tmp/", "/none", Options()));
  auto& trailing = *trailing_built;
  EXPECT_EQ(trailing.jsonPath(), "/tmp/keepalived.json");
  EXPECT_EQ(trailing.statsPath(), "/tmp/keepalived.stats");
  EXPECT_EQ(trailing.dataPath(), "/tmp/keepalived.data");
  auto empty_built =
      Built(NewKeepalivedContainerCollectorHost(false, "ka", "", "/none", Options()));
  auto& empty = *empty_built;
  EXPECT_EQ(empty.jsonPath(), "keepalived.json");
  EXPECT_EQ(empty.dataPath(), "keepalived.data");

  auto ka = Make(false);  // nothing dumped yet
  ::testing::internal::CaptureStderr();
  // The reads are called without a refresh before them, so they meet an empty directory. Each
  // returns an error and logs the name of its file; neither gives back an empty list, which would
  // look like a keepalived with nothing configured.
  Result<std::vector<dumps::VRRPScript>> scripts = ka->ScriptVrrps();
  Result<std::vector<dumps::VRRP>> vrrps = ka->JSONVrrps();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(scripts.ok());
  EXPECT_THAT(scripts.error().message(), HasSubstr("No such file"));
  EXPECT_THAT(log, HasSubstr("msg=\"Failed to open keepalived.data\""));
  EXPECT_THAT(log, HasSubstr("path=" + (*dir_ / "dump/keepalived.data")));
  EXPECT_FALSE(vrrps.ok());
  EXPECT_THAT(log, HasSubstr("msg=\"Failed to open keepalived.json\""));
}

// A dump cut by a line longer than any keepalived writes fails the read, naming the file and
// the line.
TEST_F(ContainerAccessTest, ALineTooLongFailsTheReadNamingTheFileAndTheLine) {
  auto ka = Make(false);
  // The third line is 65536 bytes long, one more than the limit. The stream is a temporary that
  // closes at the end of the statement, so the file is complete before it is read.
  std::ofstream(ka->statsPath()) << "VRRP Instance: VI_1\n  Became master: 1\n"
                                 << std::string(dumps::kMaxLineLength + 1, ' ') << "\n";
  ::testing::internal::CaptureStderr();
  Result<dumps::VRRPStatsMap> stats = ka->StatsVrrps();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(stats.ok());
  const std::string error = ka->statsPath() + ": line 3 is longer than 65535 bytes";
  EXPECT_EQ(stats.error().message(), error);
  EXPECT_THAT(log, HasSubstr("msg=\"Failed to open keepalived.stats\" error=\"" + error + "\""));
}

// Discovery gives each Engine request, and all of them, a time: an Engine that takes the
// requests and never answers ends start-up with the time that ran out in the fatal line. Once
// discovery is done a request of a scrape gets a second, with no time in all.
TEST_F(ContainerAccessTest, HungEngineEndsDiscoveryInItsTime) {
  using std::chrono::milliseconds;
  // Sets both limits for one discovery and returns its fatal line, with what was logged on the way
  // in `logged`. The access names a pid file that does not exist, as discovery does not use one.
  const auto discover = [&](milliseconds each, milliseconds all, std::string* logged) {
    ContainerAccessOptions options = Options();
    options.discovery_request_timeout = each;
    options.discovery_timeout = all;
    ::testing::internal::CaptureStderr();
    auto built = NewKeepalivedContainerCollectorHost(false, "ka", *dir_ / "dump", "/none", options);
    *logged = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(built.ok());
    return built.ok() ? std::string("built") : FatalLine(built.error());
  };
  server_->Misbehave(R"({"mode": "hang"})");
  std::string logged;
  // The version request uses up its 300 ms and is merely logged; the request for DATA then uses up
  // its own and ends discovery after about 600 ms, far below the 10 s for all.
  EXPECT_THAT(discover(milliseconds(300), milliseconds(10'000), &logged),
              ContainsRegex("level=fatal msg=\"Error getting signum\".*error=\"POST "
                            "[^ ]*/containers/ka/exec: the Docker Engine did not answer within "
                            "300ms\".*signal=DATA"));
  EXPECT_THAT(logged, ContainsRegex("Version detection failed[^\n]*did not answer within 300ms"));
  // The version takes its 300 ms, which leaves the first signal number less than its own.
  EXPECT_THAT(discover(milliseconds(300), milliseconds(500), &logged),
              ContainsRegex("Error getting signum.*the Docker Engine's requests took more than "
                            "500ms in all"));

  // The Engine must answer while the access is built and hang only afterwards, so that the limit
  // met by the refresh is that of a scrape and not that of discovery.
  server_->Behave();
  auto ka = Make(false);
  server_->Misbehave(R"({"mode": "hang"})");
  ::testing::internal::CaptureStderr();
  Status refreshed = ka->Refresh();
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refreshed.ok());
  EXPECT_THAT(refreshed.error().message(), HasSubstr("the Docker Engine did not answer within 1s"));
}

// What keepalived answers is quoted in start-up's fatal line cut to 1 KiB.
TEST_F(ContainerAccessTest, LongSignalAnswersAreQuotedCut) {
  WriteWholeFile(*dir_ / "ctl/signum-DATA", std::string(100'000, '?') + "\n");
  ::testing::internal::CaptureStderr();
  auto built = NewKeepalivedContainerCollectorHost(false, "ka", *dir_ / "dump", "/none", Options());
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(built.ok());
  const std::string line = FatalLine(built.error());
  EXPECT_THAT(line, HasSubstr("Error parsing signum result"));
  // The quoted answer begins with the escaped frame header, so the expression asks for 1000
  // question marks somewhere in it, fewer than the 1024 bytes kept, and for the closing note that
  // more bytes followed.
  EXPECT_THAT(line, ContainsRegex(R"re(signum="[^"]*\?{1000}[^"]*more bytes\)")re"));
  // Leaves room for the escaped header and the other fields, but is far below the 100,001 bytes of
  // the answer.
  EXPECT_LT(line.size(), 2500u);
}


// keepalived in a container of the test Engine, as the stand-in (support/keepalived_stand_in.h)
// runs it: "alone" and "bfd" run no VRRP process, "vrrp" does. Every exec runs here, with the
// stand-in first on the search path. The "forged" container has no keepalived at all: its
// "cat" prints what the test puts in forged/cat.stdout and forged/cat.stderr, and its "kill"
// notes its arguments in forged/kill, so that what a hostile Engine may answer decides nothing
// it should not.
class ContainerKeepalivedTest : public ::testing::Test {
 protected:
  // As in the other fixture, all files and dump directories are made before the Engine starts the
  // main processes, and the pid files are awaited afterwards.
  void SetUp() override {
    dir_ = TempDir::Make();
    ASSERT_TRUE(dir_);
    for (auto d : {"bin", "forged"}) std::filesystem::create_directory(*dir_ / d);
    WriteWholeFile(*dir_ / "bin/keepalived", testing::kKeepalivedStandIn);
    // $0 is the script's own path, so its data files lie beside it. It calls /bin/cat by full path
    // because "cat" alone would find this script again, as its directory is first on the search
    // path.
    WriteWholeFile(*dir_ / "forged/cat",
                   "#!/bin/sh\n/bin/cat \"$0.stdout\"\n/bin/cat \"$0.stderr\" >&2\n");
    WriteWholeFile(*dir_ / "forged/kill", "#!/bin/sh\necho \"$@\" >>\"$0.called\"\n");
    for (auto f : {"bin/keepalived", "forged/cat", "forged/kill"}) {
      std::filesystem::permissions(*dir_ / f, std::filesystem::perms::owner_all);
    }
    json containers{{"forged", {{"state", "running"},
                                {"env", {{"PATH", (*dir_ / "forged") + ":" + (*dir_ / "bin") +
                                                      ":/usr/bin:/bin"}}}}}};
    const json env{{"PATH", (*dir_ / "bin") + ":/usr/local/bin:/usr/bin:/bin"}};
    for (const std::string mode : {"alone", "bfd", "vrrp"}) {
      std::filesystem::create_directories(*dir_ / (mode + "/dump"));
      containers[mode] = {{"state", "running"},
                          {"env", env},
                          {"main", {*dir_ / "bin/keepalived", mode == "vrrp" ? "daemon" : mode,
                                    *dir_ / (mode + "/dump"), PidFile(mode)}}};
    }
    server_ = std::make_unique<EngineTestServer>(dir_->path(), containers.dump());
    ASSERT_TRUE(server_->ok()) << server_->failure();
    // One deadline of 10 s covers all three containers together.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (auto mode : {"alone", "bfd", "vrrp"}) {
      while (!std::filesystem::exists(PidFile(mode)) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(std::filesystem::exists(PidFile(mode))) << mode;
    }
  }

  std::string PidFile(const std::string& container) const {
    return *dir_ / (container + "/keepalived.pid");
  }
  std::string Pid(const std::string& container) const {
    std::string text = ReadWholeFile(PidFile(container));
    return text.substr(0, text.find('\n'));
  }

  // SetUp makes no dump directory for "forged", so it is made here; for the others the call
  // changes nothing. In "forged" nothing writes dumps and a signalled refresh waits for its whole
  // timeout, so 50 ms keeps those cases short.
  std::shared_ptr<KeepalivedContainerCollectorHost> Make(bool use_json,
                                                         const std::string& container) {
    std::filesystem::create_directories(*dir_ / (container + "/dump"));
    return Built(NewKeepalivedContainerCollectorHost(
        use_json, container, *dir_ / (container + "/dump"), PidFile(container),
        ContainerAccessOptions{
            .environment = engine::EngineEnvironment{.host = server_->docker_host()},
            .dump_write_timeout = std::chrono::milliseconds(container == "forged" ? 50 : 2000)}));
  }

  // The Cmd of every exec created after the first `skip` requests.
  std::vector<std::vector<std::string>> ExecsSince(std::size_t skip) const {
    std::vector<std::vector<std::string>> out;
    // `skip` counts requests and not execs: callers take it from the size of Requests() before the
    // call they look at.
    const auto requests = server_->Requests();
    for (std::size_t i = skip; i < requests.size(); ++i) {
      if (requests[i]["path"].get<std::string>().ends_with("/exec")) {
        out.push_back(requests[i]["body"]["Cmd"].get<std::vector<std::string>>());
      }
    }
    return out;
  }

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<EngineTestServer> server_;
};

// The first command of a refresh for a given pid. The children come before the status, so the
// output starts with a list of ids and goes on with the "Name:" line; the forged outputs further
// down are built in that order.
std::vector<std::string> Cat(const std::string& pid) {
  return {"cat", "/proc/" + pid + "/task/" + pid + "/children", "/proc/" + pid + "/status"};
}

// keepalived with nothing to run, or with BFD alone: no signal, nothing to wait for, in either
// mode, and no error.
TEST_F(ContainerKeepalivedTest, KeepalivedWithoutAVrrpProcessIsSentNothing) {
  for (const std::string container : {"alone", "bfd"}) {
    for (bool use_json : {false, true}) {
      SCOPED_TRACE(container + (use_json ? " JSON" : " text"));
      auto ka = Make(use_json, container);
      // Taken after the access is built, so the commands of discovery do not count.
      const std::size_t before = server_->Requests().size();
      ::testing::internal::CaptureStderr();
      Status refreshed = ka->Refresh();
      const std::string log = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(refreshed.ok()) << refreshed.error().message() << log;
      EXPECT_FALSE(ka->HasVRRPProcess());
      const auto execs = ExecsSince(before);
      ASSERT_FALSE(execs.empty());
      EXPECT_EQ(execs[0], Cat(Pid(container)));
      // The BFD child's status is looked at too; nothing else is run, nothing killed.
      ASSERT_EQ(execs.size(), container == "bfd" ? 2u : 1u);
      if (container == "bfd") {
        // The test does not know the child's pid, so it checks just that a path under /proc was
        // read.
        EXPECT_EQ(execs[1][1].substr(0, 6), "/proc/");
      }
      // Looks at all requests since the Engine started, so it also covers discovery and the
      // earlier rounds of the loops.
      for (const auto& r : server_->Requests()) {
        EXPECT_FALSE(r["path"].get<std::string>().ends_with("/kill"));
      }
      EXPECT_FALSE(std::filesystem::exists(*dir_ / (container + "/signals")));
      EXPECT_THAT(log, HasSubstr("msg=\"Keepalived runs no VRRP process: no instance or script "
                                 "to export\""));
      EXPECT_THAT(log, Not(HasSubstr("level=error")));
    }
  }
}

// The counterpart of the test above: a VRRP child is found, and the refresh goes on to both
// signals and waits for their dumps.
TEST_F(ContainerKeepalivedTest, AVrrpProcessIsSignalledAsBefore) {
  auto ka = Make(false, "vrrp");
  const std::size_t before = server_->Requests().size();
  ::testing::internal::CaptureStderr();
  Status refreshed = ka->Refresh();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().message() << log;
  EXPECT_TRUE(ka->HasVRRPProcess());
  const std::string pid = Pid("vrrp");
  const auto execs = ExecsSince(before);
  // Two looks and two kills. The second look reads the child's status and the parent's together in
  // one command.
  ASSERT_EQ(execs.size(), 4u);
  EXPECT_EQ(execs[0], Cat(pid));
  // The child's status, then keepalived's again.
  ASSERT_EQ(execs[1].size(), 3u);
  EXPECT_EQ(execs[1][2], "/proc/" + pid + "/status");
  EXPECT_EQ(execs[2], (std::vector<std::string>{"kill", "-12", pid}));
  EXPECT_EQ(execs[3], (std::vector<std::string>{"kill", "-10", pid}));
  Result<dumps::VRRPDataMap> data = ka->DataVrrps();
  ASSERT_TRUE(data.ok()) << data.error().message();
  EXPECT_EQ(data->begin()->first, "VI_1");
}

// What "cat" prints in the container decides only when it reads as /proc does and names a
// process of root's called keepalived, the very one in the pid file; anything else is signalled
// as before (and, since nothing writes dumps there, times out).
TEST_F(ContainerKeepalivedTest, OnlyAStatusThatReadsAsTheKernelsDecides) {
  // A status that meets all the conditions, for pid 4242. Each case below spoils one thing in it,
  // so that a refusal can be put down to that one thing.
  const std::string status =
      "Name:\tkeepalived\nState:\tS (sleeping)\nPid:\t4242\nPPid:\t1\nUid:\t0\t0\t0\t0\n"
      "SigBlk:\t4000000800014a03\nSigIgn:\tbffffff67ffab034\nSigCgt:\t0000000000000000\n";
  // Replaces the first match only. `from` must occur in the status, or replace() throws. For
  // "Uid:\t0" this changes the first of the four ids and leaves the other three at 0.
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string text = status;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // `no_vrrp` is true for the first case alone, where the output is complete and shows no
  // children. The second has the same standard output, but the error text means a file was not
  // read, so missing children prove nothing. The status cut at 40 bytes ends in the middle of the
  // "Pid" line, before its number.
  const struct {
    std::string name, stdout_text, stderr_text;
    bool no_vrrp;
  } cases[] = {
      {"keepalived alone", status, "", true},
      {"keepalived alone, no children file", status,
       "cat: /proc/4242/task/4242/children: No such file or directory\n", false},
      {"another program", with("Name:\tkeepalived", "Name:\tsleep"), "", false},
      {"another process", with("Pid:\t4242", "Pid:\t4343"), "", false},
      {"another user", with("Uid:\t0", "Uid:\t1000"), "", false},
      {"a zombie", with("State:\tS (sleeping)", "State:\tZ (zombie)"), "", false},
      {"no status at all", "", "cat: /proc/4242/status: No such file or directory\n", false},
      {"a status cut short", status.substr(0, 40), "", false},
      {"children that are no numbers", "1 2 x" + status, "", false},
      {"too many children", [] {
         // Gives 40 well-formed ids, 5000 to 5039, so it is their count that is refused and not
         // their form.
         std::string ids;
         for (int i = 0; i < 40; ++i) ids += std::to_string(5000 + i) + " ";
         return ids;
       }() + status, "", false},
  };
  WriteWholeFile(PidFile("forged"), "4242\n");
  // One access serves all cases, which shows that the answer is found anew at each refresh: the
  // first case sets HasVRRPProcess() to false and the second must set it back to true.
  auto ka = Make(false, "forged");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWholeFile(*dir_ / "forged/cat.stdout", c.stdout_text);
    WriteWholeFile(*dir_ / "forged/cat.stderr", c.stderr_text);
    // The kill script appends, so the notes of the case before have to go first.
    std::filesystem::remove(*dir_ / "forged/kill.called");
    ::testing::internal::CaptureStderr();
    Status refreshed = ka->Refresh();
    ::testing::internal::GetCapturedStderr();
    // A refresh succeeds here only when it sends nothing. In the other cases it signals, waits 50
    // ms for dumps that do not come, and fails.
    EXPECT_EQ(refreshed.ok(), c.no_vrrp) << (refreshed.ok() ? "" : refreshed.error().message());
    EXPECT_EQ(ka->HasVRRPProcess(), !c.no_vrrp);
    // Both signals are sent before the wait begins, so both are noted although the refresh fails.
    // When nothing was sent the file does not exist, which reads as an empty text.
    EXPECT_EQ(ReadWholeFile(*dir_ / "forged/kill.called"), c.no_vrrp ? "" : "-12 4242\n-10 4242\n");
  }
}

}  // namespace
}  // namespace zorvane::access
