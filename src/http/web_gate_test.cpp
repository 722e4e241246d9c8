/*
 * Runs the gate inside a real HttpServer on the loopback address and judges it by the answers a
 * client gets. Start builds a router with two routes, sets the gate on it, moves it into a server
 * that serves on its own thread, and waits for the port; Get then sends one request over a new
 * connection. TearDown shuts the server down and waits for the thread. The last test calls
 * NewWebGate directly, without a server.
 */
#include "http/web_gate.h"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "http/http_server.h"
#include "support/http_test_client.h"

namespace zorvane::http {
namespace {

using namespace std::chrono_literals;
using testing::Connection;
namespace bhttp = boost::beast::http;

// Each step of bcrypt cost doubles the work, so at cost 5 a check takes about 1/128 (2^7 less) of
// the time needed at the cost 12 used in the busy test.
constexpr const char* kHash2a = "$2a$05$abcdefghijklmnopqrstuuq4/0350nEUJXpob2ZLDmn6s.qvLIvz2";  // pass-a
constexpr const char* kHash2y = "$2y$05$km9hCuv.C4f/ldA5/FeUC.T/Nrc2p5z2a.UKOdr5sRlgaVCAXacOK";  // pass-y

// base64 of "alice:pass-a", "alice:wrong", "yves:pass-y", "mallory:pass-a".
constexpr const char* kAlice = "Basic YWxpY2U6cGFzcy1h";
constexpr const char* kAliceWrong = "Basic YWxpY2U6d3Jvbmc=";
constexpr const char* kYves = "Basic eXZlczpwYXNzLXk=";
// An unknown user with the password of alice, so a password that is right for someone else must
// not be enough.
constexpr const char* kMallory = "Basic bWFsbG9yeTpwYXNzLWE=";

class WebGateTest : public ::testing::Test {
 protected:
  void Start(const WebConfig& config, BasicAuthLimits limits = {}) {
    Router router;
    ASSERT_TRUE(router.Handle("/healthz", [](ResponseWriter& w, const HttpRequest&) {
                        w.body() = "ok";
                      }).ok());
    ASSERT_TRUE(router
                    .Handle(
                        "/metrics",
                        [](ResponseWriter& w, const HttpRequest&) { w.body() = "metrics"; },
                        {.blocking = true, .on_write_error = nullptr})
                    .ok());
    auto gate = NewWebGate(config, limits);
    ASSERT_TRUE(gate.ok()) << gate.error().message();
    // Has to come before the move on the next line, after which this router is no longer the one
    // in use.
    router.SetGate(*gate);
    // Port 0 lets the system choose a free port, which WaitListening reports.
    server_ = std::make_unique<HttpServer>("127.0.0.1:0", std::move(router));
    serving_ = std::async(std::launch::async, [this] { return server_->ListenAndServe(); });
    auto port = server_->WaitListening(10s);
    ASSERT_TRUE(port.has_value());
    port_ = *port;
  }

  void TearDown() override {
    if (server_) {
      (void)server_->Shutdown(5s);
      ASSERT_EQ(serving_.wait_for(10s), std::future_status::ready);
    }
  }

  std::optional<testing::Response> Get(const std::string& target,
                                       std::optional<std::string> authorization) {
    Connection c(port_);
    bhttp::request<bhttp::string_body> request{bhttp::verb::get, target, 11};
    if (authorization) request.set(bhttp::field::authorization, *authorization);
    c.Send(std::move(request));
    return c.Read();
  }

  // Declared before serving_, so it is destroyed after it: the future from std::async blocks until
  // the thread ends, and the thread uses the server.
  std::unique_ptr<HttpServer> server_;
  std::future<Status> serving_;
  std::uint16_t port_ = 0;
};

TEST_F(WebGateTest, BasicAuthGuardsEveryRoute) {
  WebConfig config;
  config.basic_auth_users = {{"alice", kHash2a}, {"yves", kHash2y}};
  Start(config);
  // /nowhere has no route, yet gives 401 without valid credentials and 404 only with them, so the
  // gate's answer comes before the router's.
  for (const char* path : {"/metrics", "/healthz", "/nowhere"}) {
    for (const auto& [authorization, status] :
         std::vector<std::pair<std::optional<std::string>, unsigned>>{
             {std::nullopt, 401},
             {kAliceWrong, 401},
             {kMallory, 401},
             {"Basic !!!!", 401},
             {kAlice, std::string(path) == "/nowhere" ? 404u : 200u},
             {kAlice, std::string(path) == "/nowhere" ? 404u : 200u},  // cached
             {kYves, std::string(path) == "/nowhere" ? 404u : 200u},
         }) {
      auto r = Get(path, authorization);
      ASSERT_TRUE(r.has_value()) << path;
      EXPECT_EQ(r->result_int(), status) << path << " " << authorization.value_or("(none)");
      if (status == 401) {
        EXPECT_EQ((*r)[bhttp::field::www_authenticate], "Basic") << path;
        EXPECT_EQ(r->body().find("metrics"), std::string::npos);
      }
    }
  }
  // Two Authorization fields: neither is taken.
  Connection c(port_);
  // Written as raw text because set on a request replaces an earlier field of the same name. The
  // credentials are valid, so only the repetition can cause the 401.
  c.Send("GET /healthz HTTP/1.1\r\nHost: x\r\nAuthorization: " + std::string(kAlice) +
         "\r\nAuthorization: " + kAlice + "\r\n\r\n");
  auto twice = c.Read();
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->result_int(), 401u);
}

TEST_F(WebGateTest, TooManyChecksAreAnsweredBusy) {
  WebConfig config;
  // Cost 12: each check takes long enough for the others to arrive meanwhile.
  config.basic_auth_users = {
      {"alice", "$2b$12$ABCDEFGHIJKLMNOPQRSTUuSIOfn5MgXLRziiktoIr60p/MaaiawMy"}};
  // One check may run and one may wait, so of six requests sent before an answer is read, at least
  // two are checked and end in 401. The other four may get 503, but a check that finishes early
  // makes room, hence the loose bounds below.
  Start(config, {.running = 1, .waiting = 1});
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < 6; ++i) {
    connections.push_back(std::make_unique<Connection>(port_));
    bhttp::request<bhttp::string_body> request{bhttp::verb::get, "/healthz", 11};
    request.set(bhttp::field::authorization, kAliceWrong);
    connections.back()->Send(std::move(request));
  }
  int busy = 0;
  int denied = 0;
  for (auto& c : connections) {
    auto r = c->Read();
    ASSERT_TRUE(r.has_value());
    if (r->result_int() == 503) {
      ++busy;
      EXPECT_EQ((*r)[bhttp::field::retry_after], "1");
    } else {
      EXPECT_EQ(r->result_int(), 401u);
      ++denied;
    }
  }
  EXPECT_GE(busy, 1);
  EXPECT_GE(denied, 2);
}

TEST_F(WebGateTest, HeadersOnEveryAnswer) {
  WebConfig config;
  config.headers = {{"X-Frame-Options", "deny"}, {"Strict-Transport-Security", "max-age=60"}};
  config.basic_auth_users = {{"alice", kHash2a}};
  Start(config);
  for (const auto& [path, authorization] :
       std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"/metrics", kAlice}, {"/healthz", kAlice}, {"/nowhere", kAlice},
           {"/healthz", std::nullopt}}) {
    auto r = Get(path, authorization);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)["X-Frame-Options"], "deny") << path << " " << r->result_int();
    EXPECT_EQ((*r)["Strict-Transport-Security"], "max-age=60") << path;
  }
  // The server's own refusals too.
  Connection c(port_);
  // HTTP/1.1 requires a Host field, hence the 400.
  c.Send("GET /healthz HTTP/1.1\r\n\r\n");  // no Host
  auto refused = c.Read();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->result_int(), 400u);
  EXPECT_EQ((*refused)["X-Frame-Options"], "deny");
}

TEST_F(WebGateTest, RateLimitCoversTheWholeEndpoint) {
  WebConfig config;
  // An interval of an hour gives nothing back within the test, so the burst of 3 is all there is:
  // the first three requests pass, the 404 among them, and the last two get 429.
  config.rate_limit = {std::chrono::hours(1), 3};
  config.headers = {{"X-Content-Type-Options", "nosniff"}};
  Start(config);
  std::vector<unsigned> statuses;
  for (const char* path : {"/metrics", "/healthz", "/nowhere", "/healthz", "/metrics"}) {
    auto r = Get(path, std::nullopt);
    ASSERT_TRUE(r.has_value());
    statuses.push_back(r->result_int());
    EXPECT_EQ((*r)["X-Content-Type-Options"], "nosniff");
  }
  EXPECT_EQ(statuses, (std::vector<unsigned>{200, 200, 404, 429, 429}));
}

TEST(WebGate, NoneWhenNothingIsAsked) {
  WebConfig config;
  auto gate = NewWebGate(config);
  ASSERT_TRUE(gate.ok());
  EXPECT_EQ(*gate, nullptr);
}

}  // namespace
}  // namespace zorvane::http
