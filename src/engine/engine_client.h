// A client of the Docker Engine API, enough to run commands in a container and to signal it:
// create an exec instance, start it attached (its output read to the end) or detached, and
// kill a container with a signal. It speaks HTTP/1.1 over a unix socket or TCP (optionally
// TLS) through libcurl (loaded on first use), one connection per request.
//
//   Result<EngineClient> client = EngineClient::FromEnvironment(EngineEnvironment::FromProcess());
//   Result<std::string> id = client->CreateExec("web", {"cat", "/etc/hostname"});
//   AttachedOutput out = client->StartExecAttached(*id);
//
// Requests go to the API version in the path ("/v1.43/containers/..."); the version is never
// negotiated. No connection is made while the client is created. A request, connecting and
// reading an attached stream included, has no time limit until set_request_timeout() gives
// one (the container access gives every request of a scrape one second, once discovery is
// done).
#pragma once

#include <cstdint>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zorvane::engine {

inline constexpr std::string_view kDefaultHost = "unix:///var/run/docker.sock";
inline constexpr std::string_view kDefaultApiVersion = "1.43";

// The settings of the usual environment variables; an empty text means "not set".
struct EngineEnvironment {
  std::string host{};         // DOCKER_HOST: "unix:///path" or "tcp://host[:port][/base]"
  std::string api_version{};  // DOCKER_API_VERSION, such as "1.41"
  std::string cert_path{};    // DOCKER_CERT_PATH: directory of ca.pem, cert.pem and key.pem
  std::string tls_verify{};   // DOCKER_TLS_VERIFY

  // Reads the four variables of this process.
  static EngineEnvironment FromProcess();
};

// Where the Engine listens.
struct Endpoint {
  enum class Kind { kUnix, kTcp };
  Kind kind = Kind::kUnix;
  std::string socket_path{};  // kUnix
  std::string host{};         // kTcp: a name or an address (IPv6 without brackets)
  std::uint16_t port = 0;   // kTcp: 0 when not given
  std::string base_path{};    // kTcp: a path prefix of every request, "" or "/base"
};

// Reads a DOCKER_HOST value. Only unix:// and tcp:// endpoints are known.
Result<Endpoint> ParseDockerHost(std::string_view host);

// PEM texts of the TLS files, loaded once when the client is made.
struct TlsFiles {
  std::string ca{};    // ca.pem: the authority the Engine's certificate must chain to
  std::string cert{};  // cert.pem: the client certificate shown to the Engine
  std::string key{};   // key.pem: its private key
};

// The outcome of an attached exec start. `attach` fails when the Engine could not be reached
// or refused the start; `read` fails when the stream broke after the Engine had taken the
// connection over. `output` holds every byte read, exactly as sent: for an exec without a
// terminal the Engine's multiplexed stream, each chunk after an 8-byte frame header.
struct AttachedOutput {
  Status attach{};
  Status read{};
  std::string output{};
};

// One chunk of a multiplexed stream: stream 1 is standard output, 2 standard error.
struct StreamFrame {
  int stream = 0;
  std::string payload{};
};

// Splits a multiplexed stream into its frames. Fails on a short or unknown frame header.
Result<std::vector<StreamFrame>> DecodeFrames(std::string_view stream);

// What the command of an attached exec printed on its standard output. A multiplexed stream
// (one that begins with a stream byte of 0, 1 or 2) gives the payloads of its stream-1 frames
// joined, headers and standard error left out, and fails when it does not decode; any other
// stream is a terminal's raw output and comes back whole.
Result<std::string> ExecStdout(std::string_view stream);

class EngineClient {
 public:
  // Makes a client from the variables (empty ones take the defaults). TLS is used when
  // DOCKER_CERT_PATH or DOCKER_TLS_VERIFY is set (any non-empty value), and then always
  // verifies the Engine's certificate against ca.pem and shows cert.pem/key.pem; nothing
  // turns verification off. Fails on an endpoint that cannot be read, an API version that is
  // not "N.N", TLS asked without DOCKER_CERT_PATH or over a unix socket, and TLS files that
  // cannot be read. Makes no connection.
  static Result<EngineClient> FromEnvironment(const EngineEnvironment& env);

  // A limit on each request from now on, connecting and reading included; zero (the start)
  // means none.
  void set_request_timeout(std::chrono::milliseconds timeout) { request_timeout_ = timeout; }

  const Endpoint& endpoint() const { return endpoint_; }
  const std::string& api_version() const { return api_version_; }
  bool uses_tls() const { return tls_.has_value(); }

  // POST /containers/{container}/exec with AttachStdout and AttachStderr true, Tty false and
  // the argument list as Cmd. Returns the new exec instance's id.
  Result<std::string> CreateExec(std::string_view container, const std::vector<std::string>& cmd);

  // POST /exec/{id}/start with Detach and Tty false, taking the connection over
  // ("Upgrade: tcp"), and reads the output stream until the Engine closes it.
  AttachedOutput StartExecAttached(std::string_view exec_id);

  // POST /exec/{id}/start with Detach true: the Engine starts the command and answers.
  Status StartExecDetached(std::string_view exec_id);

  // POST /containers/{container}/kill?signal=N: the Engine signals the container's main process.
  Status KillContainer(std::string_view container, int signal);

 private:
  struct Response;
  EngineClient(Endpoint endpoint, std::string api_version, std::optional<TlsFiles> tls);

  // One request on a connection of its own. `upgrade` asks the Engine to take the connection
  // over; the body of the answer is then read until the Engine closes the connection.
  Response Perform(std::string_view path, const std::string& body, bool upgrade) const;
  std::string Url(std::string_view path) const;

  Endpoint endpoint_;
  std::string api_version_;
  std::chrono::milliseconds request_timeout_{0};
  std::optional<TlsFiles> tls_;
};

}  // namespace zorvane::engine
