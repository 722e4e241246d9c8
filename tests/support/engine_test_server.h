// Test support: runs tests/engine/engine_server.py, an Engine API server backed by real
// processes, in a temporary directory, and reads back the requests it received.
//
//   auto dir = TempDir::Make();
//   EngineTestServer server(dir->path(), R"({"web": {"state": "running"}})");
//   ASSERT_TRUE(server.ok()) << server.failure();
//   setenv("DOCKER_HOST", server.docker_host().c_str(), 1);
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zorvane::engine::testing {

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteWholeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A directory under $TMPDIR (or /tmp), removed with everything in it at the end.
class TempDir {
 public:
  static std::unique_ptr<TempDir> Make() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zorvane-engine-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return nullptr;
    return std::unique_ptr<TempDir>(new TempDir(pattern));
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The engine server's listening side: a unix socket by default, or TCP on 127.0.0.1 with TLS.
struct EngineServerOptions {
  bool tcp = false;
  std::string tls_cert;       // server certificate (PEM); TLS when set
  std::string tls_key;        // its key
  std::string tls_client_ca;  // when set, a client certificate from this CA is required
};

class EngineTestServer {
 public:
  // Starts the server in `dir` with the containers of `containers_json` (see the script's
  // description) and waits until it accepts connections.
  EngineTestServer(const std::string& dir, const std::string& containers_json,
                   const EngineServerOptions& options = {})
      : dir_(dir) {
    WriteWholeFile(dir_ + "/containers.json", containers_json);
    // Debian's interpreter when there is one: a version manager's shim costs a second a start.
    const std::string python =
        std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    std::vector<std::string> argv{python,
                                  std::string(ZORVANE_SOURCE_DIR) + "/tests/engine/engine_server.py",
                                  "--containers", dir_ + "/containers.json",
                                  "--log", log_path(),
                                  "--ready", dir_ + "/ready.json",
                                  "--misbehave", misbehave_path()};
    if (options.tcp) {
      argv.insert(argv.end(), {"--tcp", "127.0.0.1:0"});
      if (!options.tls_cert.empty()) {
        argv.insert(argv.end(), {"--tls-cert", options.tls_cert, "--tls-key", options.tls_key});
      }
      if (!options.tls_client_ca.empty()) {
        argv.insert(argv.end(), {"--tls-client-ca", options.tls_client_ca});
      }
    } else {
      argv.insert(argv.end(), {"--unix", socket_path()});
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      int null_fd = ::open("/dev/null", O_RDONLY);
      ::dup2(null_fd, 0);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
      if (std::filesystem::exists(dir_ + "/ready.json")) {
        try {
          port_ = nlohmann::json::parse(ReadWholeFile(dir_ + "/ready.json"))["port"].get<int>();
          ready_ = true;
        } catch (const std::exception& e) {
          failure_ = e.what();
        }
        return;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        failure_ = "the engine server ended at start-up";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    failure_ = "the engine server did not start within 15 s";
  }
  ~EngineTestServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  EngineTestServer(const EngineTestServer&) = delete;
  EngineTestServer& operator=(const EngineTestServer&) = delete;

  bool ok() const { return ready_; }
  const std::string& failure() const { return failure_; }

  std::string socket_path() const { return dir_ + "/engine.sock"; }
  std::string log_path() const { return dir_ + "/requests.jsonl"; }
  std::string misbehave_path() const { return dir_ + "/misbehave.json"; }

  // From the next request on, answers as a hostile Engine: `how` is one of the script's
  // misbehaviours, such as R"({"mode": "hang"})" or R"({"mode": "endless", "route": "start"})".
  void Misbehave(const std::string& how) const {
    WriteWholeFile(misbehave_path() + ".tmp", how);
    std::filesystem::rename(misbehave_path() + ".tmp", misbehave_path());
  }
  // Answers as an Engine should again.
  void Behave() const { std::filesystem::remove(misbehave_path()); }
  int port() const { return port_; }
  // The DOCKER_HOST value that reaches this server.
  std::string docker_host() const {
    return port_ ? "tcp://127.0.0.1:" + std::to_string(port_) : "unix://" + socket_path();
  }

  // Every request received so far, oldest first: method, path, query, body, upgrade.
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(ReadWholeFile(log_path()));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
  std::string failure_;
};

}  // namespace zorvane::engine::testing
