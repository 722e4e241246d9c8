#include "http/tls_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/field.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "support/tls_support.h"

namespace zorvane::http {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::ScopedTrustStoreFile;
using testing::TestPki;
using testing::TlsAnswer;
using testing::TlsClientOptions;
using testing::TlsGet;
using ::testing::HasSubstr;
using ::testing::Not;

// One certificate directory for the whole suite: making keys takes a moment.
TestPki& Pki() {
  static TestPki pki;
  return pki;
}

TlsServerConfig ServerConfig() {
  TlsServerConfig config;
  config.cert.file = Pki().Path("server.crt");
  config.key.file = Pki().Path("server.key");
  return config;
}

// An HTTP server over TLS on a free port, with /healthz, a route whose handler throws and one
// whose handler waits until Open.
class TlsServer {
 public:
  explicit TlsServer(std::shared_ptr<TlsContextSource> tls, ServerLimits limits = {}) {
    Router router;
    EXPECT_TRUE(router
                    .Handle(
                        "/wait",
                        [opened = opened_, entered = entered_](ResponseWriter& w,
                                                               const HttpRequest&) {
                          ++*entered;
                          opened->wait();
                          w.body() = "waited";
                        },
                        {.blocking = true, .on_write_error = nullptr})
                    .ok());
    EXPECT_TRUE(router
                    .Handle("/healthz",
                            [](ResponseWriter& w, const HttpRequest&) {
                              w.set(boost::beast::http::field::content_type, "text/plain");
                              w.body() = "ok";
                            })
                    .ok());
    EXPECT_TRUE(router
                    .Handle(
                        "/boom",
                        [](ResponseWriter&, const HttpRequest&) {
                          throw std::runtime_error("the handler broke");
                        },
                        {.blocking = true, .on_write_error = nullptr})
                    .ok());
    server_ = std::make_unique<HttpServer>("127.0.0.1:0", std::move(router), limits, std::move(tls));
    thread_ = std::thread([this] { served_ = server_->ListenAndServe(); });
    port_ = server_->WaitListening(10s).value_or(0);
  }
  ~TlsServer() {
    Open();
    EXPECT_TRUE(server_->Shutdown(10s).ok());
    thread_.join();
    EXPECT_TRUE(served_.ok());
  }

  std::uint16_t port() const { return port_; }
  std::size_t connections() const { return server_->connections(); }
  int entered() const { return *entered_; }  // handlers of /wait begun
  void Open() {
    if (!opened_promise_) return;
    opened_promise_->set_value();
    opened_promise_.reset();
  }

 private:
  std::shared_ptr<std::atomic<int>> entered_ = std::make_shared<std::atomic<int>>(0);
  std::optional<std::promise<void>> opened_promise_{std::in_place};
  std::shared_ptr<std::shared_future<void>> opened_ =
      std::make_shared<std::shared_future<void>>(opened_promise_->get_future().share());
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  Status served_;
  std::uint16_t port_ = 0;
};

std::shared_ptr<TlsContextSource> Source(const TlsServerConfig& config) {
  auto source = TlsContextSource::Create(config);
  if (!source.ok()) {
    ADD_FAILURE() << source.error().message();
    return nullptr;
  }
  return *source;
}

// Waits up to ten seconds for `done`.
template <typename Pred>
bool Eventually(Pred done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TlsClientOptions TrustingClient() {
  TlsClientOptions options;
  options.ca_file = Pki().Path("ca.crt");
  return options;
}

TEST(TlsContextTest, ConfigurationErrorsNameTheKey) {
  const std::string dir = Pki().dir();
  // A key others may write: the rule for key, certificate and client CA files.
  std::filesystem::copy_file(Pki().Path("server.key"), dir + "/open.key",
                             std::filesystem::copy_options::overwrite_existing);
  ::chmod((dir + "/open.key").c_str(), 0664);
  {
    std::FILE* f = std::fopen((dir + "/broken.crt").c_str(), "w");
    std::fputs("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n", f);
    std::fclose(f);
  }
  struct Case {
    const char* name;
    void (*change)(TlsServerConfig&);
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"key of another certificate",
       [](TlsServerConfig& c) { c.key.file = Pki().Path("client.key"); },
       {"tls_server_config.key_file: the private key does not match the certificate"}},
      {"missing certificate file",
       [](TlsServerConfig& c) { c.cert.file = Pki().Path("none.crt"); },
       {"tls_server_config.cert_file: open ", "none.crt", "No such file"}},
      {"broken certificate",
       [](TlsServerConfig& c) { c.cert.file = Pki().Path("broken.crt"); },
       {"tls_server_config.cert_file: "}},
      {"key writable by others",
       [](TlsServerConfig& c) { c.key.file = Pki().Path("open.key"); },
       {"tls_server_config.key_file: ", "open.key is writable by group or others (mode 0664)"}},
      {"broken inline key",
       [](TlsServerConfig& c) {
         c.key.file.clear();
         c.key.inline_pem = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
       },
       {"tls_server_config.key: "}},
      {"TLS 1.1 at most",
       [](TlsServerConfig& c) {
         c.min_version = TlsVersion::kTls10;
         c.max_version = TlsVersion::kTls11;
       },
       {"tls_server_config.max_version: TLS11 is refused by OpenSSL's security policy"}},
      {"versions upside down",
       [](TlsServerConfig& c) { c.min_version = TlsVersion::kTls13; c.max_version = TlsVersion::kTls12; },
       {"tls_server_config.min_version: TLS13 is above max_version TLS12"}},
      {"unknown cipher suite",
       [](TlsServerConfig& c) {
         c.cipher_suites = {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "TLS_FOO_WITH_BAR"};
       },
       {"tls_server_config.cipher_suites: unknown or unavailable cipher suite \"TLS_FOO_WITH_BAR\""}},
      {"OpenSSL's name where the format has IANA's",
       [](TlsServerConfig& c) { c.cipher_suites = {"ECDHE-ECDSA-AES128-GCM-SHA256"}; },
       {"tls_server_config.cipher_suites: unknown or unavailable cipher suite "
        "\"ECDHE-ECDSA-AES128-GCM-SHA256\""}},
      {"unknown curve",
       [](TlsServerConfig& c) { c.curve_preferences = {"CurveP256", "Curve25519"}; },
       {"tls_server_config.curve_preferences: unknown curve \"Curve25519\""}},
      {"client CA that is not a certificate",
       [](TlsServerConfig& c) {
         c.client_auth = ClientAuth::kRequireAndVerifyClientCert;
         c.client_ca.file = Pki().Path("ca.key");
       },
       {"tls_server_config.client_ca_file: no PEM certificate found"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServerConfig config = ServerConfig();
    c.change(config);
    auto built = BuildTlsContext(config);
    ASSERT_FALSE(built.ok());
    for (const std::string& part : c.want) EXPECT_THAT(built.error().message(), HasSubstr(part));
  }
}

TEST(TlsContextTest, InlinePemAndNamedSuitesAndCurvesServe) {
  TlsServerConfig config;
  config.cert.inline_pem = ReadFile(Pki().Path("server.crt"));
  config.key.inline_pem = ReadFile(Pki().Path("server.key"));
  config.max_version = TlsVersion::kTls12;
  config.cipher_suites = {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
                          "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
                          "TLS_AES_128_GCM_SHA256"};
  config.curve_preferences = {"X25519", "CurveP384"};
  TlsServer server(Source(config));
  TlsAnswer answer = TlsGet(server.port(), "/healthz", TrustingClient());
  ASSERT_EQ(answer.error, "");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, "ok");
  EXPECT_EQ(answer.version, "TLSv1.2");
  EXPECT_EQ(answer.serial, 1u);
}

TEST(TlsServerTest, ClientAuthTypes) {
  enum Client { kNone, kTrusted, kStranger };
  struct Case {
    ClientAuth auth;
    const char* name;
    bool accepted[3];  // no certificate, one from the trusted CA, one from another CA
  };
  const Case cases[] = {
      {ClientAuth::kNoClientCert, "NoClientCert", {true, true, true}},
      {ClientAuth::kRequestClientCert, "RequestClientCert", {true, true, true}},
      {ClientAuth::kRequireAnyClientCert, "RequireAnyClientCert", {false, true, true}},
      {ClientAuth::kVerifyClientCertIfGiven, "VerifyClientCertIfGiven", {true, true, false}},
      {ClientAuth::kRequireAndVerifyClientCert, "RequireAndVerifyClientCert", {false, true, false}},
  };
  for (const Case& c : cases) {
    TlsServerConfig config = ServerConfig();
    config.client_auth = c.auth;
    config.client_ca.file = Pki().Path("ca.crt");
    TlsServer server(Source(config));
    for (int client : {kNone, kTrusted, kStranger}) {
      SCOPED_TRACE(fmt::format("{} with client {}", c.name, client));
      TlsClientOptions options = TrustingClient();
      if (client == kTrusted) {
        options.cert_file = Pki().Path("client.crt");
        options.key_file = Pki().Path("client.key");
      } else if (client == kStranger) {
        options.cert_file = Pki().Path("stranger.crt");
        options.key_file = Pki().Path("stranger.key");
      }
      for (int max : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        options.max_version = max;
        TlsAnswer answer = TlsGet(server.port(), "/healthz", options);
        if (c.accepted[client]) {
          EXPECT_EQ(answer.error, "");
          EXPECT_EQ(answer.body, "ok");
        } else {
          EXPECT_NE(answer.error, "") << "answered " << answer.status;
        }
      }
    }
  }
}

// The verifying types without a client CA verify against the process's default trust store,
// here one CA put there through SSL_CERT_FILE, and say so at start-up.
TEST(TlsServerTest, VerifyingWithoutClientCaTrustsTheDefaultStore) {
  struct Case {
    ClientAuth auth;
    const char* store;  // the file of the default trust store
    bool accepted[3];   // no certificate, one from "ca", one from "other-ca"
  };
  const Case cases[] = {
      {ClientAuth::kRequireAndVerifyClientCert, "ca.crt", {false, true, false}},
      {ClientAuth::kVerifyClientCertIfGiven, "ca.crt", {true, true, false}},
      {ClientAuth::kRequireAndVerifyClientCert, "other-ca.crt", {false, false, true}},
  };
  for (const Case& c : cases) {
    ScopedTrustStoreFile store(Pki().Path(c.store));
    TlsServerConfig config = ServerConfig();
    config.client_auth = c.auth;
    ::testing::internal::CaptureStderr();
    std::shared_ptr<TlsContextSource> source = Source(config);
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string name(ClientAuthName(c.auth));
    SCOPED_TRACE(fmt::format("{} trusting {}", name, c.store));
    EXPECT_THAT(log, HasSubstr(fmt::format(
                         "tls_server_config.client_auth_type: {} without client_ca_file or "
                         "client_ca verifies client certificates against the system's trust "
                         "store (file {}, no directory): any client certificate it trusts is "
                         "let in",
                         name, Pki().Path(c.store))));
    TlsServer server(source);
    const char* certs[] = {nullptr, "client", "stranger"};
    for (int client = 0; client < 3; ++client) {
      SCOPED_TRACE(certs[client] == nullptr ? "no certificate" : certs[client]);
      TlsClientOptions options = TrustingClient();
      if (certs[client] != nullptr) {
        options.cert_file = Pki().Path(std::string(certs[client]) + ".crt");
        options.key_file = Pki().Path(std::string(certs[client]) + ".key");
      }
      TlsAnswer answer = TlsGet(server.port(), "/healthz", options);
      EXPECT_EQ(answer.error.empty(), c.accepted[client]) << answer.error;
    }
  }
  // With a client CA of its own the store is not consulted, and nothing is said about it.
  ScopedTrustStoreFile store(Pki().Path("other-ca.crt"));
  TlsServerConfig config = ServerConfig();
  config.client_auth = ClientAuth::kRequireAndVerifyClientCert;
  config.client_ca.file = Pki().Path("ca.crt");
  ::testing::internal::CaptureStderr();
  std::shared_ptr<TlsContextSource> source = Source(config);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), Not(HasSubstr("trust store")));
  TlsServer server(source);
  TlsClientOptions options = TrustingClient();
  options.cert_file = Pki().Path("stranger.crt");
  options.key_file = Pki().Path("stranger.key");
  EXPECT_NE(TlsGet(server.port(), "/healthz", options).error, "");
}

TEST(TlsServerTest, AllowedSansMatchExactly) {
  struct Case {
    ClientAuth auth;
    std::vector<std::string> sans;
    const char* cert;
    bool accepted;
  };
  const Case cases[] = {
      {ClientAuth::kRequireAndVerifyClientCert, {"client.example"}, "client", true},
      {ClientAuth::kRequireAndVerifyClientCert, {"other.example", "ops@example.org"}, "client", true},
      {ClientAuth::kRequireAndVerifyClientCert, {"other.example"}, "client", false},
      {ClientAuth::kRequireAndVerifyClientCert, {"client.exampl"}, "client", false},
      // The names of an unverified certificate are taken as they are.
      {ClientAuth::kRequireAnyClientCert, {"client.example"}, "stranger", true},
      {ClientAuth::kRequireAnyClientCert, {"other.example"}, "stranger", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.cert, fmt::join(c.sans, ",")));
    TlsServerConfig config = ServerConfig();
    config.client_auth = c.auth;
    config.client_ca.file = Pki().Path("ca.crt");
    config.client_allowed_sans = c.sans;
    TlsServer server(Source(config));
    TlsClientOptions options = TrustingClient();
    options.cert_file = Pki().Path(std::string(c.cert) + ".crt");
    options.key_file = Pki().Path(std::string(c.cert) + ".key");
    TlsAnswer answer = TlsGet(server.port(), "/healthz", options);
    EXPECT_EQ(answer.error.empty(), c.accepted) << answer.error;
  }
}

TEST(TlsServerTest, VersionsBoundTheHandshake) {
  struct Case {
    TlsVersion server_min, server_max;
    int client_min, client_max;
    const char* version;  // null: refused
  };
  const Case cases[] = {
      {TlsVersion::kTls12, TlsVersion::kTls13, 0, 0, "TLSv1.3"},
      {TlsVersion::kTls12, TlsVersion::kTls13, 0, TLS1_2_VERSION, "TLSv1.2"},
      {TlsVersion::kTls13, TlsVersion::kTls13, 0, TLS1_2_VERSION, nullptr},
      {TlsVersion::kTls12, TlsVersion::kTls12, TLS1_3_VERSION, 0, nullptr},
      {TlsVersion::kTls12, TlsVersion::kTls12, 0, 0, "TLSv1.2"},
      // Allowed by the configuration but not by OpenSSL's policy: TLS 1.1 is not spoken.
      {TlsVersion::kTls10, TlsVersion::kTls13, TLS1_1_VERSION, TLS1_1_VERSION, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version == nullptr ? "refused" : c.version);
    TlsServerConfig config = ServerConfig();
    config.min_version = c.server_min;
    config.max_version = c.server_max;
    TlsServer server(Source(config));
    TlsClientOptions options = TrustingClient();
    options.min_version = c.client_min;
    options.max_version = c.client_max;
    TlsAnswer answer = TlsGet(server.port(), "/healthz", options);
    if (c.version == nullptr) {
      EXPECT_NE(answer.error, "");
    } else {
      EXPECT_EQ(answer.error, "");
      EXPECT_EQ(answer.version, c.version);
    }
  }
}

// Everything the server sends until it closes, within the time limit.
std::string SendRaw(std::uint16_t port, const std::string& bytes) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  boost::asio::write(socket, boost::asio::buffer(bytes));
  std::string received;
  boost::system::error_code ec;
  char piece[1024];
  for (;;) {
    const std::size_t n = socket.read_some(boost::asio::buffer(piece), ec);
    if (ec) break;
    received.append(piece, n);
  }
  return received;
}

TEST(TlsServerTest, PlainHttpIsRefusedInPlainWords) {
  TlsServer server(Source(ServerConfig()));
  EXPECT_EQ(SendRaw(server.port(), "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"),
            "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  // The port still serves TLS afterwards.
  EXPECT_EQ(TlsGet(server.port(), "/healthz", TrustingClient()).body, "ok");
}

TEST(TlsServerTest, SilentOrStalledHandshakeIsClosedAfterTheHeaderTime) {
  TlsServer server(Source(ServerConfig()), ServerLimits{.header_timeout = 300ms});
  // A handshake record's first bytes, then nothing: the connection is closed, not held.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SendRaw(server.port(), std::string("\x16\x03\x01", 3)), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(TlsServerTest, ThrowingHandlerAnswers500AndServingGoesOn) {
  TlsServer server(Source(ServerConfig()));
  TlsAnswer answer = TlsGet(server.port(), "/boom", TrustingClient());
  EXPECT_EQ(answer.error, "");
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(TlsGet(server.port(), "/healthz", TrustingClient()).body, "ok");
}

// Clients that go after sending a scrape, with TLS's closing alert or without, free their
// connections while the handler still waits.
TEST(TlsServerTest, ClientsThatGoWhileTheirRequestRunsFreeTheirConnections) {
  namespace asio = boost::asio;
  TlsServer server(Source(ServerConfig()));
  for (const bool close_notify : {true, false}) {
    SCOPED_TRACE(close_notify ? "closing alert" : "connection closed");
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.load_verify_file(Pki().Path("ca.crt"));
    ctx.set_verify_mode(asio::ssl::verify_peer);
    asio::io_context io;
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, ctx);
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
    stream.handshake(asio::ssl::stream_base::client);
    asio::write(stream, asio::buffer(std::string_view("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n")));
    // Its handler waits: the request was read and the connection now only watches.
    const int before = server.entered();
    ASSERT_TRUE(Eventually([&] { return server.entered() == before + 1; }));
    if (close_notify) SSL_shutdown(stream.native_handle());  // sent; the answer is not awaited
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
    EXPECT_TRUE(Eventually([&] { return server.connections() == 0; }));
  }
  EXPECT_EQ(TlsGet(server.port(), "/healthz", TrustingClient()).body, "ok");
}

// Replaces `to` by `from` in one step, as a rotation by renaming does.
void Replace(const std::string& from, const std::string& to) {
  const std::string next = to + ".next";
  std::filesystem::copy_file(from, next, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(next, to);
}

TEST(TlsServerTest, RotatedCertificatesServeWithoutRestartAndBrokenOnesAreKeptOut) {
  TestPki& pki = Pki();
  const std::string cert = pki.dir() + "/live.crt";
  const std::string key = pki.dir() + "/live.key";
  Replace(pki.Path("server.crt"), cert);
  Replace(pki.Path("server.key"), key);
  TlsServerConfig config;
  config.cert.file = cert;
  config.key.file = key;
  auto source = Source(config);
  ASSERT_NE(source, nullptr);
  TlsServer server(source);
  ASSERT_EQ(TlsGet(server.port(), "/healthz", TrustingClient()).serial, 1u);

  // A new pair, another serial: a later connection gets it.
  pki.Leaf("rotated", "ca", "IP:127.0.0.1,DNS:localhost", 77, false);
  Replace(pki.Path("rotated.key"), key);
  Replace(pki.Path("rotated.crt"), cert);
  std::uint64_t serial = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       serial != 77 && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    serial = TlsGet(server.port(), "/healthz", TrustingClient()).serial;
  }
  EXPECT_EQ(serial, 77u);
  EXPECT_EQ(source->failed_reloads(), 0u);

  // A key that no longer matches: the last good pair goes on serving, one error logged for
  // the change however many connections come.
  Replace(pki.Path("client.key"), key);
  for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    TlsAnswer answer = TlsGet(server.port(), "/healthz", TrustingClient());
    ASSERT_EQ(answer.error, "");
    EXPECT_EQ(answer.serial, 77u);
  }
  EXPECT_EQ(source->failed_reloads(), 1u);

  // The file made unreadable (gone) is one more change, logged once more.
  std::filesystem::remove(cert);
  for (auto until = std::chrono::steady_clock::now() + 2500ms;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    EXPECT_EQ(TlsGet(server.port(), "/healthz", TrustingClient()).serial, 77u);
  }
  EXPECT_EQ(source->failed_reloads(), 2u);

  // Mended: served again.
  Replace(pki.Path("server.crt"), cert);
  Replace(pki.Path("server.key"), key);
  serial = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       serial != 1 && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    serial = TlsGet(server.port(), "/healthz", TrustingClient()).serial;
  }
  EXPECT_EQ(serial, 1u);
}

}  // namespace
}  // namespace zorvane::http
