#include "access/host_collector.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "support/keepalived_stand_in.h"

namespace zorvane::access {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;


// Starts argv, as `user` when one is given, and returns once it runs the program (or, with
// wait_ready, once it printed a line).
pid_t Spawn(const std::vector<std::string>& argv, bool wait_ready,
            std::optional<uid_t> user = std::nullopt) {
  // Two pipes with different jobs: `out` becomes the child's standard output, while nothing is
  // ever written to `exec_done`, which tells by its closing that the child has got past exec.
  int out[2], exec_done[2];
  if (::pipe(out) != 0 || ::pipe2(exec_done, O_CLOEXEC) != 0) return -1;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(exec_done[0]);
    // The group is changed first, because after setuid() has given up root, setgid() would be
    // refused. The user's number serves as the group number too.
    if (user && (::setgid(*user) != 0 || ::setuid(*user) != 0)) ::_exit(126);
    // execv() wants a null-terminated array of pointers. They point into argv, which stays
    // unchanged until the program is replaced.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(exec_done[1]);
  char c;
  // The read returns 0 once the last write end is closed: by a successful exec, through O_CLOEXEC,
  // or by _exit() when exec failed. The parent has to close its own write end before this, or the
  // loop would wait for ever.
  while (::read(exec_done[0], &c, 1) > 0) {
  }
  ::close(exec_done[0]);
  if (wait_ready) {
    // Stops at the first newline, or at end of file when the child exits without printing one.
    // Nobody reads the pipe after that, so what the child prints later has no reader.
    while (::read(out[0], &c, 1) == 1 && c != '\n') {
    }
  }
  ::close(out[0]);
  // A program that could not be executed is not reported here: the caller still gets the process
  // id, of a child that exits with 127, or 126 when the change of user failed.
  return pid;
}

// Works for children of this process: waitpid() with WNOHANG gives 0 while the child runs. For one
// that has ended it gives the process id and reaps it, and a later call gives -1, so both count as
// not alive.
bool Alive(pid_t pid) {
  int status;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// Waiting after the kill reaps the child, so on return the process is gone and no zombie is left
// under its number.
void Stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// What the process logger writes while it lives (standard error, start-up layout).
class LogCapture {
 public:
  // GoogleTest allows one capture of standard error at a time and aborts when a second one starts,
  // so two of these objects must not be capturing together.
  LogCapture() { ::testing::internal::CaptureStderr(); }
  ~LogCapture() {
    // Ends the capture when a failed ASSERT left the test before Take(), so that the next test can
    // start its own.
    if (!taken_) (void)::testing::internal::GetCapturedStderr();
  }
  // Ends the capture, so it may be called once per object, and lines logged afterwards are not in
  // the text.
  std::string Take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

// Owns the temporary directory and the child processes of one test. Everything a test plants lies
// below root_, so tests do not see each other's dumps, pid files or recorded signals.
class HostAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp() writes the chosen name over the X
    // characters.
    char tmpl[] = "/tmp/zorvane-host-access-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/bin");
    std::filesystem::create_directories(root_ + "/dumps");
    keepalived_ = root_ + "/bin/keepalived";
    // The temporary stream is closed at the end of the statement, so the program is complete on
    // disk before it is made executable and run.
    std::ofstream(keepalived_) << testing::kKeepalivedStandIn;
    ::chmod(keepalived_.c_str(), 0755);
    pid_file_ = root_ + "/keepalived.pid";
  }
  void TearDown() override {
    // The children go first: one that still ran could write into the directory while it is being
    // removed.
    for (pid_t pid : children_) Stop(pid);
    std::filesystem::remove_all(root_);
  }

  // Starts the stand-in in one of its modes and writes its pid file.
  pid_t StartKeepalived(const std::string& mode = "daemon",
                        std::optional<uid_t> user = std::nullopt) {
    const pid_t pid = Spawn({keepalived_, mode, Dumps()}, true, user);
    children_.push_back(pid);
    WritePidFile(std::to_string(pid) + "\n");
    return pid;
  }
  void StopKeepalived(pid_t pid) {
    Stop(pid);
    // Forgets the reaped child. Otherwise TearDown() would kill that number again, which the
    // system may have given to another process by then.
    std::erase(children_, pid);
  }
  // The numbers of the signals the stand-in's main process got, in the order it handled them.
  std::vector<std::string> SignalsReceived() const {
    // A missing file reads as an empty list, the same as a file without lines.
    std::ifstream in(root_ + "/signals");
    std::vector<std::string> numbers;
    for (std::string line; std::getline(in, line);) numbers.push_back(line);
    return numbers;
  }
  // Replaces the old content with exactly this text. No newline is added, so a test can check
  // numbers with and without one.
  void WritePidFile(const std::string& text) const { std::ofstream(pid_file_) << text; }
  std::string Dumps() const { return root_ + "/dumps"; }

  // Host access whose keepalived command lines run the stand-in.
  std::shared_ptr<KeepalivedHostCollectorHost> Make(bool use_json,
                                                    std::chrono::milliseconds wait = 10s) {
    HostAccessOptions options;
    options.dump_dir = Dumps();
    // Ten seconds by default, against the usual 500 ms, so that a busy machine is not mistaken for
    // a silent keepalived. Tests that expect the wait to run out pass a short one.
    options.dump_write_timeout = wait;
    const std::string bin = root_ + "/bin";
    // The directory is captured by value because the function is stored in the options and
    // outlives this local variable.
    options.run_command = [bin](const std::vector<std::string>& argv) {
      std::vector<std::string> args = {"/usr/bin/env", "PATH=" + bin + ":/usr/bin:/bin"};
      args.insert(args.end(), argv.begin(), argv.end());
      return RunCommand(args);
    };
    auto built = NewKeepalivedHostCollectorHost(use_json, pid_file_, options);
    // The streamed operand is evaluated when the expectation fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(built.ok()) << built.error().message();
    return built.ok() ? *built : nullptr;
  }

  std::string root_, keepalived_, pid_file_;
  // Processes started and not yet reaped through StopKeepalived(); TearDown() kills what is left.
  std::vector<pid_t> children_;
};

TEST_F(HostAccessTest, EveryRefreshReadsTheDumpsWrittenForIt) {
  auto access = Make(false);
  EXPECT_EQ(access->SIGDATA(), 10);
  EXPECT_EQ(access->SIGSTATS(), 12);
  // Text mode does not look up the JSON signal, so its number stays 0.
  EXPECT_EQ(access->SIGJSON(), 0);
  StartKeepalived();
  for (int round = 1; round <= 20; ++round) {
    // The instance name is expected to carry the number of the round: VI_1 in the first, VI_20 in
    // the last. A refresh that returned before the new dump was complete would show the previous
    // round's name.
    const std::string name = "VI_" + std::to_string(round);
    ASSERT_TRUE(access->Refresh().ok()) << round;
    auto stats = access->StatsVrrps();
    ASSERT_TRUE(stats.ok()) << stats.error().message();
    ASSERT_EQ(stats->size(), 1u);
    EXPECT_EQ(stats->begin()->first, name);
    auto data = access->DataVrrps();
    ASSERT_TRUE(data.ok()) << data.error().message();
    ASSERT_EQ(data->size(), 1u);
    EXPECT_EQ(data->begin()->first, name);
    EXPECT_EQ(data->begin()->second.State, 2);
    // Scripts are read from the data dump as well, so this needs no signal of its own.
    EXPECT_TRUE(access->ScriptVrrps().ok());
  }
}

TEST_F(HostAccessTest, JsonModeSignalsJsonOnly) {
  auto access = Make(true);
  EXPECT_EQ(access->SIGJSON(), 36);
  StartKeepalived();
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(access->Refresh().ok());
    auto vrrps = access->JSONVrrps();
    ASSERT_TRUE(vrrps.ok()) << vrrps.error().message();
    ASSERT_EQ(vrrps->size(), 1u);
    EXPECT_EQ((*vrrps)[0].Data.IName, "VI_" + std::to_string(round));
  }
  // The data dump would exist if the refresh had also sent the DATA signal.
  EXPECT_FALSE(std::filesystem::exists(Dumps() + "/keepalived.data"));
}

// A VRRP process without instances writes no JSON dump: its empty stats dump tells that there
// is nothing to export, and an older JSON dump is not read. From then on the stats come first,
// and the JSON dump is not waited for.
TEST_F(HostAccessTest, JsonModeOfAVrrpProcessWithoutInstancesHasNothingToExport) {
  // The wait is short because the first round asks for a JSON dump that does not come.
  auto access = Make(true, 300ms);
  std::ofstream(Dumps() + "/keepalived.json")
      << R"([{"data":{"iname":"VI_OLD","state":2,"vrid":51},"stats":{}}])";
  StartKeepalived("idle");
  LogCapture log;
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(access->Refresh().ok()) << round;
    auto vrrps = access->JSONVrrps();
    ASSERT_TRUE(vrrps.ok()) << vrrps.error().message();
    // If the old JSON dump were read, VI_OLD would make this list non-empty.
    EXPECT_TRUE(vrrps->empty()) << round;
  }
  const std::string text = log.Take();
  EXPECT_THAT(text, ::testing::Not(HasSubstr("level=error"))) << text;
  const std::string said = "VRRP process runs no instance";
  EXPECT_NE(text.find(said), std::string::npos) << text;
  // The first and the last occurrence are at the same position, so the sentence occurs once in the
  // three rounds.
  EXPECT_EQ(text.find(said), text.rfind(said)) << text;  // once, at the change
  // The first round asked for the JSON dump, then for the stats; the later ones for the stats.
  EXPECT_THAT(SignalsReceived(), ElementsAre("36", "12", "12", "12"));
}

TEST_F(HostAccessTest, AStrangerIsNeverSignalled) {
  auto access = Make(false);
  // sleep dies of SIGUSR2 if it gets it.
  const pid_t stranger = Spawn({"/bin/sleep", "60"}, false);
  children_.push_back(stranger);
  // Spawn() returned after exec, so by now the process is known as "sleep" and no longer as a copy
  // of the test program.
  WritePidFile(std::to_string(stranger));
  LogCapture log;
  Status refreshed = access->Refresh();
  const std::string text = log.Take();
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error().message(),
            "process " + std::to_string(stranger) + " is \"sleep\", not keepalived");
  // Together with the error text this shows that the check comes before the signal: a sleep that
  // had received SIGUSR2 would have died.
  EXPECT_TRUE(Alive(stranger));
  EXPECT_THAT(text, HasSubstr("level=error msg=\"Failed to send signal\" error=\"process "));
  EXPECT_THAT(text, HasSubstr("pid=" + std::to_string(stranger)));
  EXPECT_THAT(text, HasSubstr("level=error msg=\"Failed to send STATS signal to keepalived\""));
  // STATS is sent first, and its failure ends the refresh, so DATA is not even tried.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("DATA signal")));
}

TEST_F(HostAccessTest, PidFileFailures) {
  auto access = Make(false);
  // A child that has run and been reaped leaves a well-formed number that no longer belongs to a
  // process.
  const pid_t gone = Spawn({"/bin/true"}, false);
  ::waitpid(gone, nullptr, 0);
  struct Case {
    std::optional<std::string> pid_file;  // none: no file
    // Tells the two stages apart: "Unknown pid found" when the file yields no number, "Failed to
    // send signal" when it yields one that cannot be used.
    std::string logged;
    std::string error;
  };
  // 0 and -1 parse as numbers, but kill() takes them as the caller's process group and as every
  // process it may signal. They are therefore expected to fail with a message of their own. The
  // words "fifo", "link" and "writable" select a kind of file in the loop below and are not
  // written to it.
  const Case cases[] = {
      {std::nullopt, "msg=\"Unknown pid found for keepalived\"",
       "open " + pid_file_ + ": No such file or directory"},
      {"", "msg=\"Unknown pid found for keepalived\"", "parsing \"\": invalid syntax"},
      {"12ab\n", "msg=\"Unknown pid found for keepalived\"", "parsing \"12ab\": invalid syntax"},
      {"99999999999999999999", "msg=\"Unknown pid found for keepalived\"",
       "parsing \"99999999999999999999\": value out of range"},
      {"0\n", "msg=\"Failed to send signal\"", "process id 0 cannot be signalled"},
      {"-1", "msg=\"Failed to send signal\"", "process id -1 cannot be signalled"},
      {std::to_string(gone) + "\n", "msg=\"Failed to send signal\"", "No such process"},
      // Files that are not the pid file keepalived writes: read with the pid file rules.
      {"fifo", "msg=\"Unknown pid found for keepalived\"",
       pid_file_ + " is a FIFO, not a regular file"},
      {"link", "msg=\"Unknown pid found for keepalived\"", pid_file_ + " is a symbolic link"},
      {"writable", "msg=\"Unknown pid found for keepalived\"",
       pid_file_ + " is writable by group or others (mode 0666)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Starts each case from nothing. Writing to an existing file would keep its mode or follow its
    // link, and opening a left-over FIFO for writing would block. For a link, this removes the
    // link and not its target.
    std::filesystem::remove(pid_file_);
    if (c.pid_file == "fifo") {
      // Mode 0644 keeps the FIFO from being writable by others, so that its type is the reason for
      // the refusal.
      ASSERT_EQ(::mkfifo(pid_file_.c_str(), 0644), 0);
    } else if (c.pid_file == "link") {
      // The number of this live process is valid content, so a failure here has to come from the
      // kind of file and not from what it says.
      WritePidFile(std::to_string(::getpid()));
      std::filesystem::rename(pid_file_, pid_file_ + ".real");
      std::filesystem::create_symlink(pid_file_ + ".real", pid_file_);
    } else if (c.pid_file == "writable") {
      // Again a valid number. The mode is set with chmod() afterwards because the umask would
      // reduce the mode given at creation.
      WritePidFile(std::to_string(::getpid()));
      ::chmod(pid_file_.c_str(), 0666);
    } else if (c.pid_file) {
      WritePidFile(*c.pid_file);
    }
    LogCapture log;
    Status refreshed = access->Refresh();
    const std::string text = log.Take();
    ASSERT_FALSE(refreshed.ok());
    EXPECT_EQ(refreshed.error().message(), c.error);
    EXPECT_THAT(text, HasSubstr(c.logged));
    EXPECT_THAT(text, HasSubstr("msg=\"Failed to send STATS signal to keepalived\""));
  }
}

TEST_F(HostAccessTest, AKeepalivedThatWritesNothingFailsTheRefreshInTime) {
  auto access = Make(false, 50ms);
  StartKeepalived("mute");
  LogCapture log;
  Status refreshed = access->Refresh();
  const std::string text = log.Take();
  ASSERT_FALSE(refreshed.ok());
  // The awaited files are named in the order in which their signals are sent: stats, then data.
  EXPECT_EQ(refreshed.error().message(),
            "timed out after 50ms waiting for keepalived.stats, keepalived.data to be written in " +
                Dumps());
  EXPECT_THAT(text, HasSubstr("msg=\"Keepalived did not write its dump files in time\""));

  // A directory at a dump's name keeps keepalived from renaming its dump there, for good: the
  // error names it. A dump of keepalived's own from before is no cause and is not named.
  std::filesystem::create_directory(Dumps() + "/keepalived.data");
  std::ofstream(Dumps() + "/keepalived.stats") << "VRRP Instance: VI_1\n";
  refreshed = access->Refresh();
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error().message(),
            "timed out after 50ms waiting for keepalived.stats, keepalived.data to be written in " +
                Dumps() + "; " + Dumps() + "/keepalived.data is a directory, not a regular file");
  std::filesystem::remove(Dumps() + "/keepalived.data");
}

// keepalived with nothing to run, or with BFD (or checkers) alone, runs no VRRP process: it is
// sent nothing, and the refresh ends at once with nothing to read, in either mode. The change
// is logged once.
TEST_F(HostAccessTest, KeepalivedWithoutAVrrpProcessIsSentNothing) {
  for (const char* mode : {"alone", "bfd"}) {
    for (bool use_json : {false, true}) {
      SCOPED_TRACE(std::string(mode) + (use_json ? " JSON" : " text"));
      // A new collector for each of the four combinations, since the change is logged once per
      // collector; a shared one would stay silent after the first.
      auto access = Make(use_json);
      const pid_t keepalived = StartKeepalived(mode);
      LogCapture log;
      // Three rounds, so that a message logged on every refresh would show up more than once.
      for (int round = 0; round < 3; ++round) {
        Status refreshed = access->Refresh();
        ASSERT_TRUE(refreshed.ok()) << refreshed.error().message();
        EXPECT_FALSE(access->HasVRRPProcess());
      }
      const std::string text = log.Take();
      EXPECT_THAT(SignalsReceived(), ::testing::IsEmpty());
      EXPECT_TRUE(std::filesystem::is_empty(Dumps()));
      EXPECT_THAT(text, HasSubstr("level=info msg=\"Keepalived runs no VRRP process: no instance "
                                  "or script to export\"\n"));
      EXPECT_EQ(text.find("Keepalived runs no VRRP process"),
                text.rfind("Keepalived runs no VRRP process"));
      EXPECT_THAT(text, ::testing::Not(HasSubstr("level=error")));
      StopKeepalived(keepalived);
    }
  }
}

// A reload may start or end the VRRP process: every refresh looks again.
TEST_F(HostAccessTest, EveryRefreshLooksForTheVrrpProcessAnew) {
  // Two seconds is a compromise: one refresh below has to succeed within it, and a later one is
  // expected to run it out.
  auto access = Make(false, 2s);
  pid_t keepalived = StartKeepalived("alone");
  ASSERT_TRUE(access->Refresh().ok());
  EXPECT_FALSE(access->HasVRRPProcess());

  StopKeepalived(keepalived);
  keepalived = StartKeepalived("daemon");
  LogCapture log;
  ASSERT_TRUE(access->Refresh().ok());
  EXPECT_THAT(log.Take(), HasSubstr("level=info msg=\"Keepalived runs a VRRP process again\""));
  EXPECT_TRUE(access->HasVRRPProcess());
  Result<dumps::VRRPDataMap> data = access->DataVrrps();
  ASSERT_TRUE(data.ok()) << data.error().message();
  EXPECT_EQ(data->begin()->first, "VI_1");
  // Compared without order: STATS is sent before DATA, but when both are pending the system may
  // deliver them in either order.
  EXPECT_THAT(SignalsReceived(), ::testing::UnorderedElementsAre("12", "10"));

  // A VRRP process gone since the last look may be one that keepalived is about to restart, or
  // a keepalived that is stopping: the first look without one goes on as usual (and fails, as
  // nothing dumps), the second one believes it.
  StopKeepalived(keepalived);
  StartKeepalived("bfd");
  EXPECT_FALSE(access->Refresh().ok());
  EXPECT_TRUE(access->HasVRRPProcess());
  ASSERT_TRUE(access->Refresh().ok());
  EXPECT_FALSE(access->HasVRRPProcess());
}

// A pid file that outlived keepalived, its number taken since by another user's program called
// keepalived, without children: that is no keepalived without VRRP, and the refresh fails as
// for a keepalived that writes nothing.
TEST_F(HostAccessTest, AnotherUsersKeepalivedIsNotTakenForOneWithoutVrrp) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process of another user needs root";
  constexpr uid_t kNobody = 65534;
  std::filesystem::permissions(root_, std::filesystem::perms::owner_all |
                                          std::filesystem::perms::group_read |
                                          std::filesystem::perms::group_exec |
                                          std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
  auto access = Make(false, 50ms);
  StartKeepalived("alone", kNobody);
  LogCapture log;
  Status refreshed = access->Refresh();
  const std::string text = log.Take();
  ASSERT_FALSE(refreshed.ok());
  EXPECT_THAT(refreshed.error().message(), HasSubstr("timed out after 50ms"));
  // The process is not believed to be without VRRP, so the refresh signals it and waits as usual
  // until the 50 ms are over.
  EXPECT_TRUE(access->HasVRRPProcess());
  EXPECT_THAT(text, ::testing::Not(HasSubstr("Keepalived runs no VRRP process")));
}

TEST_F(HostAccessTest, MissingDumpsAreReportedWithTheirPath) {
  auto access = Make(false);
  struct Case {
    // Reduces readers with different result types to one bool, so that they fit in one table.
    std::function<bool()> read;
    std::string message;
    std::string file;
  };
  const Case cases[] = {
      {[&] { return access->JSONVrrps().ok(); }, "failed to open JSON VRRP file", "keepalived.json"},
      {[&] { return access->StatsVrrps().ok(); }, "failed to open Stats VRRP file",
       "keepalived.stats"},
      {[&] { return access->DataVrrps().ok(); }, "failed to open Data VRRP file", "keepalived.data"},
      {[&] { return access->ScriptVrrps().ok(); }, "failed to open Script VRRP file",
       "keepalived.data"},
  };
  // No refresh has run here: the readers open the fixed paths themselves, and each reports under
  // its own message, even the two that share keepalived.data.
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_FALSE(c.read());
    const std::string text = log.Take();
    EXPECT_THAT(text, HasSubstr("level=error msg=\"" + c.message + "\" error=\"open " + Dumps() +
                                "/" + c.file + ": No such file or directory\" fileName=" +
                                Dumps() + "/" + c.file));
  }
}

TEST_F(HostAccessTest, DumpsPlantedByAnotherUserAreRefusedWithTheReason) {
  auto access = Make(false);
  const std::string data = Dumps() + "/keepalived.data";
  const std::string stats = Dumps() + "/keepalived.stats";
  std::ofstream(stats) << "VRRP Instance: VI_1\n  Advertisements:\n    Received: 1\n";
  // The write end that the FIFO case keeps open while the dump is read; -1 when there is none.
  int writer = -1;
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string error;
  };
  const std::vector<Case> cases{
      // A FIFO with a writer that keeps it open and never ends its dump: reading it would
      // block for ever.
      {"FIFO held open", [&] {
         ASSERT_EQ(::mkfifo(data.c_str(), 0666), 0);
         // Opening for reading and writing keeps Linux from waiting for a second party, as opening
         // a FIFO for writing alone would.
         writer = ::open(data.c_str(), O_RDWR | O_CLOEXEC);
         // The 31 bytes are the 30 characters of the line and the terminating NUL. They fit in the
         // pipe's buffer, so the write does not block without a reader.
         ASSERT_EQ(::write(writer, "------< VRRP Topology >------\n", 31), 31);
       }, data + " is a FIFO, not a regular file"},
      {"symbolic link", [&] {
         // The target is an ordinary file, so the link itself has to be the reason for the
         // refusal.
         std::ofstream(stats + ".forged") << "forged\n";
         std::filesystem::create_symlink(stats + ".forged", data);
       }, data + " is a symbolic link"},
      {"directory", [&] { std::filesystem::create_directory(data); },
       data + " is a directory, not a regular file"},
      {"writable by others", [&] {
         std::ofstream(data) << "------< VRRP Topology >------\n";
         ::chmod(data.c_str(), 0666);
       }, data + " is writable by group or others (mode 0666)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever the previous case planted, be it a file, a link or a directory. It does not
    // follow a link and accepts that nothing is there in the first round.
    std::filesystem::remove_all(data);
    c.plant();
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    Result<dumps::VRRPDataMap> read = access->DataVrrps();
    // A read that blocked for good would hang before this line; the bound catches one that gives
    // up late.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    const std::string text = log.Take();
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), c.error);
    EXPECT_THAT(text, HasSubstr("level=error msg=\"failed to open Data VRRP file\" error=\"" +
                                c.error + "\" fileName=" + data));
    // Resets the variable while closing, so that later cases do not close the same number again,
    // which might belong to another file by then.
    if (writer >= 0) ::close(std::exchange(writer, -1));
  }
  std::filesystem::remove_all(data);
}

TEST_F(HostAccessTest, ALargeDumpIsReadWhole) {
  // Thousands of instances: far more than one read returns.
  std::string stats;
  // Each entry has 64 bytes plus its number twice, from 66 bytes for VI_1 to 72 for VI_3000, which
  // makes about 214 kB in all.
  for (int i = 1; i <= 3000; ++i) {
    stats += "VRRP Instance: VI_" + std::to_string(i) + "\n  Advertisements:\n    Received: " +
             std::to_string(i) + "\n    Sent: 7\n";
  }
  std::ofstream(Dumps() + "/keepalived.stats") << stats;
  auto access = Make(false);
  auto read = access->StatsVrrps();
  ASSERT_TRUE(read.ok()) << read.error().message();
  ASSERT_EQ(read->size(), 3000u);
  EXPECT_EQ(read->at("VI_1")->AdvertRcvd, 1);
  // Each instance counts as many received advertisements as its number, so the first and the last
  // entry show that both ends of the file were parsed and not mixed up.
  EXPECT_EQ(read->at("VI_3000")->AdvertRcvd, 3000);
}

// A line longer than any keepalived writes cuts the dump there: each reader fails with an error
// of that file, naming it and the line, so the attempt fails like one with an unreadable dump.
TEST_F(HostAccessTest, ALineTooLongFailsTheReadNamingTheFileAndTheLine) {
  // One byte over the limit, the shortest line that has to be refused: 65536 bytes where the
  // expected messages allow 65535.
  const std::string too_long(dumps::kMaxLineLength + 1, 'x');
  const std::string data = Dumps() + "/keepalived.data";
  const std::string stats = Dumps() + "/keepalived.stats";
  std::ofstream(data) << "------< VRRP Topology >------\n VRRP Instance = VI_1\n   State = MASTER\n"
                      << too_long << "\n VRRP Instance = VI_2\n   State = BACKUP\n";
  std::ofstream(stats) << "VRRP Instance: VI_1\n  Advertisements:\n    Received: 1\n"
                       << too_long << "\nVRRP Instance: VI_2\n";
  auto access = Make(false);
  struct Case {
    std::function<Status()> read;
    std::string message;
    std::string error;
  };
  // Drops the value and keeps the error, since the three readers return different types and the
  // table holds functions that return Status.
  const auto status = [](const auto& result) {
    return result.ok() ? Ok() : Status(result.error());
  };
  const Case cases[] = {
      {[&] { return status(access->StatsVrrps()); }, "failed to open Stats VRRP file",
       stats + ": line 4 is longer than 65535 bytes"},
      {[&] { return status(access->DataVrrps()); }, "failed to open Data VRRP file",
       data + ": line 4 is longer than 65535 bytes"},
      {[&] { return status(access->ScriptVrrps()); }, "failed to open Script VRRP file",
       data + ": line 4 is longer than 65535 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    LogCapture log;
    Status read = c.read();
    const std::string text = log.Take();
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), c.error);
    // The file could be opened, yet the failure is logged under the same message as a failed open;
    // the error text tells the difference.
    EXPECT_THAT(text, HasSubstr("level=error msg=\"" + c.message + "\" error=\"" + c.error + "\""));
  }
}

TEST_F(HostAccessTest, AnEmptyDataDumpIsNoDump) {
  // What keepalived leaves behind when its dump directory is full.
  std::ofstream(Dumps() + "/keepalived.data") << " \n";
  std::ofstream(Dumps() + "/keepalived.stats") << "";
  auto access = Make(false);
  // Empty means different things in the two files: an empty stats dump is a valid answer, that no
  // instance runs, while a data dump of nothing but white space is refused.
  EXPECT_TRUE(access->StatsVrrps().ok());
  for (const auto& read : std::vector<std::function<bool()>>{
           [&] { return access->DataVrrps().ok(); }, [&] { return access->ScriptVrrps().ok(); }}) {
    LogCapture log;
    EXPECT_FALSE(read());
    EXPECT_THAT(log.Take(), HasSubstr("level=error msg=\"Keepalived's data dump is empty\" error=\"" +
                                      Dumps() + "/keepalived.data is empty\""));
  }
}

// Construction with scripted answers of keepalived's command line.
struct Answers {
  CommandOutput version;
  // Keyed by the whole command, such as "keepalived --signum=DATA". A command that is not in the
  // map gets exit code 127, as a shell gives for a command it cannot find.
  std::map<std::string, CommandOutput> signum;
};

CommandOutput Exited(int code, std::string out, std::string err = "") {
  CommandOutput o;
  o.standard_output = std::move(out);
  o.standard_error = std::move(err);
  o.exit_code = code;
  // Only a code other than 0 sets the error: Exited(2, "out", "err") carries "exit status 2",
  // while Exited(0, ...) keeps the default status.
  if (code != 0) o.status = Errorf("exit status {}", code);
  return o;
}

Result<std::shared_ptr<KeepalivedHostCollectorHost>> Build(bool use_json, const Answers& answers,
                                                           std::vector<std::string>* ran) {
  HostAccessOptions options;
  options.dump_dir = "/tmp";
  // The answers are copied into the function, but `ran` is a plain pointer: it may be null, and
  // otherwise has to outlive every command that is run.
  options.run_command = [answers, ran](const std::vector<std::string>& argv) {
    // Each command has to be bash, -c and one string, which is why argv[2] alone identifies it
    // below.
    EXPECT_EQ(argv.size(), 3u);
    EXPECT_EQ(argv[0], "bash");
    EXPECT_EQ(argv[1], "-c");
    if (ran) ran->push_back(argv[2]);
    if (argv[2] == "keepalived -v") return answers.version;
    auto it = answers.signum.find(argv[2]);
    return it == answers.signum.end() ? Exited(127, "", "not found") : it->second;
  };
  return NewKeepalivedHostCollectorHost(use_json, "/run/none.pid", options);
}

// For cases in which construction has to succeed; those that expect a failure call Build() and
// look at the error themselves.
std::shared_ptr<KeepalivedHostCollectorHost> Construct(bool use_json, const Answers& answers,
                                                       std::vector<std::string>* ran) {
  auto built = Build(use_json, answers, ran);
  EXPECT_TRUE(built.ok()) << built.error().message();
  return built.ok() ? *built : nullptr;
}

// The line start-up logs at fatal level for a failure that ends it.
std::string FatalLine(const Error& error) {
  LogCapture log;
  // Logging at fatal level writes the line and returns, so the test can go on and compare it.
  logging::Log(logging::Level::kFatal, error.message(), logging::FieldsOf(error), __FILE__,
               __LINE__);
  return log.Take();
}

const std::map<std::string, CommandOutput> kSignums = {
    {"keepalived --signum=JSON", Exited(0, "36\n")},
    {"keepalived --signum=DATA", Exited(0, "10\n")},
    {"keepalived --signum=STATS", Exited(0, "12\n")},
};

TEST(HostAccessConstruction, VersionDecidesWhereTheSignalNumbersComeFrom) {
  struct Case {
    std::string name;
    bool use_json;
    CommandOutput version;
    std::vector<std::string> ran;
    std::int64_t json, data, stats;
    // Whether script states are supported: also expected when no version was detected, as the
    // latest one is assumed then.
    bool script_state;
  };
  const std::string kV = "keepalived -v";
  // The version is read from standard error. 1.3.7 runs no --signum and takes 10 and 12 as
  // defaults, while 1.3.8 asks. 1.3.5 on standard output counts as not detected: had it been
  // recognised, no --signum would have run.
  const Case cases[] = {
      {"2.2.7", true, Exited(0, "", "Keepalived v2.2.7 (01/16,2022)\n\nCopyright\n"),
       {kV, "keepalived --signum=JSON", "keepalived --signum=DATA", "keepalived --signum=STATS"},
       36, 10, 12, true},
      {"1.3.7 uses the defaults", false, Exited(0, "", "Keepalived v1.3.7 (x)\n"), {kV}, 0, 10, 12,
       false},
      {"1.3.8 asks", false, Exited(0, "", "Keepalived v1.3.8 (x)\n"),
       {kV, "keepalived --signum=DATA", "keepalived --signum=STATS"}, 0, 10, 12, false},
      {"version on standard output only", false, Exited(0, "Keepalived v1.3.5 (x)\n", ""),
       {kV, "keepalived --signum=DATA", "keepalived --signum=STATS"}, 0, 10, 12, true},
      {"-v fails", false, Exited(1, "", "bash: keepalived: command not found\n"),
       {kV, "keepalived --signum=DATA", "keepalived --signum=STATS"}, 0, 10, 12, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ran;
    LogCapture log;
    auto access = Construct(c.use_json, Answers{c.version, kSignums}, &ran);
    const std::string text = log.Take();
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(access->SIGJSON(), c.json);
    EXPECT_EQ(access->SIGDATA(), c.data);
    EXPECT_EQ(access->SIGSTATS(), c.stats);
    EXPECT_EQ(access->HasVRRPScriptStateSupport(), c.script_state);
    const bool detected = access->version().has_value();
    // Compares two truth values, so the case fails both when the warning is missing without a
    // version and when it appears with one.
    EXPECT_EQ(text.find("level=warning msg=\"Version detection failed. Assuming it's the latest "
                        "one.\"") != std::string::npos,
              !detected)
        << text;
  }
}

TEST(HostAccessConstruction, VersionRunFailureIsLoggedWithBothStreams) {
  LogCapture log;
  // Construction still succeeds: the failed run is logged with its details, and then the latest
  // version is assumed.
  auto access = Construct(false, Answers{Exited(2, "out", "err"), kSignums}, nullptr);
  const std::string text = log.Take();
  EXPECT_THAT(text, HasSubstr("level=error msg=\"Error getting keepalived version\" "
                              "error=\"exit status 2\" stderr=err stdout=out"));
  EXPECT_THAT(text, HasSubstr("level=warning msg=\"Version detection failed. Assuming it's the "
                              "latest one.\" error=\"error getting keepalived version\""));
}

TEST(HostAccessConstruction, FailedSignalDiscoveryEndsStartUp) {
  const CommandOutput v227 = Exited(0, "", "Keepalived v2.2.7 (x)\n");
  // Returns a changed copy of kSignums in which one command gets another answer, so the shared
  // table stays as it is for the other cases.
  auto without = [](const std::string& command, CommandOutput answer) {
    auto signums = kSignums;
    signums[command] = std::move(answer);
    return signums;
  };
  struct Case {
    std::string name;
    bool use_json;
    Answers answers;
    std::string line;  // the fatal line, as a regular expression
    // Shows where discovery stopped: after a failed DATA, STATS is not asked for, and JSON on
    // 1.3.5 fails before any --signum runs.
    std::vector<std::string> ran;
  };
  const std::vector<Case> cases = {
      {"--signum does not run",
       false,
       Answers{v227, without("keepalived --signum=DATA", Exited(1, "", "boom"))},
       "level=fatal msg=\"Error getting signum\" error=\"exit status 1\" signal=DATA "
       "stderr=boom",
       {"keepalived -v", "keepalived --signum=DATA"}},
      {"--signum answers no number",
       false,
       Answers{v227, without("keepalived --signum=STATS", Exited(0, "twelve\n"))},
       "level=fatal msg=\"Error parsing signum result\".*signal=STATS",
       {"keepalived -v", "keepalived --signum=DATA", "keepalived --signum=STATS"}},
      {"JSON on a keepalived older than 1.3.8",
       true,
       Answers{Exited(0, "", "Keepalived v1.3.5 (x)\n"), kSignums},
       "level=fatal msg=\"Unsupported signal for your keepalived\" signal=JSON",
       {"keepalived -v"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ran;
    LogCapture log;
    auto built = Build(c.use_json, c.answers, &ran);
    const std::string logged = log.Take();
    ASSERT_FALSE(built.ok());
    // Nothing is logged for the failure before start-up reports it; discovery stops at it.
    EXPECT_EQ(logged.find("signum"), std::string::npos) << logged;
    EXPECT_EQ(ran, c.ran);
    // FatalLine() opens a capture of its own, which works because the one above has already been
    // taken.
    EXPECT_THAT(FatalLine(built.error()), ::testing::ContainsRegex(c.line));
  }
}

}  // namespace
}  // namespace zorvane::access
