#include "http/http_server.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/field.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/http_test_client.h"

namespace zorvane::http {
namespace {

using namespace std::chrono_literals;
using testing::Connection;

// The answer of /big: more than loopback's socket buffers hold on both sides, so that its
// sending waits for the client.
constexpr std::size_t kBigBody = 16 * 1024 * 1024;

// A route whose handler blocks until the test releases it.
struct Gate {
  std::promise<void> entered;
  std::promise<void> release_promise;
  std::shared_future<void> release;
  Gate() : release(release_promise.get_future().share()) {}
};

// A blocking route's handlers wait on it until the test opens it; it counts those that
// entered.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;
  void Pass() {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return entered >= n; });
  }
  int Entered() {
    std::lock_guard lock(mu);
    return entered;
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerLimits limits = {}) {
    Router router;
    ASSERT_TRUE(router
                    .Handle("/healthz",
                            [](ResponseWriter& w, const HttpRequest&) {
                              w.set(boost::beast::http::field::content_type, "text/plain");
                              w.body() = "ok";
                            })
                    .ok());
    ASSERT_TRUE(router
                    .Handle(
                        "/slow",
                        [gate = gate_](ResponseWriter& w, const HttpRequest&) {
                          gate->entered.set_value();
                          gate->release.wait();
                          w.body() = "slow done";
                        },
                        {.blocking = true, .on_write_error = nullptr})
                    .ok());
    ASSERT_TRUE(router
                    .Handle(
                        "/wait",
                        [latch = latch_](ResponseWriter& w, const HttpRequest&) {
                          latch->Pass();
                          w.body() = "waited";
                        },
                        {.blocking = true, .on_write_error = nullptr})
                    .ok());
    ASSERT_TRUE(router
                    .Handle("/big",
                            [](ResponseWriter& w, const HttpRequest&) {
                              w.body() = std::string(kBigBody, 'z');
                            })
                    .ok());
    ASSERT_TRUE(router
                    .Handle("/echo",
                            [](ResponseWriter& w, const HttpRequest& r) { w.body() = r.body(); })
                    .ok());
    // Holds the I/O thread of its connection until the test lets it go.
    ASSERT_TRUE(router
                    .Handle("/hold-thread",
                            [gate = io_gate_](ResponseWriter& w, const HttpRequest&) {
                              gate->entered.set_value();
                              gate->release.wait();
                              w.body() = "held";
                            })
                    .ok());
    // Answers on the I/O thread of its connection, which it notes.
    ASSERT_TRUE(router
                    .Handle("/thread",
                            [seen = threads_seen_](ResponseWriter& w, const HttpRequest&) {
                              std::lock_guard lock(seen->mu);
                              seen->ids.insert(std::this_thread::get_id());
                              w.body() = "noted";
                            })
                    .ok());
    server_ = std::make_unique<HttpServer>("127.0.0.1:0", std::move(router), limits);
    serving_ = std::async(std::launch::async, [this] { return server_->ListenAndServe(); });
    auto port = server_->WaitListening(10s);
    ASSERT_TRUE(port.has_value());
    port_ = *port;
  }

  void TearDown() override {
    if (!released_) gate_->release_promise.set_value();
    if (!io_released_) io_gate_->release_promise.set_value();
    latch_->Open();
    if (server_) {
      (void)server_->Shutdown(1s);
      ASSERT_EQ(serving_.wait_for(10s), std::future_status::ready);
      EXPECT_TRUE(serving_.get().ok());
    }
  }

  void Release() {
    released_ = true;
    gate_->release_promise.set_value();
  }

  struct ThreadsSeen {
    std::mutex mu;
    std::set<std::thread::id> ids;
  };
  std::size_t ThreadsSeenCount() {
    std::lock_guard lock(threads_seen_->mu);
    return threads_seen_->ids.size();
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<Gate> io_gate_ = std::make_shared<Gate>();
  std::shared_ptr<Latch> latch_ = std::make_shared<Latch>();
  bool io_released_ = false;
  std::shared_ptr<ThreadsSeen> threads_seen_ = std::make_shared<ThreadsSeen>();
  bool released_ = false;
  std::unique_ptr<HttpServer> server_;
  std::future<Status> serving_;
  std::uint16_t port_ = 0;
};

TEST_F(ServerTest, RoutesExactPathsAndKeepsConnectionsAlive) {
  Start();
  Connection c(port_);
  auto health = c.Get("/healthz?verbose=1", "POST");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->result_int(), 200u);
  EXPECT_EQ(health->body(), "ok");
  EXPECT_FALSE((*health)[boost::beast::http::field::date].empty());
  auto missing = c.Get("/healthz/");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->result_int(), 404u);
  EXPECT_EQ(missing->body(), "404 page not found\n");
  auto head = c.Get("/healthz", "HEAD");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->result_int(), 200u);
  EXPECT_EQ((*head)[boost::beast::http::field::content_length], "2");
  EXPECT_TRUE(head->body().empty());
  // Still the same connection after three answers.
  auto again = c.Get("/healthz");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->result_int(), 200u);
}

TEST_F(ServerTest, SlowRouteNeverDelaysOtherRequests) {
  Start();
  auto slow = std::async(std::launch::async, [this] {
    Connection c(port_);
    return c.Get("/slow");
  });
  ASSERT_EQ(gate_->entered.get_future().wait_for(10s), std::future_status::ready);
  // The slow handler is still blocked: these are answered meanwhile.
  Connection other(port_);
  auto health = other.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->result_int(), 200u);
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  Release();
  auto answer = slow.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "slow done");
}

TEST_F(ServerTest, BadRequestsGetClean4xxAnswers) {
  ServerLimits limits;
  limits.header_limit = 4096;
  limits.body_limit = 1024;
  Start(limits);
  struct Case {
    std::string name, request;
    unsigned status;
  };
  const std::vector<Case> cases{
      {"oversized header",
       "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", 431},
      {"oversized body",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2048\r\n\r\n" + std::string(2048, 'b'),
       413},
      {"bad method", "GE(T /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bad version", "GET /healthz HTTP/9\r\nHost: x\r\n\r\n", 400},
      {"two lengths", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       400},
      {"length and chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\na\r\n0\r\n\r\n",
       400},
      // Any coding but chunked alone: the body's end is unknown, and the bytes after the
      // header could otherwise pass for a second request.
      {"coding after chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
       "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
       501},
      {"coding before chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
       501},
      {"unknown coding",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n"
       "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
       501},
      {"chunked twice",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"no Host", "GET /healthz HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET /healthz HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      // A chunk line that never ends is bounded by the connection's buffer, not the body's
      // limit, which counts chunk data only.
      {"endless chunk extension",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
           std::string(48 * 1024, 'e'),
       413},
      // Refused from its length alone: the body never arrives.
      {"announced body over the limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    Connection conn(port_, 3s);
    conn.Send(c.request);
    auto answer = conn.Read();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->result_int(), c.status) << c.name;
    EXPECT_FALSE(answer->keep_alive()) << c.name;
    EXPECT_TRUE(conn.ClosedByPeer()) << c.name;
  }
  // Within the rules: a chunked body (the coding's name in any case), HTTP/1.0 without Host.
  for (const std::string coding : {"chunked", "Chunked "}) {
    Connection conn(port_);
    conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding +
              "\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    auto echo = conn.Read();
    ASSERT_TRUE(echo) << coding;
    EXPECT_EQ(echo->body(), "abc");
  }
  Connection old(port_);
  old.Send("GET /healthz HTTP/1.0\r\n\r\n");
  auto answer = old.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200u);
}

TEST_F(ServerTest, BodyOverTheLimitIsRefusedWithoutReadingIt) {
  Start();  // the default limit, 4 KiB
  Connection fits(port_);
  fits.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" +
            std::string(4096, 'b'));
  auto echo = fits.Read();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body().size(), 4096u);
  // The whole body is sent before the answer is read: the refusal still arrives whole,
  // however much of the body the server had not read when it closed.
  for (std::size_t size : {4097u, 5u * 1024u, 60u * 1024u}) {
    Connection conn(port_, 3s);
    conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) +
              "\r\n\r\n" + std::string(size, 'b'));
    auto answer = conn.Read();
    ASSERT_TRUE(answer) << size;
    EXPECT_EQ(answer->result_int(), 413u) << size;
    EXPECT_TRUE(conn.ClosedByPeer()) << size;
  }
}

TEST(ServerLimitsTest, KeptAliveConnectionsOutliveAOneMinuteScrapeInterval) {
  const ServerLimits limits;
  EXPECT_EQ(limits.idle_timeout, 5min);
  EXPECT_EQ(limits.header_timeout, 10s);
  EXPECT_EQ(limits.send_timeout, 30s);
  EXPECT_EQ(limits.max_connections, 1024u);
  EXPECT_EQ(limits.body_limit, 4096u);
}

TEST_F(ServerTest, SlowOrSilentClientsAreClosed) {
  ServerLimits limits;
  limits.header_timeout = 300ms;
  limits.idle_timeout = 600ms;
  Start(limits);
  Connection silent(port_);
  EXPECT_TRUE(silent.ClosedByPeer());
  Connection partial(port_);
  partial.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(partial.ClosedByPeer());
  // A kept-alive connection may wait longer than the header time for its next request.
  Connection idle(port_);
  ASSERT_TRUE(idle.Get("/healthz"));
  std::this_thread::sleep_for(400ms);
  auto second = idle.Get("/healthz");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->result_int(), 200u);
  EXPECT_TRUE(idle.ClosedByPeer());
}

TEST_F(ServerTest, IdleConnectionsMakeWayPastTheLimit) {
  ServerLimits limits;
  limits.max_connections = 2;
  Start(limits);
  Connection a(port_);
  ASSERT_TRUE(a.Get("/healthz"));
  std::this_thread::sleep_for(20ms);
  Connection b(port_);
  ASSERT_TRUE(b.Get("/healthz"));
  // The third takes the place of the one idle the longest.
  Connection c(port_);
  auto answer = c.Get("/healthz");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200u);
  EXPECT_TRUE(a.ClosedByPeer());
  auto again = b.Get("/healthz");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->result_int(), 200u);
}

TEST_F(ServerTest, PartialRequestsMakeWayPastTheLimit) {
  ServerLimits limits;
  limits.max_connections = 2;
  Start(limits);
  // One byte of a request, then nothing: it has waited longest, longer than the kept-alive
  // connection that was answered after it began.
  Connection partial(port_);
  partial.Send("G");
  std::this_thread::sleep_for(20ms);
  Connection kept(port_);
  ASSERT_TRUE(kept.Get("/healthz"));
  Connection c(port_);
  auto answer = c.Get("/healthz");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200u);
  EXPECT_TRUE(partial.ClosedByPeer());
  auto again = kept.Get("/healthz");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->result_int(), 200u);
}

TEST_F(ServerTest, BusyConnectionsPastTheLimitGet503) {
  ServerLimits limits;
  limits.max_connections = 1;
  Start(limits);
  // The only connection waits for its answer: it is not taken away.
  auto slow = std::async(std::launch::async, [this] {
    Connection c(port_);
    return c.Get("/slow");
  });
  ASSERT_EQ(gate_->entered.get_future().wait_for(10s), std::future_status::ready);
  Connection c(port_);
  auto refused = c.Get("/healthz");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result_int(), 503u);
  EXPECT_FALSE(refused->keep_alive());
  EXPECT_TRUE(c.ClosedByPeer());
  // Served again once the connection is gone.
  Release();
  ASSERT_TRUE(slow.get());
  std::optional<testing::Response> answer;
  for (int i = 0; i < 100; ++i) {
    Connection d(port_);
    answer = d.Get("/healthz");
    if (answer && answer->result_int() == 200u) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200u);
}

// A client that reads at its own pace, from a socket with a small receive buffer.
class PacedReader {
 public:
  explicit PacedReader(std::uint16_t port) : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    socket_.set_option(boost::asio::socket_base::receive_buffer_size(16 * 1024));
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  void Send(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
  // Reads until the server closes or `want` bytes have come, at most `rate` bytes a second,
  // for at most `limit`; the bytes read and whether the server closed.
  std::pair<std::size_t, bool> Read(std::size_t want, std::size_t rate,
                                    std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t total = 0;
    std::vector<char> buf(64 * 1024);
    ::timeval tv{1, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (total < want && std::chrono::steady_clock::now() - start < limit) {
      const ssize_t n = ::recv(socket_.native_handle(), buf.data(), buf.size(), 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return {total, true};
      if (n > 0) total += static_cast<std::size_t>(n);
      const auto due = start + std::chrono::microseconds(total * 1'000'000 / rate);
      std::this_thread::sleep_until(due);
    }
    return {total, false};
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

TEST_F(ServerTest, AnswersNobodyTakesMakeWayPastTheLimit) {
  ServerLimits limits;
  limits.max_connections = 2;
  Start(limits);
  // Two clients ask for a big answer and read none of it: once their answers have stalled
  // for a while, they no longer hold the slots against a new client.
  const std::string request = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  PacedReader first(port_), second(port_);
  first.Send(request);
  second.Send(request);
  std::this_thread::sleep_for(2500ms);
  Connection c(port_);
  auto answer = c.Get("/healthz");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200u);
}

TEST_F(ServerTest, AnswersThatMakeNoProgressAreDroppedSlowOnesAreNot) {
  ServerLimits limits;
  // Long enough that a reader thread put off the processor for a while on a busy machine
  // still counts as steady.
  limits.send_timeout = 1500ms;
  Start(limits);
  const std::string request = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  // Read steadily for about 3 s, far longer than the send time: the answer arrives whole.
  PacedReader steady(port_);
  steady.Send(request);
  const auto began = std::chrono::steady_clock::now();
  auto [read, closed] = steady.Read(kBigBody, 6 * 1024 * 1024, 15s);
  EXPECT_GE(read, kBigBody);
  EXPECT_FALSE(closed);
  EXPECT_GT(std::chrono::steady_clock::now() - began, limits.send_timeout);

  // Pipelines requests and reads nothing: the first answer is dropped once it stalls, and the
  // connection closed with the rest of the requests unanswered.
  PacedReader stalled(port_);
  std::string requests;
  for (int i = 0; i < 50; ++i) requests += request;
  stalled.Send(requests);
  std::this_thread::sleep_for(limits.send_timeout + 1500ms);
  auto [got, ended] = stalled.Read(kBigBody, 1024 * 1024 * 1024, 5s);
  EXPECT_TRUE(ended);
  EXPECT_LT(got, kBigBody);
}

TEST_F(ServerTest, ShutdownClosesIdleAndFinishesRequestsInProgress) {
  Start();
  Connection idle(port_);
  ASSERT_TRUE(idle.Get("/healthz"));
  auto slow = std::async(std::launch::async, [this] {
    Connection c(port_);
    return c.Get("/slow");
  });
  ASSERT_EQ(gate_->entered.get_future().wait_for(10s), std::future_status::ready);
  auto shutdown = std::async(std::launch::async, [this] { return server_->Shutdown(5s); });
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout);
  Release();
  auto answer = slow.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "slow done");
  EXPECT_FALSE(answer->keep_alive());
  EXPECT_TRUE(shutdown.get().ok());
  EXPECT_THROW(Connection late(port_), boost::system::system_error);
}

TEST_F(ServerTest, ShutdownGivesUpAtItsDeadline) {
  Start();
  auto slow = std::async(std::launch::async, [this] {
    Connection c(port_);
    return c.Get("/slow");
  });
  ASSERT_EQ(gate_->entered.get_future().wait_for(10s), std::future_status::ready);
  auto begun = std::chrono::steady_clock::now();
  Status shutdown = server_->Shutdown(200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  ASSERT_FALSE(shutdown.ok());
  EXPECT_EQ(shutdown.error().message(), kDeadlineExceeded);
  // The dropped request's connection is closed without an answer.
  EXPECT_FALSE(slow.get().has_value());
}

TEST_F(ServerTest, ConnectionsTakeTheIoThreadsInTurn) {
  ServerLimits limits;
  limits.io_threads = 3;
  Start(limits);
  std::vector<std::unique_ptr<Connection>> open;
  for (int i = 0; i < 2; ++i) {
    open.push_back(std::make_unique<Connection>(port_));
    ASSERT_TRUE(open.back()->Get("/thread"));
  }
  EXPECT_EQ(ThreadsSeenCount(), 2u);
  for (int i = 0; i < 4; ++i) {
    open.push_back(std::make_unique<Connection>(port_));
    ASSERT_TRUE(open.back()->Get("/thread"));
  }
  EXPECT_EQ(ThreadsSeenCount(), 3u);
}

// A connection given to an I/O thread that is busy has not started yet, but it is no older than
// those that wait already: past the limit, the one that has waited longest makes way.
TEST_F(ServerTest, AConnectionNotStartedYetIsNotTakenForTheOldest) {
  ServerLimits limits;
  limits.io_threads = 2;
  limits.max_connections = 3;
  Start(limits);
  // The connections take the two threads in turn: a, c and e the first, b and d the second.
  Connection a(port_);
  ASSERT_TRUE(a.Get("/healthz"));
  Connection b(port_);
  b.Send("GET /hold-thread HTTP/1.1\r\nHost: zorvane\r\n\r\n");
  io_gate_->entered.get_future().wait();  // the second thread is held from here on
  std::this_thread::sleep_for(20ms);
  Connection c(port_);
  c.Send("G");  // waits for the rest of its request
  std::this_thread::sleep_for(20ms);
  Connection d(port_);  // a makes way for it; d itself cannot start before b's answer
  EXPECT_TRUE(a.ClosedByPeer());
  Connection e(port_);  // c has waited longer than d
  EXPECT_TRUE(c.ClosedByPeer());
  io_released_ = true;
  io_gate_->release_promise.set_value();
  auto held = b.Read();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body(), "held");
  for (Connection* later : {&d, &e}) {
    auto answer = later->Get("/healthz");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 200u);
  }
}

// Clients on several I/O threads at once, past the connection limit, and a shutdown in their
// midst: every answer is whole, 200 or the limit's 503, and the shutdown ends serving in time.
TEST_F(ServerTest, ManyClientsOnSeveralThreadsPastTheLimitAndAShutdown) {
  ServerLimits limits;
  limits.io_threads = 4;
  limits.max_connections = 6;
  Start(limits);
  std::atomic<int> served = 0;
  std::atomic<int> refused = 0;
  std::atomic<int> unexpected = 0;
  std::atomic<bool> stop = false;
  std::vector<std::future<void>> clients;
  for (int i = 0; i < 12; ++i) {
    clients.push_back(std::async(std::launch::async, [&, i] {
      while (!stop) {
        try {
          Connection c(port_, 5s);
          // Every other client keeps its connection for a few requests.
          for (int j = 0; j < (i % 2 == 0 ? 1 : 4); ++j) {
            auto answer = c.Get("/healthz");
            if (!answer) break;  // evicted, or refused and closed
            if (answer->result_int() == 200u && answer->body() == "ok") {
              ++served;
            } else if (answer->result_int() == 503u && !answer->keep_alive()) {
              ++refused;
              break;
            } else {
              ++unexpected;
            }
          }
        } catch (const boost::system::system_error&) {
          // Closed while sending, or nothing listens any more.
        }
      }
    }));
  }
  for (int i = 0; i < 200 && served < 500; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(server_->Shutdown(5s).ok());
  EXPECT_EQ(serving_.wait_for(10s), std::future_status::ready);
  stop = true;
  for (auto& c : clients) c.get();
  EXPECT_GE(served, 500);
  EXPECT_EQ(unexpected, 0);
  EXPECT_THROW(Connection late(port_), boost::system::system_error);
}

// Waits up to ten seconds for `done`, asked once every 10 ms: a `done` that makes a request
// is asked no more once it has said yes.
template <typename Pred>
bool Eventually(Pred done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Sends a request for `target` on a connection of its own and goes, as `how` says.
enum class Going { kClose, kHalfClose, kReset };
void SendAndGo(std::uint16_t port, std::string_view target, Going how) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  const std::string request =
      "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(request));
  boost::system::error_code ignored;
  switch (how) {
    case Going::kClose:
      break;
    case Going::kHalfClose: {
      // Still reading: the server closes its side when it sees the client's end.
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
      char buf[512];
      ::timeval tv{10, 0};
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ssize_t n = 0;
      while ((n = ::recv(socket.native_handle(), buf, sizeof buf, 0)) > 0) {
      }
      EXPECT_EQ(n, 0) << "the server did not close";
      break;
    }
    case Going::kReset:
      socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
      break;
  }
  socket.close(ignored);
}

TEST_F(ServerTest, ClientsThatGoWhileTheirRequestRunsFreeTheirSlotsAtOnce) {
  ServerLimits limits;
  limits.max_connections = 2;
  limits.max_blocking = 2;
  Start(limits);
  // Bytes of a pipelined request behind the one that runs do not count as going.
  Connection pipelining(port_);
  pipelining.Send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\nGET /healthz HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(latch_->WaitEntered(1));
  // Each takes the other slot while its handler waits (or is about to) and gives it back as
  // soon as it goes: a request that runs cannot be evicted, so a slot kept would stay taken.
  for (Going how : {Going::kClose, Going::kHalfClose, Going::kReset}) {
    SendAndGo(port_, "/wait", how);
    // Accepted after it, a health check is answered once the slot is free again.
    EXPECT_TRUE(Eventually([&] {
      auto answer = Connection(port_).Get("/healthz");
      return answer && answer->result_int() == 200u;
    })) << "going " << static_cast<int>(how);
    EXPECT_TRUE(Eventually([&] { return server_->connections() == 1; }))
        << "going " << static_cast<int>(how);
  }
  Connection health(port_);
  auto answer = health.Get("/healthz");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200u);
  // The one that stayed gets both its answers once the handlers are let go; the others'
  // answers go nowhere.
  latch_->Open();
  auto waited = pipelining.Read();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->body(), "waited");
  auto pipelined = pipelining.Read();
  ASSERT_TRUE(pipelined);
  EXPECT_EQ(pipelined->body(), "ok");
  EXPECT_TRUE(server_->WaitForHandlers(10s));
}

TEST_F(ServerTest, QueuedRequestsOfClientsThatWentDoNotRun) {
  ServerLimits limits;
  limits.worker_threads = 1;
  Start(limits);
  auto first = std::async(std::launch::async, [this] { return Connection(port_).Get("/wait"); });
  ASSERT_TRUE(latch_->WaitEntered(1));
  for (Going how : {Going::kClose, Going::kHalfClose, Going::kReset}) {
    SendAndGo(port_, "/wait", how);
    // Accepted after it, this one's answer shows that the server has taken the one that went.
    auto answer = Connection(port_).Get("/healthz");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 200u);
  }
  // Seen gone before a thread is free for them.
  ASSERT_TRUE(Eventually([&] { return server_->connections() == 1; }));
  latch_->Open();
  auto answer = first.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "waited");
  EXPECT_TRUE(server_->WaitForHandlers(10s));
  EXPECT_EQ(latch_->Entered(), 1);
}

TEST_F(ServerTest, PastTheWorkerCeilingRequestsQueueAndAllAreAnswered) {
  constexpr int kClients = 6;
  ServerLimits limits;
  limits.worker_threads = 2;
  Start(limits);
  std::vector<std::future<std::optional<testing::Response>>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(
        std::async(std::launch::async, [this] { return Connection(port_, 20s).Get("/wait"); }));
  }
  ASSERT_TRUE(latch_->WaitEntered(2));
  ASSERT_TRUE(Eventually([&] { return server_->connections() == kClients; }));
  // All are in: two run, the others queue for them.
  EXPECT_EQ(latch_->Entered(), 2);
  latch_->Open();
  for (auto& c : clients) {
    auto answer = c.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body(), "waited");
  }
  EXPECT_EQ(latch_->Entered(), kClients);
}

TEST_F(ServerTest, PastTheBlockingCapHealthChecksAreStillServed) {
  ServerLimits limits;
  limits.max_connections = 4;
  Start(limits);  // two of the four connections are kept from blocking routes
  std::vector<std::future<std::optional<testing::Response>>> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(
        std::async(std::launch::async, [this] { return Connection(port_, 20s).Get("/wait"); }));
  }
  ASSERT_TRUE(latch_->WaitEntered(2));
  for (int i = 0; i < 3; ++i) {
    Connection scrape(port_);
    auto refused = scrape.Get("/wait");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result_int(), 503u);
    EXPECT_NE(refused->body().find("too many requests waiting"), std::string::npos);
    EXPECT_FALSE(refused->keep_alive());
    Connection health(port_);
    auto answer = health.Get("/healthz");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 200u);
  }
  EXPECT_EQ(latch_->Entered(), 2);
  latch_->Open();
  for (auto& w : waiting) {
    auto answer = w.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body(), "waited");
  }
}

TEST(HttpServerTest, BindFailureIsReported) {
  HttpServer first("127.0.0.1:0", Router{});
  auto serving = std::async(std::launch::async, [&] { return first.ListenAndServe(); });
  auto port = first.WaitListening(10s);
  ASSERT_TRUE(port);
  const std::string address = "127.0.0.1:" + std::to_string(*port);
  HttpServer second(address, Router{});
  Status status = second.ListenAndServe();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "listen tcp " + address + ": bind: Address already in use");
  EXPECT_FALSE(second.WaitListening(0ms));
  EXPECT_TRUE(second.Shutdown(1s).ok());
  EXPECT_TRUE(first.Shutdown(1s).ok());
  EXPECT_TRUE(serving.get().ok());
}

TEST(HttpServerTest, ShutdownBeforeServingEndsServingAtOnce) {
  HttpServer server("127.0.0.1:0", Router{});
  EXPECT_TRUE(server.Shutdown(1s).ok());
  EXPECT_TRUE(server.ListenAndServe().ok());
}

}  // namespace
}  // namespace zorvane::http
