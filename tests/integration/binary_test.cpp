// The built binary with its built-in address and port (127.0.0.1:8080): stopped by signals, and
// failing when its port is taken. Runs in a network namespace of its own where allowed, so
// that it never meets another process's port 8080.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "process_support.h"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using itest::MissingInOrder;

constexpr std::uint16_t kPort = 8080;

class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!itest::EnterPrivateNetwork() && itest::PortInUse(kPort)) {
      GTEST_SKIP() << "127.0.0.1:8080 is busy and no private network namespace can be made";
    }
  }

  // Starts the binary with standard output and standard error in files of dir.
  pid_t Start() { return Start(dir_); }
  pid_t Start(const itest::TempDir& dir) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      int out = ::open(dir.File("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(dir.File("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      // Built-in settings but for the log file, which goes to the test's directory.
      const std::string config = dir.File("zorvane.yaml");
      std::ofstream(config) << "log:\n  log_path: " << dir.File("exporter.log") << "\n";
      ::execl(ZORVANE_BIN, ZORVANE_BIN, "--config", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }

  std::string Stdout() const { return itest::ReadFile(dir_.File("stdout")); }
  std::string Stderr() const { return itest::ReadFile(dir_.File("stderr")); }

  itest::TempDir dir_;
};

TEST_F(BinaryTest, StopsOnSignalsWithStatusZero) {
  for (auto [signo, description] : {std::pair{SIGINT, "interrupt"}, {SIGTERM, "terminated"}}) {
    SCOPED_TRACE(description);
    pid_t pid = Start();
    ASSERT_TRUE(itest::WaitHealthy(kPort));
    ::kill(pid, signo);
    auto status = itest::WaitExit(pid, 10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    const std::string out = Stdout();
    EXPECT_EQ(out.rfind("Listening and serving zorvane on [http://127.0.0.1:8080]\n", 0), 0u)
        << out;
    EXPECT_NE(out.find("Shutting down server..."), std::string::npos) << out;
    const std::string log = Stdout() + Stderr();
    EXPECT_EQ(MissingInOrder(log, {fmt::format("service received signal: {}", description),
                                   "Stopping Server", "Shutting down server...",
                                   "Server gracefully stopped", "Exit exporter server completed"}),
              "")
        << log;
  }
}

TEST_F(BinaryTest, TakenPortEndsWithStatusOneAndTheErrorOnStandardError) {
  pid_t first = Start();
  ASSERT_TRUE(itest::WaitHealthy(kPort));
  itest::TempDir second_dir;
  pid_t second = Start(second_dir);
  auto second_status = itest::WaitExit(second, 10s);
  const std::string err = itest::ReadFile(second_dir.File("stderr"));
  ::kill(first, SIGTERM);
  auto first_status = itest::WaitExit(first, 10s);
  ASSERT_TRUE(second_status);
  EXPECT_EQ(*second_status, 1);
  ASSERT_TRUE(first_status);
  EXPECT_EQ(*first_status, 0);
  const std::string error = "listen tcp 127.0.0.1:8080: bind: Address already in use";
  ASSERT_GE(err.size(), error.size() + 1);
  EXPECT_EQ(err.substr(err.size() - error.size() - 1), error + "\n") << err;
}

}  // namespace
}  // namespace zorvane
