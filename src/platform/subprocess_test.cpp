#include "platform/subprocess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <system_error>
#include <thread>

namespace zorvane {
namespace {

TEST(RunCommand, CapturesBothStreamsAndTheExitStatus) {
  CommandOutput out = RunCommand({"/bin/sh", "-c", "printf out; printf err >&2; exit 3"});
  EXPECT_EQ(out.standard_output, "out");
  EXPECT_EQ(out.standard_error, "err");
  EXPECT_EQ(out.exit_code, 3);
  ASSERT_FALSE(out.status.ok());
  EXPECT_EQ(out.status.error().message(), "exit status 3");

  CommandOutput ok = RunCommand({"sh", "-c", "echo fine"});  // found on the search path
  EXPECT_TRUE(ok.status.ok());
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.standard_output, "fine\n");
}

TEST(RunCommand, ArgumentsArePassedLiterally) {
  const std::string nasty = "a'b\"c $(touch /nonexistent/x) `id` ; | & > < * ? \\ \n end";
  CommandOutput out = RunCommand({"/bin/sh", "-c", "printf '%s' \"$1\"", "sh", nasty});
  ASSERT_TRUE(out.status.ok()) << out.standard_error;
  EXPECT_EQ(out.standard_output, nasty);
}

TEST(RunCommand, LotsOfOutputOnBothStreamsDoesNotDeadlock) {
  // 4 MiB on each stream, interleaved, far beyond a pipe's buffer.
  CommandOutput out = RunCommand(
      {"/bin/sh", "-c",
       "i=0; while [ $i -lt 64 ]; do head -c 65536 /dev/zero; head -c 65536 /dev/zero >&2; "
       "i=$((i+1)); done"});
  ASSERT_TRUE(out.status.ok()) << out.status.error().message();
  EXPECT_EQ(out.standard_output.size(), 64u * 65536u);
  EXPECT_EQ(out.standard_error.size(), 64u * 65536u);
}

TEST(RunCommand, StandardInputIsEmpty) {
  CommandOutput out = RunCommand({"/bin/sh", "-c", "cat; echo done"});
  EXPECT_TRUE(out.status.ok());
  EXPECT_EQ(out.standard_output, "done\n");
}

TEST(RunCommand, FailuresToStartOrRunAreReported) {
  CommandOutput missing = RunCommand({"/nonexistent/program"});
  ASSERT_FALSE(missing.status.ok());
  EXPECT_FALSE(missing.exit_code.has_value());
  EXPECT_NE(missing.status.error().message().find("cannot start"), std::string::npos);

  CommandOutput not_on_path = RunCommand({"zorvane-no-such-program-here"});
  EXPECT_FALSE(not_on_path.status.ok());

  CommandOutput killed = RunCommand({"/bin/sh", "-c", "kill -9 $$"});
  ASSERT_FALSE(killed.status.ok());
  EXPECT_FALSE(killed.exit_code.has_value());
  EXPECT_NE(killed.status.error().message().find("signal 9"), std::string::npos);

  EXPECT_FALSE(RunCommand({}).status.ok());
}


// Whether a process is still running (a zombie waiting for its reaper counts as ended).
bool Running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// The pid a command wrote to `path`, waiting a little for it.
pid_t ReadPid(const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(path);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

class RunCommands : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;
  void SetUp() override {
    char pattern[] = "/tmp/zorvane-run-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    // Every program of the batch was reaped: no zombie is left for this process.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }

  static CommandLimits Bounded(std::chrono::milliseconds timeout, std::size_t max_running = 8) {
    return CommandLimits{.timeout = timeout,
                         .max_running = max_running,
                         .output_cap = 64 * 1024,
                         .own_process_group = true};
  }
  static std::vector<std::string> Sh(const std::string& script) {
    return {"/bin/sh", "-c", script};
  }
  // Every pid file of the test names a process that has ended, soon.
  void ExpectNothingLeft(const std::vector<std::string>& pid_files) {
    for (const std::string& file : pid_files) {
      const pid_t pid = ReadPid(dir_ + "/" + file);
      ASSERT_GT(pid, 0) << file;
      for (int i = 0; i < 100 && Running(pid); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_FALSE(Running(pid)) << file << ": process " << pid << " left running";
    }
  }

  std::string dir_;
};

TEST_F(RunCommands, TheDeadlineEndsEveryCommandWithWhatItStarted) {
  const auto start = Clock::now();
  std::vector<CommandOutput> out = zorvane::RunCommands(
      {Sh("echo $$ > " + dir_ + "/hung; exec sleep infinity"),
       // A shell waiting for a child; neither minds SIGTERM. Both go at the deadline.
       Sh("trap '' TERM; sh -c 'echo $$ > " + dir_ + "/grandchild; exec sleep 1000' & wait"),
       Sh("echo early; exit 0")},
      Bounded(std::chrono::milliseconds(400)));
  const auto took = Clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(400 + 1500));

  ASSERT_EQ(out.size(), 3u);
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(out[i].timed_out);
    ASSERT_FALSE(out[i].status.ok());
    EXPECT_THAT(out[i].status.error().message(), ::testing::StartsWith("timed out after "));
    EXPECT_FALSE(out[i].exit_code.has_value());
  }
  EXPECT_TRUE(out[2].status.ok());
  EXPECT_EQ(out[2].standard_output, "early\n");
  ExpectNothingLeft({"hung", "grandchild"});
}

TEST_F(RunCommands, ACommandEndsWhenItsProgramExitsAndItsStatusStands) {
  // The shell leaves a child behind that holds the output pipe open for ever (once it has
  // said who it is).
  const auto leave = [&](const std::string& file, const std::string& then) {
    const std::string path = dir_ + "/" + file;
    return Sh("sh -c 'echo $$ > " + path + "; exec sleep 1000' & while [ ! -s " + path +
              " ]; do sleep 0.01; done; " + then);
  };
  const auto start = Clock::now();
  std::vector<CommandOutput> out = zorvane::RunCommands(
      {leave("left", "echo done; exit 0"), leave("left3", "exit 3")}, Bounded(std::chrono::seconds(5)));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].status.ok()) << out[0].status.error().message();
  EXPECT_EQ(out[0].standard_output, "done\n");
  EXPECT_FALSE(out[0].timed_out);
  EXPECT_EQ(out[1].exit_code, 3);
  ExpectNothingLeft({"left", "left3"});
}

TEST_F(RunCommands, OutputBeyondTheCapIsReadAndDropped) {
  // 100 MB on standard output, 1 MB on standard error.
  std::vector<CommandOutput> out = zorvane::RunCommands(
      {Sh("head -c 100000000 /dev/zero; head -c 1000000 /dev/zero >&2; exit 4")},
      Bounded(std::chrono::seconds(30)));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].exit_code, 4);
  EXPECT_EQ(out[0].standard_output.size(), 64u * 1024u);
  EXPECT_EQ(out[0].standard_error.size(), 64u * 1024u);
  EXPECT_EQ(out[0].dropped_output, 100000000u + 1000000u - 2u * 64u * 1024u);
}

TEST_F(RunCommands, ProgramsReapedByTheKernelStillEnd) {
  // With SIGCHLD ignored (inherited that way), the kernel reaps the programs itself: their
  // status is lost, but they end, and nothing waits for the deadline.
  struct sigaction ignore {}, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved), 0);
  const auto start = Clock::now();
  std::vector<CommandOutput> out = zorvane::RunCommands({Sh("exit 0")}, Bounded(std::chrono::seconds(5)));
  CommandOutput single = RunCommand({"/bin/true"});
  ::sigaction(SIGCHLD, &saved, nullptr);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].timed_out);
  ASSERT_FALSE(out[0].status.ok());
  EXPECT_THAT(out[0].status.error().message(), ::testing::HasSubstr("exit status was lost"));
  EXPECT_FALSE(single.status.ok());
}

TEST_F(RunCommands, AtMostTheBoundRunAtOnceAndTheRestMayNeverStart) {
  // Each command notes when it began and ended; no more than two of these spans overlap.
  const std::string script = "date +%s%N > " + dir_ + "/begin.$$; sleep 0.2; date +%s%N > " +
                             dir_ + "/end.$$";
  std::vector<std::vector<std::string>> commands(6, Sh(script));
  std::vector<CommandOutput> out = zorvane::RunCommands(commands, Bounded(std::chrono::seconds(10), 2));
  for (const CommandOutput& o : out) EXPECT_TRUE(o.status.ok()) << o.standard_error;
  std::vector<std::pair<long long, int>> events;  // time, +1 begin / -1 end
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    long long t = 0;
    std::ifstream(entry.path()) >> t;
    events.emplace_back(t, name.starts_with("begin.") ? 1 : -1);
  }
  ASSERT_EQ(events.size(), 12u);
  std::sort(events.begin(), events.end());
  int running = 0, most = 0;
  for (const auto& [t, step] : events) most = std::max(most, running += step);
  EXPECT_EQ(most, 2);

  // With one place and a short deadline, the later commands never start.
  out = zorvane::RunCommands({Sh("sleep 1000"), Sh("echo $$ > " + dir_ + "/never")},
                             Bounded(std::chrono::milliseconds(200), 1));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].timed_out);
  EXPECT_TRUE(out[1].timed_out);
  EXPECT_EQ(out[1].status.error().message(), "timed out after 200ms before it could start");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/never"));
}

// KillCommandGroups is for the end of the process: it runs in a process of its own here.
TEST_F(RunCommands, StoppingKillsEveryGroupStillRunningAndStartsNoMore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto stop = [this]() -> std::string {
    // Two batches on threads of their own, as two scrapes: a shell with a child of its own,
    // and a program that never ends.
    auto first = std::async(std::launch::async, [&] {
      return zorvane::RunCommands(
          {Sh("echo $$ > " + dir_ + "/shell; sh -c 'echo $$ > " + dir_ +
              "/child; exec sleep 1000' & wait")},
          Bounded(std::chrono::seconds(60)));
    });
    auto second = std::async(std::launch::async, [&] {
      return zorvane::RunCommands({Sh("echo $$ > " + dir_ + "/hung; exec sleep 1000")},
                                  Bounded(std::chrono::seconds(60)));
    });
    const pid_t shell = ReadPid(dir_ + "/shell"), child = ReadPid(dir_ + "/child"),
                hung = ReadPid(dir_ + "/hung");
    if (shell == 0 || child == 0 || hung == 0) return "the commands did not start";
    const auto start = Clock::now();
    if (std::size_t killed = KillCommandGroups(); killed != 2) {
      return "killed " + std::to_string(killed) + " groups, not 2";
    }
    for (auto* batch : {&first, &second}) {
      if (batch->wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        return "a batch still runs";
      }
      const std::vector<CommandOutput> out = batch->get();
      if (out.size() != 1 || out[0].status.ok() ||
          out[0].status.error().message().find("killed by signal 9") == std::string::npos) {
        return "not killed: " + (out.empty() || out[0].status.ok() ? std::string("ok")
                                                                   : out[0].status.error().message());
      }
    }
    if (Clock::now() - start > std::chrono::seconds(5)) return "the batches ended late";
    for (int i = 0; i < 100 && (Running(shell) || Running(child) || Running(hung)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (Running(shell) || Running(child) || Running(hung)) return "a process was left running";
    // From now on no command starts.
    const std::vector<CommandOutput> late =
        zorvane::RunCommands({Sh("echo $$ > " + dir_ + "/late")}, Bounded(std::chrono::seconds(5)));
    if (late.size() != 1 || late[0].status.ok() ||
        late[0].status.error().message() != "not started: stopping") {
      return "a command started after the stop";
    }
    if (std::filesystem::exists(dir_ + "/late")) return "a command ran after the stop";
    // Commands without a group of their own are not concerned.
    if (!RunCommand({"/bin/true"}).status.ok()) return "a command without a group was refused";
    return "";
  };
  EXPECT_EXIT(
      {
        const std::string failure = stop();
        // The child ends here, before TearDown: its own directory goes now.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        std::fprintf(stderr, "%s", failure.c_str());
        std::_Exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace zorvane
