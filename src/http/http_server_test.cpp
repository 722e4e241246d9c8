#include "http/http_server.h"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/test_client.h"

namespace zorvane::http {
namespace {

using namespace std::chrono_literals;
using testing::Connection;

// A route whose handler blocks until the test releases it.
struct Gate {
  std::promise<void> entered;
  std::promise<void> release_promise;
  std::shared_future<void> release;
  Gate() : release(release_promise.get_future().share()) {}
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
                    .Handle("/echo",
                            [](ResponseWriter& w, const HttpRequest& r) { w.body() = r.body(); })
                    .ok());
    server_ = std::make_unique<HttpServer>("127.0.0.1:0", std::move(router), limits);
    serving_ = std::async(std::launch::async, [this] { return server_->ListenAndServe(); });
    auto port = server_->WaitListening(10s);
    ASSERT_TRUE(port.has_value());
    port_ = *port;
  }

  void TearDown() override {
    if (!released_) gate_->release_promise.set_value();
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

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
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
      // Not chunked last: the body's end is unknown, and the bytes after the header could
      // otherwise pass for a second request.
      {"coding after chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
       "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
       400},
      {"unknown coding",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n"
       "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    Connection conn(port_);
    conn.Send(c.request);
    auto answer = conn.Read();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->result_int(), c.status) << c.name;
    EXPECT_FALSE(answer->keep_alive()) << c.name;
    EXPECT_TRUE(conn.ClosedByPeer()) << c.name;
  }
  // A chunked body within the limit is fine.
  Connection conn(port_);
  conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  auto echo = conn.Read();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body(), "abc");
}

TEST(ServerLimitsTest, KeptAliveConnectionsOutliveAOneMinuteScrapeInterval) {
  const ServerLimits limits;
  EXPECT_EQ(limits.idle_timeout, 5min);
  EXPECT_EQ(limits.header_timeout, 10s);
  EXPECT_EQ(limits.max_connections, 1024u);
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

TEST_F(ServerTest, BusyConnectionsPastTheLimitGet503) {
  ServerLimits limits;
  limits.max_connections = 2;
  Start(limits);
  // Neither is idle: one waits for its answer, the other is halfway through its request.
  auto slow = std::async(std::launch::async, [this] {
    Connection c(port_);
    return c.Get("/slow");
  });
  ASSERT_EQ(gate_->entered.get_future().wait_for(10s), std::future_status::ready);
  std::optional<Connection> a(std::in_place, port_);
  a->Send("GET /healthz HTTP/1.1\r\n");
  std::this_thread::sleep_for(50ms);
  Connection c(port_);
  auto refused = c.Get("/healthz");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result_int(), 503u);
  EXPECT_FALSE(refused->keep_alive());
  EXPECT_TRUE(c.ClosedByPeer());
  // Served again once a connection is gone.
  a.reset();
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
