// The exporter's lifecycle in a child process: the entry's Run with a collector of the test,
// stopped by real signals.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <memory>

#include "collection/keepalived_settings.h"
#include "collection/registry.h"
#include "process/exporter.h"
#include "process_support.h"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using itest::MissingInOrder;

// Sleeps through every collection; leaves a marker file when a collection has begun.
class SlowMetric : public collection::Metric {
 public:
  // The marker path is chosen before the fork, so both processes know it and the parent can poll
  // for a file that the child creates.
  SlowMetric(std::chrono::milliseconds delay, std::string marker)
      : delay_(delay), marker_(std::move(marker)) {}

  void Collect(exposition::SampleSink& ch) override {
    // The temporary stream closes at the end of this statement, so the file exists before the
    // sleep starts. A test that sees it knows a scrape is in progress with about `delay_` left to
    // run.
    std::ofstream(marker_) << "collecting\n";
    std::this_thread::sleep_for(delay_);
    // A gauge with the value 1 and no labels is served as the text "test_slow_scrape 1", which the
    // tests look for in the body.
    auto sample = exposition::NewConstMetric(
        std::make_shared<exposition::Desc>("test_slow_scrape", "A slow collection.",
                                           std::vector<std::string>{}),
        exposition::MetricType::kGauge, 1, {});
    if (sample.ok()) ch.Send(std::move(*sample));
  }

 private:
  std::chrono::milliseconds delay_;
  std::string marker_;
};

// What the parent needs to signal, query and check the child. Nothing here stops the process: the
// tests reap it through WaitExit.
struct Exporter {
  pid_t pid;
  std::uint16_t port;
  std::string log;
};

// Runs the exporter in a child process on a free port, logging to `log`.
Exporter StartExporter(const itest::TempDir& dir, std::chrono::milliseconds collect_delay,
                       std::optional<std::uint16_t> port = std::nullopt) {
  Exporter e{0, port ? *port : itest::FreePort(), dir.File("exporter.log")};
  const std::string marker = dir.File("collecting");
  // Empties the stdio buffers before the fork. Text still pending would be copied into the child
  // and written a second time, into the child's log.
  std::fflush(nullptr);
  e.pid = ::fork();
  if (e.pid == 0) {
    // Standard output and standard error share one open file, so their lines land in the log in
    // the order written, which MissingInOrder relies on.
    int fd = ::open(e.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    collection::SkipKeepalivedMetrics();  // no keepalived here: only the test's collector
    // Registered after the fork, so the parent's registry stays untouched and each child starts
    // without the collectors of earlier tests.
    collection::DefaultRegistry().Register(std::make_shared<SlowMetric>(collect_delay, marker));
    const std::string config = dir.File("zorvane.yaml");
    std::ofstream(config) << fmt::format("port: {}\nlog:\n  log_path: {}\n", e.port,
                                         dir.File("log/exporter.log"));
    Status status = process::Run("zorvane", "", {"zorvane", "--config", config});
    // PortInUseEndsWithStatusOne expects this text, with its newline, as the last entry of the
    // log.
    if (!status.ok()) std::fprintf(stderr, "%s\n", status.error().message().c_str());
    // _exit skips the stdio flush and the exit handlers, so the buffers are flushed by hand. It
    // also keeps the child from returning into the test runner.
    std::fflush(nullptr);
    ::_exit(status.ok() ? 0 : 1);
  }
  // Reached in the parent alone, possibly before the child listens. Callers that send requests
  // wait with WaitHealthy first.
  return e;
}

bool WaitForFile(const std::string& path, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (::access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(LifecycleTest, SignalsStopInOrderWithStatusZero) {
  // The second value of each pair is the name the log prints for that signal.
  for (auto [signo, description] : {std::pair{SIGINT, "interrupt"}, {SIGTERM, "terminated"}}) {
    SCOPED_TRACE(description);
    itest::TempDir dir;
    Exporter e = StartExporter(dir, 0ms);
    ASSERT_TRUE(itest::WaitHealthy(e.port));
    ::kill(e.pid, signo);
    // WaitExit reports death by a signal as 128 plus its number, 130 for SIGINT and 143 for
    // SIGTERM. A 0 therefore shows that the exporter handled the signal and Run returned without
    // an error.
    auto status = itest::WaitExit(e.pid, 10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    const std::string log = itest::ReadFile(e.log);
    // An empty result means that all texts were found, each after the end of the one before. They
    // are compared byte for byte, so spelling and spacing must equal what the program logs.
    EXPECT_EQ(MissingInOrder(
                  log, {"zorvane version: 1.0.0",
                        fmt::format("Listening and serving zorvane on [http://127.0.0.1:{}]\n",
                                    e.port),
                        fmt::format("Server is running on 127.0.0.1:{}", e.port),
                        "zorvane sucessfully setup. SetUp running.", "Runing  zorvane",
                        fmt::format("service received signal: {}", description),
                        "Stopping Server", "Shutting down server...", "Server gracefully stopped",
                        "Exit exporter server completed"}),
              "")
        << log;
  }
}

TEST(LifecycleTest, StopWaitsForAShortScrapeToFinish) {
  itest::TempDir dir;
  Exporter e = StartExporter(dir, 400ms);
  ASSERT_TRUE(itest::WaitHealthy(e.port));
  // Get blocks until the collection ends, so it runs in a thread of its own while the test sends
  // the signal.
  auto scrape = std::async(std::launch::async, [&] {
    http::testing::Connection c(e.port);
    return c.Get("/metrics");
  });
  // Without this wait the signal could arrive before the scrape has begun, and the test would not
  // show that a running scrape is finished.
  ASSERT_TRUE(WaitForFile(dir.File("collecting"), 10s));
  ::kill(e.pid, SIGTERM);
  auto answer = scrape.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200u);
  EXPECT_NE(answer->body().find("test_slow_scrape 1"), std::string::npos);
  auto status = itest::WaitExit(e.pid, 10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  const std::string log = itest::ReadFile(e.log);
  EXPECT_EQ(MissingInOrder(log, {"service received signal: terminated", "Stopping Server",
                                 "Server gracefully stopped", "Exit exporter server completed"}),
            "")
      << log;
}

TEST(LifecycleTest, StopGivesUpOnALongScrapeAfterOneSecond) {
  itest::TempDir dir;
  // Four seconds outlast both the one second granted at shutdown and the 3 s bound below, so
  // waiting for the collection would fail the test.
  Exporter e = StartExporter(dir, 4s);
  ASSERT_TRUE(itest::WaitHealthy(e.port));
  auto scrape = std::async(std::launch::async, [&] {
    http::testing::Connection c(e.port);
    return c.Get("/metrics");
  });
  ASSERT_TRUE(WaitForFile(dir.File("collecting"), 10s));
  // The scrape never delays the health answer.
  ASSERT_TRUE(itest::WaitHealthy(e.port, 1s));
  // Taken before the signal is sent, so the measured time covers the whole shutdown.
  const auto signalled = std::chrono::steady_clock::now();
  ::kill(e.pid, SIGINT);
  auto status = itest::WaitExit(e.pid, 10s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, 3s);  // the collection alone would take 4 s
  const std::string log = itest::ReadFile(e.log);
  EXPECT_EQ(MissingInOrder(log, {"service received signal: interrupt", "Stopping Server",
                                 "Shutting down server...", "Server shutdown timed out",
                                 "Exit exporter server completed"}),
            "")
      << log;
  // The timeout message replaces the graceful one, yet the exit status is still 0.
  EXPECT_EQ(log.find("Server gracefully stopped"), std::string::npos);
  EXPECT_NE(log.find("[WARNING] "), std::string::npos) << log;
  // The configured log file holds the same lines as standard output.
  EXPECT_NE(itest::ReadFile(dir.File("log/exporter.log")).find("Server shutdown timed out"),
            std::string::npos);
  EXPECT_FALSE(scrape.get().has_value());  // the connection went with the process
}

// Prometheus scrapes once a minute by default and keeps its connection open in between: the
// next scrape, a little late, still finds it open. (About 70 s, beside the other tests.)
TEST(LifecycleTest, AConnectionIdleForSeventySecondsStillServesAScrape) {
  itest::TempDir dir;
  Exporter e = StartExporter(dir, 0ms);
  ASSERT_TRUE(itest::WaitHealthy(e.port));
  // Both requests use this one connection. A new one for the second request would not show that
  // the idle connection survived.
  http::testing::Connection c(e.port);
  auto first = c.Get("/metrics");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->result_int(), 200u);
  EXPECT_TRUE(first->keep_alive());
  std::this_thread::sleep_for(70s);
  auto second = c.Get("/metrics");
  ASSERT_TRUE(second) << "the exporter closed the idle connection";
  EXPECT_EQ(second->result_int(), 200u);
  EXPECT_NE(second->body().find("test_slow_scrape 1"), std::string::npos);
  ::kill(e.pid, SIGTERM);
  // Comparing with an optional covers two failures at once: no exit within 10 s gives none, and a
  // bad exit gives another number.
  EXPECT_EQ(itest::WaitExit(e.pid, 10s), std::optional<int>(0));
}

TEST(LifecycleTest, PortInUseEndsWithStatusOne) {
  itest::TempDir dir;
  // Hold a listening socket on a port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname reads it back
  // below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);

  Exporter e = StartExporter(dir, 0ms, port);
  // The child must end by itself, without a signal. The socket is closed only afterwards, because
  // the port has to stay taken while the exporter tries to bind it.
  auto status = itest::WaitExit(e.pid, 10s);
  ::close(fd);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  const std::string error = fmt::format("listen tcp 127.0.0.1:{}: bind: Address already in use", port);
  const std::string log = itest::ReadFile(e.log);
  // The same error is expected three times: from the listener, from Run and from the child's final
  // print to standard error. The search moves past each match, so one line cannot count twice.
  EXPECT_EQ(MissingInOrder(log, {"ListenAndServe Error: " + error, "Run error: " + error,
                                 "Stopping Server", "Shutting down server...",
                                 "Server gracefully stopped", "Exit exporter server completed",
                                 error + "\n"}),
            "")
      << log;
}

}  // namespace
}  // namespace zorvane
