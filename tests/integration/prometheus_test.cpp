// A real Prometheus scrapes an in-process metrics endpoint, once in the text format and once,
// with native histograms on, in the protobuf format; the series read back through its query
// API must be what was served. Then over TLS with client certificates and basic
// authentication, as configured by a web configuration file: the scrape with the trusted CA, a
// client certificate and the right password is stored; one trusting another CA, one without a
// client certificate and one with a wrong password fail in Prometheus' own target status; the
// same with the zorvane binary serving its own families.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "exposition/metrics.h"
#include "http/http_server.h"
#include "http/metrics_handler.h"
#include "http/tls_context.h"
#include "http/web_config.h"
#include "http/web_gate.h"
#include "process_support.h"
#include "support/tls_support.h"

namespace zorvane {
namespace {

using namespace std::chrono_literals;

// Passed to execv as argv[0], which does no PATH search, so it has to stay an absolute path.
constexpr const char* kPrometheus = "/usr/bin/prometheus";

// One series as the collector serves it. `labels` holds only the exporter's own labels; the name,
// `job` and `instance` that a stored series also carries are added when the test compares.
struct Served {
  std::string name;
  std::map<std::string, std::string> labels;
  double value;
};

// Holds the characters the text format must escape in a label value (double quote, backslash, line
// feed) and multi-byte UTF-8 that must pass unchanged. A hex escape takes in every hex digit after
// it, so a letter from a to f placed straight after one would change the byte.
const std::string kAwkward = "a \"quoted\" \\ back\\\\slash\nline two \xe2\x9c\x93 \xc3\xbcn\xc3\xaf";

// Both the source of what is served and the expected result: its size, 8, is the number of series
// the tests wait for. Each entry therefore needs its own combination of name and labels, and
// entries of one name must use the same label names, because they share one description.
const std::vector<Served>& Samples() {
  static const std::vector<Served> samples{
      {"zt_temperature_celsius", {{"room", "kitchen"}}, 21.5},
      {"zt_temperature_celsius", {{"room", kAwkward}}, -3.25e-5},
      {"zt_requests_total", {{"code", "200"}, {"method", "GET"}}, 1027},
      {"zt_requests_total", {{"code", "500"}, {"method", "POST"}}, 0},
      {"zt_big", {}, 1.8e19},
      {"zt_special", {{"kind", "inf"}}, INFINITY},
      {"zt_special", {{"kind", "neg_inf"}}, -INFINITY},
      {"zt_special", {{"kind", "nan"}}, NAN},
  };
  return samples;
}

class TestCollector : public exposition::Collector {
 public:
  // Builds one description per metric name and sends every sample against it. Label names and
  // values are collected in the map's sorted order, so they match by position, and later samples
  // of a family agree with the names its first sample gave the description.
  void Collect(exposition::SampleSink& sink) override {
    std::map<std::string, exposition::DescPtr> descs;
    for (const auto& s : Samples()) {
      std::vector<std::string> names, values;
      for (const auto& [k, v] : s.labels) {
        names.push_back(k);
        values.push_back(v);
      }
      // operator[] inserts a null pointer for a name not seen yet, so the test below is true only
      // for a family's first sample. The second zt_temperature_celsius entry finds the description
      // made for the kitchen one.
      auto& desc = descs[s.name];
      if (!desc)
        desc = std::make_shared<exposition::Desc>(s.name, "Help of " + s.name + ".", names);
      // The type follows the name's ending: zt_requests_total is a counter, zt_big and the others
      // are gauges.
      auto type = s.name.ends_with("_total") ? exposition::MetricType::kCounter
                                             : exposition::MetricType::kGauge;
      auto sample = exposition::NewConstMetric(desc, type, s.value, values);
      // A sample that cannot be built is left out here without a message; it shows later as a
      // stored series too few.
      if (sample.ok()) sink.Send(std::move(*sample));
    }
  }
};

// A child process tied to a scope: started by the constructor, ended and reaped by the destructor.
// Tests put it in an inner block to decide when the program stops.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::string& log) {
    // Empties the stdio buffers before the fork, so the child does not start with a copy of output
    // still pending in the parent.
    std::fflush(nullptr);
    pid_ = ::fork();
    // The child only redirects its output and executes the program. When that fails it leaves with
    // 127 through _exit, which skips the parent's exit handlers; the constructor does not report
    // it, so the caller notices by polling.
    if (pid_ == 0) {
      // Standard output and standard error share this one file, emptied at each start; the tests
      // print it when the program does not come up.
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> args;
      // The pointers lead into the strings of `argv`, taken by value so that they are writable and
      // live until execv; the list must end with a null pointer.
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Process() {
    ::kill(pid_, SIGTERM);
    (void)itest::WaitExit(pid_, 10s);  // killed when it takes longer
  }

 private:
  pid_t pid_;
};

// Runs an instant query and returns the parsed answer. A refused connection, a status other than
// 200 and a body that is not JSON all give nullopt, so callers can poll while Prometheus is still
// starting.
std::optional<nlohmann::json> Query(std::uint16_t port, const std::string& query) {
  std::string encoded;
  // Percent-encodes every byte but letters, digits and the underscore: `{` becomes %7B and `~`
  // becomes %7E. The unsigned type keeps isalnum defined for bytes above 0x7F and the hex form at
  // two digits.
  for (unsigned char c : query) {
    if (std::isalnum(c) || c == '_') {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  try {
    http::testing::Connection c(port, 5s);
    auto answer = c.Get("/api/v1/query?query=" + encoded);
    if (!answer || answer->result_int() != 200) return std::nullopt;
    return nlohmann::json::parse(answer->body());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Prometheus returns sample values as strings, and strtod also reads its "+Inf", "-Inf" and "NaN".
// NaN is unequal even to itself, so it needs a test of its own; any other value must come back
// exactly, with no tolerance.
bool SameValue(double served, const std::string& stored) {
  double v = std::strtod(stored.c_str(), nullptr);
  if (std::isnan(served)) return std::isnan(v);
  return v == served;
}

// The parameter is true for the protobuf format and false for the text format.
class PrometheusTest : public ::testing::TestWithParam<bool> {};

TEST_P(PrometheusTest, ScrapedSeriesMatchWhatWasServed) {
  const bool protobuf = GetParam();
  ITEST_REQUIRE_PROGRAM(kPrometheus);
  itest::EnterPrivateNetwork();  // where allowed; free ports either way

  auto registry = std::make_shared<exposition::Registry>();
  ASSERT_TRUE(registry->Register(std::make_shared<TestCollector>()).ok());
  exposition::SharedScrapes scrapes(registry);
  // Guards the two lists, which the handler fills while this thread waits. The handler holds them,
  // the mutex and `scrapes` by reference, so all are declared before the server and outlive it.
  std::mutex mu;
  std::vector<std::string> content_types, encodings;
  http::Router router;
  ASSERT_TRUE(router
                  .Handle(
                      "/metrics",
                      [&](http::ResponseWriter& w, const http::HttpRequest& r) {
                        http::ServeMetrics(scrapes, w, r);
                        // Taken only after the answer has been made: the header fields are set by
                        // then, and scrapes do not wait for each other here.
                        std::lock_guard lock(mu);
                        content_types.emplace_back(w[boost::beast::http::field::content_type]);
                        encodings.emplace_back(w[boost::beast::http::field::content_encoding]);
                      },
                      {.blocking = true, .on_write_error = nullptr})
                  .ok());
  // Port 0 lets the kernel choose a free port; WaitListening then tells which one it was.
  http::HttpServer server("127.0.0.1:0", std::move(router));
  // ListenAndServe blocks until the shutdown, so it runs on its own thread, and its status is
  // collected at the end of the test.
  auto serving = std::async(std::launch::async, [&] { return server.ListenAndServe(); });
  auto port = server.WaitListening(10s);
  ASSERT_TRUE(port);

  itest::TempDir dir;
  const std::uint16_t prom_port = itest::FreePort();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Prometheus is started.
  std::ofstream(dir.File("prometheus.yml")) << fmt::format(
      "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
      "scrape_configs:\n  - job_name: zorvane\n    static_configs:\n"
      "      - targets: ['127.0.0.1:{}']\n",
      *port);
  std::vector<std::string> argv{kPrometheus,
                                "--config.file=" + dir.File("prometheus.yml"),
                                "--storage.tsdb.path=" + dir.File("data"),
                                fmt::format("--web.listen-address=127.0.0.1:{}", prom_port)};
  // With this feature on, Prometheus asks for the protobuf format when it scrapes; without it the
  // endpoint is expected to answer in text.
  if (protobuf) argv.push_back("--enable-feature=native-histograms");
  {
    Process prometheus(argv, dir.File("prometheus.log"));

    // Wait until every served series is stored.
    std::optional<nlohmann::json> result;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      // The pattern matches the test families alone and leaves out the series Prometheus adds for
      // each target, such as `up`.
      result = Query(prom_port, "{__name__=~\"zt_.+\"}");
      // At least, not exactly, the expected number: surplus series end the wait at once and fail
      // the equality check below, rather than using up the 60 seconds.
      if (result && (*result)["data"]["result"].size() >= Samples().size()) break;
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(result) << itest::ReadFile(dir.File("prometheus.log"));
    const auto& series = (*result)["data"]["result"];
    ASSERT_EQ(series.size(), Samples().size()) << result->dump(1);
    for (const auto& s : Samples()) {
      // The complete label set expected in storage: the served labels, the name, and the `job` and
      // `instance` that Prometheus attaches from its configuration.
      std::map<std::string, std::string> want = s.labels;
      want["__name__"] = s.name;
      want["job"] = "zorvane";
      want["instance"] = fmt::format("127.0.0.1:{}", *port);
      bool found = false;
      for (const auto& got : series) {
        // Whole label sets are compared, so a missing, additional or wrongly unescaped label means
        // the series is not found.
        if (got["metric"].get<std::map<std::string, std::string>>() != want) continue;
        found = true;
        // An instant value is a pair of timestamp and string, hence index 1.
        EXPECT_TRUE(SameValue(s.value, got["value"][1].get<std::string>()))
            << s.name << " " << got.dump();
      }
      EXPECT_TRUE(found) << s.name << " not stored as served; got " << series.dump(1);
    }
    // Prometheus sets `up` to 1 for a target whose last scrape succeeded; there is a single
    // target, so the first result is the one.
    auto up = Query(prom_port, "up");
    ASSERT_TRUE(up);
    EXPECT_EQ((*up)["data"]["result"][0]["value"][1], "1");
  }

  // Prometheus ended with the block above, so no further scrapes are on their way.
  std::lock_guard lock(mu);
  ASSERT_FALSE(content_types.empty());
  const std::string expected = protobuf ? "application/vnd.google.protobuf; "
                                          "proto=io.prometheus.client.MetricFamily; "
                                          "encoding=delimited"
                                        : "text/plain; version=0.0.4; charset=utf-8";
  EXPECT_EQ(content_types.front(), expected);
  // Prometheus offers gzip in its requests, so a compressed answer shows that the endpoint took up
  // the offer.
  EXPECT_EQ(encodings.front(), "gzip");
  EXPECT_TRUE(server.Shutdown(1s).ok());
  EXPECT_TRUE(serving.get().ok());
}

INSTANTIATE_TEST_SUITE_P(Formats, PrometheusTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Protobuf" : "Text"; });

// The in-process endpoint of the TLS test: the library's server with the test samples, behind
// the web configuration's TLS context and gate.
struct InProcessTlsServer {
  // Each failed step leaves a message in `error` and returns with `server` still null, so callers
  // must check `error` before they use `port`.
  explicit InProcessTlsServer(const std::string& web_config) {
    auto web = http::ReadWebConfig(web_config);
    if (!web.ok() || !web->tls) {
      error = web.ok() ? "no tls_server_config" : web.error().message();
      return;
    }
    auto tls = http::TlsContextSource::Create(*web->tls);
    auto gate = http::NewWebGate(*web);
    // The gate can be created without an error and still be null; that too counts as a failure,
    // since the endpoint would otherwise run without it.
    if (!tls.ok() || !gate.ok() || !*gate) {
      error = !tls.ok() ? tls.error().message() : !gate.ok() ? gate.error().message() : "no gate";
      return;
    }
    registry = std::make_shared<exposition::Registry>();
    if (!registry->Register(std::make_shared<TestCollector>()).ok()) {
      error = "cannot register the test collector";
      return;
    }
    http::Router router;
    // The handler shares ownership of the scrapes, so they live as long as the router that the
    // server takes over, whatever happens to this constructor's locals.
    if (!router
             .Handle(
                 "/metrics",
                 [scrapes = std::make_shared<exposition::SharedScrapes>(registry)](
                     http::ResponseWriter& w, const http::HttpRequest& r) {
                   http::ServeMetrics(*scrapes, w, r);
                 },
                 {.blocking = true, .on_write_error = nullptr})
             .ok()) {
      error = "cannot route /metrics";
      return;
    }
    // Has to come before the router is moved into the server.
    router.SetGate(std::move(*gate));
    server = std::make_unique<http::HttpServer>("127.0.0.1:0", std::move(router),
                                                http::ServerLimits{}, *tls);
    // The thread keeps `this`, so the object must not move once it is built; the test constructs
    // it in place with emplace.
    serving = std::async(std::launch::async, [this] { return server->ListenAndServe(); });
    port = server->WaitListening(10s);
  }
  // Does nothing when construction stopped early. Otherwise the shutdown comes first, because it
  // is what makes ListenAndServe return and the future ready.
  ~InProcessTlsServer() {
    if (!server) return;
    EXPECT_TRUE(server->Shutdown(1s).ok());
    EXPECT_TRUE(serving.get().ok());
  }

  std::string error;
  std::shared_ptr<exposition::Registry> registry;
  std::unique_ptr<http::HttpServer> server;
  std::future<Status> serving;
  std::optional<std::uint16_t> port;
};

// The TLS endpoint is the in-process server with the test samples, or the zorvane binary
// itself (no keepalived beside it: it serves keepalived_up 0 and the exporter's own families).
class PrometheusTlsTest : public ::testing::TestWithParam<bool> {};

// Four jobs scrape the same address. One meets every demand of the web configuration and the other
// three each break a single one, so every refusal can be traced to its own check.
TEST_P(PrometheusTlsTest, ScrapesOnlyWithTheTrustedCaAClientCertificateAndThePassword) {
  const bool binary = GetParam();
  ITEST_REQUIRE_PROGRAM(kPrometheus);
  itest::EnterPrivateNetwork();
  testing::TestPki pki;
  itest::TempDir dir;
  // Made by `htpasswd -nbBC 10 '' 'scrape me'`.
  const std::string hash = "$2y$10$3P2hG8HKCkhNvUlZbVw0f.Qzmps53cAL0Wn83fy25o/6nAphkKS16";
  std::ofstream(dir.File("web.yml")) << fmt::format(
      "tls_server_config:\n  cert_file: {0}/server.crt\n  key_file: {0}/server.key\n"
      "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: {0}/ca.crt\n"
      "  client_allowed_sans: [client.example]\n"
      "basic_auth_users:\n  prometheus: {1}\n",
      pki.dir(), hash);
  // Only one of the two endpoints is filled, according to the parameter. Both outlive the inner
  // block that runs Prometheus, so the endpoint stays up for as long as it is scraped.
  std::optional<InProcessTlsServer> in_process;
  std::optional<Process> zorvane;
  std::optional<std::uint16_t> port;
  if (binary) {
    ASSERT_TRUE(itest::EnterPrivateSettings()) << "needs root for a private mount namespace";
    port = itest::FreePort();
    std::ofstream(dir.File("zorvane.yaml"))
        << fmt::format("address: 127.0.0.1\nport: {}\nlog:\n  log_path: {}\n", *port,
                       dir.File("zorvane.log"));
    zorvane.emplace(std::vector<std::string>{ZORVANE_BIN, "--config", dir.File("zorvane.yaml"),
                                             "--web.config.file", dir.File("web.yml")},
                    dir.File("zorvane.out"));
    const auto until = std::chrono::steady_clock::now() + 30s;
    // Waits until something listens on the port. A binary that ended early is noticed only when
    // the 30 seconds are over, and its output is then shown.
    while (!itest::PortInUse(*port) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(itest::PortInUse(*port)) << itest::ReadFile(dir.File("zorvane.out"));
  } else {
    in_process.emplace(dir.File("web.yml"));
    // Checked before the port, so a failed set-up reports its cause and not just a missing port.
    ASSERT_EQ(in_process->error, "");
    port = in_process->port;
    ASSERT_TRUE(port);
  }
  // What the trusted job stores: every test sample, or the binary's keepalived_up and its
  // build information.
  const std::string stored_query = binary
                                       ? "{__name__=~\"keepalived_up|zorvane_build_info\",job=\"trusted\"}"
                                       : "{__name__=~\"zt_.+\",job=\"trusted\"}";
  // The binary gives one series for each of the two names in the query.
  const std::size_t stored_count = binary ? 2 : Samples().size();

  const std::uint16_t prom_port = itest::FreePort();
  // Writes one scrape job. The target is an IP address, so server_name makes Prometheus check the
  // server's certificate against localhost instead.
  auto job = [&](const char* name, const std::string& ca, bool client_cert,
                 const char* password = "scrape me") {
    std::string text = fmt::format(
        "  - job_name: {}\n    scheme: https\n"
        "    basic_auth:\n      username: prometheus\n      password: '{}'\n"
        "    tls_config:\n      ca_file: {}/{}\n      server_name: localhost\n",
        name, password, pki.dir(), ca);
    if (client_cert) {
      text += fmt::format("      cert_file: {0}/client.crt\n      key_file: {0}/client.key\n",
                          pki.dir());
    }
    return text + fmt::format("    static_configs:\n      - targets: ['127.0.0.1:{}']\n", *port);
  };
  // The job names are the keys by which the targets are looked up below. Prometheus rejects a
  // scrape timeout longer than the interval, so the two have to be changed together.
  std::ofstream(dir.File("prometheus.yml"))
      // The binary's scrape takes its retry time (about 2 s) to find no keepalived.
      << (binary ? "global:\n  scrape_interval: 5s\n  scrape_timeout: 4s\nscrape_configs:\n"
                 : "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n")
      << job("trusted", "ca.crt", true) << job("wrong_ca", "other-ca.crt", true)
      << job("no_client_cert", "ca.crt", false)
      << job("wrong_password", "ca.crt", true, "scrape");
  {
    Process prometheus({kPrometheus, "--config.file=" + dir.File("prometheus.yml"),
                        "--storage.tsdb.path=" + dir.File("data"),
                        fmt::format("--web.listen-address=127.0.0.1:{}", prom_port)},
                       dir.File("prometheus.log"));
    // Wait until every job has been scraped at least once and the trusted one is stored.
    std::map<std::string, nlohmann::json> targets;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      // Starts every round afresh, so the map describes the latest answer alone and is empty after
      // a failed request.
      targets.clear();
      try {
        http::testing::Connection c(prom_port, 5s);
        auto answer = c.Get("/api/v1/targets?state=active");
        if (answer && answer->result_int() == 200) {
          const nlohmann::json status = nlohmann::json::parse(answer->body());
          for (const auto& t : status["data"]["activeTargets"]) {
            // Health is "unknown" until a target's first scrape has ended. Every job has one
            // target, so four entries mean that all four have been tried.
            if (t["health"] != "unknown") targets[t["labels"]["job"].get<std::string>()] = t;
          }
        }
      } catch (const std::exception&) {
      }
      auto stored = Query(prom_port, stored_query);
      // Both conditions are needed: a target can be reported as scraped before the query finds its
      // samples.
      if (targets.size() == 4 && stored && (*stored)["data"]["result"].size() >= stored_count) {
        break;
      }
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(targets.size(), 4u) << itest::ReadFile(dir.File("prometheus.log"));
    EXPECT_EQ(targets["trusted"]["health"], "up") << targets["trusted"].dump(1);
    EXPECT_EQ(targets["trusted"]["lastError"], "");
    // Here Prometheus itself turns down the server's certificate, so the error speaks of a
    // certificate.
    EXPECT_EQ(targets["wrong_ca"]["health"], "down");
    EXPECT_NE(targets["wrong_ca"]["lastError"].get<std::string>().find("certificate"),
              std::string::npos)
        << targets["wrong_ca"].dump(1);
    // Here the server refuses the client, and Prometheus reports the failure as a TLS error.
    EXPECT_EQ(targets["no_client_cert"]["health"], "down");
    EXPECT_NE(targets["no_client_cert"]["lastError"].get<std::string>().find("tls"),
              std::string::npos)
        << targets["no_client_cert"].dump(1);
    // Both certificates are accepted in this job, so the refusal comes as an HTTP status, 401, and
    // not from the handshake.
    EXPECT_EQ(targets["wrong_password"]["health"], "down");
    EXPECT_NE(targets["wrong_password"]["lastError"].get<std::string>().find("401"),
              std::string::npos)
        << targets["wrong_password"].dump(1);
    // Asked again for the exact number, since the loop also accepts more series than expected.
    auto stored = Query(prom_port, stored_query);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["data"]["result"].size(), stored_count) << (*stored).dump(1);
  }
}

INSTANTIATE_TEST_SUITE_P(Endpoints, PrometheusTlsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Binary" : "InProcess"; });


}  // namespace
}  // namespace zorvane
