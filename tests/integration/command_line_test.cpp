// The built binary under combinations of command-line options and settings files: where it
// listens, what it says, and how it ends. Each test runs in private network and mount
// namespaces, so the default settings path and /var/log are empty file systems of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>

#include <unistd.h>

#include "process_support.h"
#include "support/tls_support.h"

namespace zorvane {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDefaultSettings = "/etc/tamsa-exporter/zorvane.yaml";

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!itest::EnterPrivateNetwork() || !itest::EnterPrivateSettings()) {
      GTEST_SKIP() << "needs root for private network and mount namespaces";
    }
  }

  // Starts the binary; "{dir}" in an argument stands for the test's temporary directory. With
  // `path`, the binary gets that PATH instead of the test's.
  pid_t Start(std::vector<std::string> args, std::optional<std::string> path = std::nullopt) {
    std::vector<std::string> argv{ZORVANE_BIN};
    for (auto& a : args) {
      if (auto at = a.find("{dir}"); at != std::string::npos) a.replace(at, 5, dir_.path());
      argv.push_back(a);
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!path || !std::string_view(*e).starts_with("PATH=")) env.emplace_back(*e);
    }
    if (path) env.push_back("PATH=" + *path);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      int out = ::open(dir_.File("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(dir_.File("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> raw, raw_env;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      for (auto& e : env) raw_env.push_back(e.data());
      raw_env.push_back(nullptr);
      ::execve(raw[0], raw.data(), raw_env.data());
      ::_exit(127);
    }
    return pid;
  }

  // Runs to the end; the exit status.
  std::optional<int> RunToEnd(std::vector<std::string> args,
                              std::optional<std::string> path = std::nullopt) {
    return itest::WaitExit(Start(std::move(args), std::move(path)), 20s);
  }

  std::string Output() const {
    return itest::ReadFile(dir_.File("stdout")) + itest::ReadFile(dir_.File("stderr"));
  }
  std::string Stdout() const { return itest::ReadFile(dir_.File("stdout")); }
  std::string Stderr() const { return itest::ReadFile(dir_.File("stderr")); }

  void Write(const std::string& path, const std::string& text) const {
    std::ofstream(path) << text;
  }

  itest::TempDir dir_;
};

struct ServeCase {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::string> files;  // path ("{dir}/..." or absolute) -> content
  std::uint16_t port;                          // where it must listen
  std::vector<std::string> messages;           // in its output
};

TEST_F(CommandLineTest, SettingsComeFromTheFileTheOptionNamesOrTheDefaultPath) {
  const std::string log_here = "log:\n  log_path: {dir}/log/exporter.log\n";
  const std::vector<ServeCase> cases = {
      {"neither option nor file", {}, {}, 8080,
       {"Failed to read config file", "Use default config",
        "Listening and serving zorvane on [http://127.0.0.1:8080]"}},
      {"file at the default path", {}, {{kDefaultSettings, "port: 9101\n" + log_here}}, 9101,
       {"Loaded config file from: /etc/tamsa-exporter/zorvane.yaml",
        "Listening and serving zorvane on [http://127.0.0.1:9101]"}},
      {"option naming a missing file", {"--config", "{dir}/none.yaml"},
       {{kDefaultSettings, "port: 9101\n"}}, 8080,
       {"Failed to read config file", "Use default config",
        "Listening and serving zorvane on [http://127.0.0.1:8080]"}},
      {"option and file both: the option's file wins", {"-c", "{dir}/z.yaml"},
       {{kDefaultSettings, "port: 9101\n"}, {"{dir}/z.yaml", "port: 9102\n" + log_here}}, 9102,
       {"Loaded config file from: {dir}/z.yaml",
        "Listening and serving zorvane on [http://127.0.0.1:9102]"}},
      {"broken YAML keeps every default", {"--config={dir}/z.yaml"},
       {{"{dir}/z.yaml", "port: [9103\n"}}, 8080,
       {"Failed to parse config file: {dir}/z.yaml: yaml-cpp: error at line", "Use default config",
        "Listening and serving zorvane on [http://127.0.0.1:8080]"}},
      {"a value of the wrong type is ignored, the others apply", {"--config", "{dir}/z.yaml"},
       {{"{dir}/z.yaml", "port: abc\naddress: 127.0.0.1\nmetricsPath: /m\n" + log_here}}, 8080,
       {"Failed to parse config file: {dir}/z.yaml: line 1: ",
        "Listening and serving zorvane on [http://127.0.0.1:8080]"}},
      {"broken YAML at the default path: every error names the file", {},
       {{kDefaultSettings, "port: 9105\nkeepalived_pid: a: b\n"}}, 8080,
       {"Error get BIND URI /etc/tamsa-exporter/zorvane.yaml: yaml-cpp: error at line 2, column 18: "
        "illegal map value",
        "Failed to parse config file: /etc/tamsa-exporter/zorvane.yaml: yaml-cpp: error at line 2",
        "Listening and serving zorvane on [http://127.0.0.1:8080]"}},
      {"a port out of range is ignored", {"--config", "{dir}/z.yaml"},
       {{"{dir}/z.yaml", "port: 70000\n" + log_here}}, 8080,
       {"70000", "Listening and serving zorvane on [http://127.0.0.1:8080]"}},
  };
  for (ServeCase c : cases) {
    SCOPED_TRACE(c.name);
    auto expand = [&](std::string s) {
      for (auto at = s.find("{dir}"); at != std::string::npos; at = s.find("{dir}"))
        s.replace(at, 5, dir_.path());
      return s;
    };
    ::unlink(kDefaultSettings);
    for (const auto& [path, content] : c.files) Write(expand(path), expand(content));
    pid_t pid = Start(c.args);
    const bool healthy = itest::WaitHealthy(c.port, 15s);
    ::kill(pid, SIGTERM);
    auto status = itest::WaitExit(pid, 10s);
    EXPECT_TRUE(healthy) << Output();
    EXPECT_EQ(status, std::optional<int>(0)) << Output();
    // Messages from before the log set-up are on standard error, later ones on standard
    // output, so only their presence is checked here.
    for (const auto& m : c.messages) {
      EXPECT_NE(Output().find(expand(m)), std::string::npos) << expand(m) << "\n" << Output();
    }
  }
}

// Help, the version and a wrong command line need no keepalived: the binary runs with a PATH
// that holds neither keepalived nor bash, as in front of a container or from the shell of a
// user without /usr/sbin on PATH, and ends before it looks for keepalived or its settings.
TEST_F(CommandLineTest, HelpVersionAndWrongCommandLinesEndBeforeKeepalivedIsLookedFor) {
  const std::string no_keepalived = dir_.File("empty-bin");
  ASSERT_EQ(::mkdir(no_keepalived.c_str(), 0755), 0);
  const auto ended_early = [&] {
    for (const char* later : {"Error get BIND URI", "signum", "keepalived version", "Listening"}) {
      EXPECT_EQ(Output().find(later), std::string::npos) << later << "\n" << Output();
    }
  };
  for (const char* help : {"--help", "-h"}) {
    SCOPED_TRACE(help);
    EXPECT_EQ(RunToEnd({help}, no_keepalived), std::optional<int>(0)) << Output();
    for (const char* option : {"--config", "--scrape_uri", "--rate_limit_interval",
                               "--rate_limit_size", "use_ratelimit", "insecure", "--version"}) {
      EXPECT_NE(Stderr().find(option), std::string::npos) << option << "\n" << Output();
    }
    ended_early();
  }

  EXPECT_EQ(RunToEnd({"--version"}, no_keepalived), std::optional<int>(0)) << Output();
  EXPECT_THAT(Stdout(), ::testing::MatchesRegex("zorvane " ZORVANE_VERSION
                                                " \\(revision ([0-9a-f]{12}|unknown)\\)\n"));
  EXPECT_EQ(Stderr(), "");
  ended_early();

  for (std::vector<std::string> args :
       {std::vector<std::string>{"--no-such-option"}, {"--rate_limit_size=many"},
        {"--rate_limit_interval=10XB"}, {"stray"}}) {
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(RunToEnd(args, no_keepalived), std::optional<int>(1));
    EXPECT_NE(Stderr().find("zorvane: error: "), std::string::npos) << Output();
    ended_early();
  }
}

struct FailCase {
  std::string name;
  std::vector<std::string> args;
  std::string settings;
  std::string message;
};

TEST_F(CommandLineTest, SetUpFailuresEndWithStatusOneBeforeAnythingListens) {
  const std::vector<FailCase> cases = {
      {"log size that is no size", {}, "log:\n  max_size: 10XB\n  log_path: {dir}/l.log\n",
       "Parsing log size failed: "},
      {"metrics path of the health endpoint", {}, "metricsPath: /healthz\n", "/healthz"},
      {"metrics path without a leading slash", {}, "metricsPath: metrics\n", "metrics"},
      {"empty metrics path", {}, "metricsPath: \"\"\n", "metricsPath"},
      {"rate limiter that cannot be made", {"--use_ratelimit", "--rate_limit_size=0"}, "",
       "ratelimit middleware init error: limit must be greater than zero"},
      {"rate limiter with no interval", {"--use_ratelimit", "--rate_limit_interval=0s"}, "",
       "ratelimit middleware init error: invalid limit"},
      {"rate limiter refilled faster than once a millisecond",
       {"--use_ratelimit", "--rate_limit_interval=1ns"}, "",
       "ratelimit middleware init error: interval 1ns is below the minimum of 1ms"},
  };
  for (FailCase c : cases) {
    SCOPED_TRACE(c.name);
    std::string settings = c.settings;
    if (auto at = settings.find("{dir}"); at != std::string::npos) settings.replace(at, 5, dir_.path());
    Write(dir_.File("z.yaml"), settings);
    c.args.insert(c.args.begin(), {"--config", dir_.File("z.yaml")});
    EXPECT_EQ(RunToEnd(c.args), std::optional<int>(1)) << Output();
    EXPECT_NE(Output().find(c.message), std::string::npos) << Output();
    EXPECT_NE(Output().find("SetUp error: "), std::string::npos) << Output();
    EXPECT_EQ(Output().find("Listening and serving"), std::string::npos) << Output();
  }

  // A wrong check command deadline in the keepalived settings ends start-up, naming the file,
  // before keepalived is looked for (no keepalived on this PATH).
  for (const std::string value : {"0s", "-1s", "2", "2h"}) {
    SCOPED_TRACE(value);
    Write(kDefaultSettings, "keepalived_check_script: /bin/true\nkeepalived_check_script_timeout: " +
                                value + "\n");
    EXPECT_EQ(RunToEnd({}, "/nonexistent"), std::optional<int>(1)) << Output();
    EXPECT_NE(Output().find("Invalid keepalived settings"), std::string::npos) << Output();
    EXPECT_NE(Output().find(std::string(kDefaultSettings) + ": line 2"), std::string::npos) << Output();
    EXPECT_EQ(Output().find("Error getting signum"), std::string::npos) << Output();
    EXPECT_EQ(Output().find("Listening and serving"), std::string::npos) << Output();
  }
}

TEST_F(CommandLineTest, RateLimitRefusesTheMetricsPathOnly) {
  Write(dir_.File("z.yaml"), fmt::format("port: 9104\nlog:\n  log_path: {}\n", dir_.File("l.log")));
  pid_t pid = Start({"--config", dir_.File("z.yaml"), "--use_ratelimit", "--rate_limit_size=2",
                     "--rate_limit_interval=1h"});
  ASSERT_TRUE(itest::WaitHealthy(9104, 15s)) << Output();
  std::vector<unsigned> statuses;
  for (int i = 0; i < 3; ++i) {
    http::testing::Connection c(9104, 10s);
    auto answer = c.Get("/metrics");
    ASSERT_TRUE(answer);
    statuses.push_back(answer->result_int());
    if (i == 2) {
      EXPECT_EQ(answer->body(), "rate limited");
      EXPECT_EQ((*answer)[boost::beast::http::field::content_type], "text/html");
    }
  }
  EXPECT_EQ(statuses, (std::vector<unsigned>{200, 200, 429}));
  for (const char* path : {"/healthz", "/", "/favicon.ico"}) {
    http::testing::Connection c(9104, 10s);
    auto answer = c.Get(path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 200u) << path;
  }
  ::kill(pid, SIGTERM);
  EXPECT_EQ(itest::WaitExit(pid, 10s), std::optional<int>(0));
  EXPECT_NE(Output().find("ratelimit middleware init"), std::string::npos);
}

// A bad web configuration file ends start-up with status 1, naming the file and the key,
// before anything listens.
TEST_F(CommandLineTest, BadWebConfigFilesEndStartUp) {
  const struct {
    const char* name;
    std::string text;  // none: the file is missing
    std::string message;
  } cases[] = {
      {"unknown key", "basic_auth_users: {}\nbasic_auth: {}\n", "basic_auth: unknown key"},
      {"not a bcrypt hash", "basic_auth_users:\n  alice: secret\n",
       "basic_auth_users.alice: the hash of user \"alice\" is not a bcrypt hash"},
      {"certificate without key", "tls_server_config:\n  cert_file: server.pem\n",
       "tls_server_config: a certificate without its key"},
      {"unknown TLS version",
       "tls_server_config:\n  cert_file: a.pem\n  key_file: a.key\n  min_version: SSL3\n",
       "tls_server_config.min_version: unknown name \"SSL3\""},
      {"header that may not be set", "http_server_config:\n  headers:\n    Server: x\n",
       "http_server_config.headers.Server: not one of the headers that may be set"},
      {"rate limit without a burst", "rate_limit:\n  interval: 1s\n",
       "rate_limit.burst: 0 with an interval set"},
      {"not YAML", "basic_auth_users: {\n", "yaml-cpp: error"},
      {"missing file", "", "open "},
  };
  Write(dir_.File("z.yaml"), fmt::format("port: 9105\nlog:\n  log_path: {}\n", dir_.File("l.log")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string web = dir_.File(std::string(c.name) == "missing file" ? "none.yml" : "web.yml");
    if (!c.text.empty()) Write(web, c.text);
    EXPECT_EQ(RunToEnd({"--config", dir_.File("z.yaml"), "--web.config.file=" + web}),
              std::optional<int>(1))
        << Output();
    const std::string want = fmt::format("web config file \"{}\": {}", web, c.message);
    EXPECT_NE(Stderr().find(want), std::string::npos) << want << "\n" << Output();
    EXPECT_EQ(Output().find("Listening and serving"), std::string::npos) << Output();
    EXPECT_EQ(Output().find("secret"), std::string::npos) << Output();
  }
}

// The answer of `curl` for the path: its status code, or -1.
int CurlStatus(std::uint16_t port, const std::string& path, const std::string& user = "") {
  std::string command = "curl -s -o /dev/null -w '%{http_code}' --max-time 10 ";
  if (!user.empty()) command += "-u '" + user + "' ";
  command += fmt::format("http://127.0.0.1:{}{}", port, path);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char out[16] = {};
  const std::size_t n = std::fread(out, 1, sizeof out - 1, pipe);
  ::pclose(pipe);
  return n == 0 ? -1 : std::atoi(out);
}

// Waits until the port answers anything.
bool WaitAnswering(std::uint16_t port) {
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    try {
      http::testing::Connection c(port, 2s);
      if (c.Get("/healthz")) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Basic authentication, with a hash made by htpasswd, guards every route over plain HTTP; the
// extra headers come with every answer, refusals included.
TEST_F(CommandLineTest, WebConfigBasicAuthAndHeaders) {
  FILE* pipe = ::popen("htpasswd -nbBC 10 '' 'sesame open'", "r");
  ASSERT_NE(pipe, nullptr);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
  ::pclose(pipe);
  std::string hash = line;
  hash = hash.substr(hash.find(':') + 1);
  hash = hash.substr(0, hash.find('\n'));
  ASSERT_EQ(hash.rfind("$2y$10$", 0), 0u) << hash;
  Write(dir_.File("web.yml"),
        "basic_auth_users:\n  prometheus: " + hash +
            "\nhttp_server_config:\n  headers:\n    X-Frame-Options: sameorigin\n");
  Write(dir_.File("z.yaml"), fmt::format("port: 9106\nlog:\n  log_path: {}\n", dir_.File("l.log")));
  pid_t pid = Start({"--config", dir_.File("z.yaml"), "--web.config.file", dir_.File("web.yml")});
  ASSERT_TRUE(WaitAnswering(9106)) << Output();
  for (const char* path : {"/metrics", "/healthz", "/", "/favicon.ico"}) {
    EXPECT_EQ(CurlStatus(9106, path, "prometheus:sesame open"), 200) << path;
    EXPECT_EQ(CurlStatus(9106, path, "prometheus:sesame"), 401) << path;
    EXPECT_EQ(CurlStatus(9106, path, "other:sesame open"), 401) << path;
    EXPECT_EQ(CurlStatus(9106, path), 401) << path;
  }
  http::testing::Connection c(9106, 10s);
  auto refused = c.Get("/healthz");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result_int(), 401u);
  EXPECT_EQ((*refused)[boost::beast::http::field::www_authenticate], "Basic");
  EXPECT_EQ((*refused)["X-Frame-Options"], "sameorigin");
  boost::beast::http::request<boost::beast::http::string_body> request{
      boost::beast::http::verb::get, "/metrics", 11};
  // base64 of "prometheus:sesame open"
  request.set(boost::beast::http::field::authorization, "Basic cHJvbWV0aGV1czpzZXNhbWUgb3Blbg==");
  c.Send(std::move(request));
  auto served = c.Read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->result_int(), 200u);
  EXPECT_NE(served->body().find("keepalived_up"), std::string::npos);
  EXPECT_EQ((*served)["X-Frame-Options"], "sameorigin");
  ::kill(pid, SIGTERM);
  EXPECT_EQ(itest::WaitExit(pid, 10s), std::optional<int>(0));
  EXPECT_EQ(Output().find(hash), std::string::npos);
}

// The web configuration's rate limit covers every route, beside --use_ratelimit.
TEST_F(CommandLineTest, WebConfigRateLimitCoversEveryRoute) {
  Write(dir_.File("web.yml"), "rate_limit:\n  interval: 1h\n  burst: 3\n");
  Write(dir_.File("z.yaml"), fmt::format("port: 9107\nlog:\n  log_path: {}\n", dir_.File("l.log")));
  pid_t pid = Start({"--config", dir_.File("z.yaml"), "--web.config.file=" + dir_.File("web.yml")});
  ASSERT_TRUE(itest::WaitHealthy(9107, 15s)) << Output();  // takes one token or more
  std::vector<int> statuses;
  for (const char* path : {"/metrics", "/", "/healthz", "/favicon.ico"}) {
    statuses.push_back(CurlStatus(9107, path));
  }
  EXPECT_EQ(statuses.back(), 429);
  EXPECT_EQ(CurlStatus(9107, "/healthz"), 429);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(itest::WaitExit(pid, 10s), std::optional<int>(0));
}

// The web configuration's TLS part end to end: the binary serves every route over HTTPS only to
// clients with a certificate from the configured CA, says https in its start-up line, refuses
// plain HTTP in plain words, and ends start-up with status 1 naming the file and the key when a
// certificate, key, CA or version is wrong.
TEST_F(CommandLineTest, WebConfigTlsServesHttpsAndBadFilesEndStartUp) {
  testing::TestPki pki;
  Write(dir_.File("z.yaml"), fmt::format("port: 9107\nlog:\n  log_path: {}\n", dir_.File("l.log")));
  const std::string tls = fmt::format(
      "tls_server_config:\n  cert_file: {0}/server.crt\n  key_file: {0}/server.key\n"
      "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: {0}/ca.crt\n",
      pki.dir());
  Write(dir_.File("web.yml"), tls);
  pid_t pid = Start({"--config", dir_.File("z.yaml"), "--web.config.file", dir_.File("web.yml")});
  testing::TlsClientOptions client;
  client.ca_file = pki.Path("ca.crt");
  client.cert_file = pki.Path("client.crt");
  client.key_file = pki.Path("client.key");
  testing::TlsAnswer health;
  for (auto until = std::chrono::steady_clock::now() + 15s;
       health.status != 200 && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    health = testing::TlsGet(9107, "/healthz", client, 2s);
  }
  EXPECT_EQ(health.status, 200u) << health.error << Output();
  for (const char* path : {"/metrics", "/", "/favicon.ico"}) {
    testing::TlsAnswer answer = testing::TlsGet(9107, path, client);
    EXPECT_EQ(answer.status, 200u) << path << " " << answer.error;
  }
  testing::TlsClientOptions anonymous = client;
  anonymous.cert_file.clear();
  anonymous.key_file.clear();
  EXPECT_NE(testing::TlsGet(9107, "/metrics", anonymous).error, "");
  {
    http::testing::Connection plain(9107, 10s);
    plain.Send(std::string_view("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto answer = plain.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 400u);
    EXPECT_EQ(answer->body(), "Client sent an HTTP request to an HTTPS server.\n");
  }
  ::kill(pid, SIGTERM);
  EXPECT_EQ(itest::WaitExit(pid, 10s), std::optional<int>(0)) << Output();
  EXPECT_NE(Output().find("Listening and serving zorvane on [https://127.0.0.1:9107]"),
            std::string::npos)
      << Output();

  struct Case {
    const char* name;
    std::string from, to;  // replaced in the working file
    std::string message;
  };
  const Case cases[] = {
      {"key of another certificate", "server.key", "client.key",
       "tls_server_config.key_file: the private key does not match the certificate"},
      {"missing certificate", "server.crt", "none.crt", "tls_server_config.cert_file"},
      {"client CA that is no certificate", "ca.crt", "ca.key", "tls_server_config.client_ca_file"},
      {"version OpenSSL refuses", "client_ca_file",
       "min_version: TLS10\n  max_version: TLS11\n  client_ca_file",
       "tls_server_config.max_version: TLS11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = tls;
    text.replace(text.find(c.from), c.from.size(), c.to);
    Write(dir_.File("web.yml"), text);
    EXPECT_EQ(RunToEnd({"--config", dir_.File("z.yaml"), "--web.config.file", dir_.File("web.yml")}),
              std::optional<int>(1))
        << Output();
    EXPECT_NE(Output().find(c.message), std::string::npos) << Output();
    EXPECT_NE(Output().find(dir_.File("web.yml")), std::string::npos) << Output();
    EXPECT_EQ(Output().find("Listening and serving"), std::string::npos) << Output();
  }
}

// The exit status of a shell command and what it wrote to stdout and stderr.
struct ToolRun {
  int status = -1;
  std::string output;
};
ToolRun RunTool(const std::string& command) {
  ToolRun run;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The configured TLS versions as real clients see them: `openssl s_client` gets through with
// exactly the versions allowed, and `curl` over HTTPS gets the extra headers on an answer and
// on a refusal alike.
TEST_F(CommandLineTest, WebConfigTlsVersionsAndHeadersSeenByOpenSslAndCurl) {
  testing::TestPki pki;
  Write(dir_.File("z.yaml"), fmt::format("port: 9108\nlog:\n  log_path: {}\n", dir_.File("l.log")));
  // Made by `htpasswd -nbBC 10 '' 'scrape me'`.
  const std::string users =
      "basic_auth_users:\n  prometheus: "
      "$2y$10$3P2hG8HKCkhNvUlZbVw0f.Qzmps53cAL0Wn83fy25o/6nAphkKS16\n";
  const std::string headers =
      "http_server_config:\n  headers:\n    X-Content-Type-Options: nosniff\n";
  const std::string curl =
      fmt::format("timeout 10 curl --cacert {} -s -o /dev/null -D - ", pki.Path("ca.crt"));
  const std::string url = "https://127.0.0.1:9108/healthz";
  struct Case {
    const char* name;
    std::string versions;  // lines added to tls_server_config
    bool tls12, tls13;     // whether a client of only that version gets through
    bool warns = false;    // whether start-up warns that the minimum is not served
  };
  const Case cases[] = {
      {"defaults", "", true, true},
      {"at least 1.3", "  min_version: TLS13\n", false, true},
      {"at most 1.2", "  max_version: TLS12\n", true, false},
      // OpenSSL's policy keeps 1.0 out: served from 1.2 on, with a warning that says so.
      {"from 1.0", "  min_version: TLS10\n", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(dir_.File("web.yml"), fmt::format("tls_server_config:\n  cert_file: {0}/server.crt\n"
                                            "  key_file: {0}/server.key\n",
                                            pki.dir()) +
                                    c.versions + users + headers);
    pid_t pid = Start({"--config", dir_.File("z.yaml"), "--web.config.file", dir_.File("web.yml")});
    ToolRun served;
    for (auto until = std::chrono::steady_clock::now() + 15s;
         served.output.find("HTTP/1.1 200") == std::string::npos &&
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(100ms)) {
      served = RunTool(curl + "-u 'prometheus:scrape me' " + url);
    }
    EXPECT_EQ(served.status, 0) << served.output << Output();
    EXPECT_THAT(served.output, ::testing::HasSubstr("HTTP/1.1 200"));
    EXPECT_THAT(served.output, ::testing::HasSubstr("X-Content-Type-Options: nosniff\r\n"));
    ToolRun refused = RunTool(curl + "-u 'prometheus:scrape' " + url);
    EXPECT_EQ(refused.status, 0) << refused.output;
    EXPECT_THAT(refused.output, ::testing::HasSubstr("HTTP/1.1 401"));
    EXPECT_THAT(refused.output, ::testing::HasSubstr("WWW-Authenticate: Basic\r\n"));
    EXPECT_THAT(refused.output, ::testing::HasSubstr("X-Content-Type-Options: nosniff\r\n"));

    for (const auto& [flag, allowed] : {std::pair{"-tls1_2", c.tls12}, {"-tls1_3", c.tls13}}) {
      SCOPED_TRACE(flag);
      ToolRun handshake = RunTool(fmt::format(
          "timeout 10 openssl s_client -connect 127.0.0.1:9108 {} -CAfile {} -verify_return_error "
          "</dev/null",
          flag, pki.Path("ca.crt")));
      const std::string version = std::string_view(flag) == "-tls1_2" ? "TLSv1.2" : "TLSv1.3";
      if (allowed) {
        EXPECT_EQ(handshake.status, 0) << handshake.output;
        EXPECT_THAT(handshake.output, ::testing::HasSubstr("New, " + version + ", Cipher is "));
        EXPECT_THAT(handshake.output, ::testing::HasSubstr("Verify return code: 0 (ok)"));
      } else {
        EXPECT_EQ(handshake.status, 1) << handshake.output;
        EXPECT_THAT(handshake.output, ::testing::Not(::testing::HasSubstr("New, " + version)));
      }
    }
    if (c.tls12) {
      // The server keeps no sessions of its own (any client could fill such a cache with its
      // certificates): a TLS 1.2 session without a ticket is never resumed. s_client writes no
      // session at all when the server offered none to resume.
      const std::string session = dir_.File("session.pem");
      const std::string s_client = fmt::format(
          "timeout 10 openssl s_client -connect 127.0.0.1:9108 -tls1_2 -no_ticket -CAfile {} ",
          pki.Path("ca.crt"));
      ToolRun first = RunTool(s_client + "-sess_out " + session + " </dev/null");
      EXPECT_THAT(first.output, ::testing::HasSubstr("New, TLSv1.2"));
      if (::access(session.c_str(), F_OK) == 0) {
        ToolRun again = RunTool(s_client + "-sess_in " + session + " </dev/null");
        EXPECT_THAT(again.output, ::testing::HasSubstr("New, TLSv1.2")) << again.output;
        EXPECT_THAT(again.output, ::testing::Not(::testing::HasSubstr("Reused,")));
      }
    }
    const bool warned = Output().find("tls_server_config.min_version: TLS10 is refused by "
                                      "OpenSSL's security policy") != std::string::npos;
    EXPECT_EQ(warned, c.warns) << Output();
    if (c.warns) {
      // As the warning says: a TLS 1.0 client, even one that allows every cipher, gets nowhere.
      ToolRun old_client = RunTool(fmt::format(
          "timeout 10 openssl s_client -connect 127.0.0.1:9108 -tls1 -cipher 'DEFAULT@SECLEVEL=0' "
          "-CAfile {} </dev/null",
          pki.Path("ca.crt")));
      EXPECT_EQ(old_client.status, 1) << old_client.output;
      EXPECT_THAT(old_client.output, ::testing::Not(::testing::HasSubstr("New, TLSv1,")));
    }
    ::kill(pid, SIGTERM);
    EXPECT_EQ(itest::WaitExit(pid, 10s), std::optional<int>(0)) << Output();
  }
}

}  // namespace
}  // namespace zorvane
