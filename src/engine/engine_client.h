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
// negotiated. No connection is made while the client is created.
//
// Whatever answers at the endpoint is not trusted. An answer (its headers and body, or an
// attached stream) may hold kMaxAnswerBytes: past them the request fails with an error that
// names the cap, so an endless answer cannot grow the process. A request, connecting and
// reading an attached stream included, has no time limit until set_time_limits() gives one
// (the container access sets its own for discovery and for scrapes). A body of the Engine
// quoted in an error is cut to kMaxQuotedBytes (base/excerpt.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zorvane::engine {

inline constexpr std::string_view kDefaultHost = "unix:///var/run/docker.sock";
inline constexpr std::string_view kDefaultApiVersion = "1.43";

// The most an answer may hold, headers included. What zorvane asks for is small: an exec
// create answers an id, a kill or a detached start nothing, and the attached starts run
// "keepalived -v" (a few hundred bytes) and "keepalived --signum NAME" (a number).
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{256} << 10;
// The longest exec id taken from the Engine; its own are 64 hexadecimal digits. The id goes
// into the path of the next request, so nothing else is taken.
inline constexpr std::size_t kMaxExecIdBytes = 128;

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
// connection over, or ran past the size cap or a time limit. `output` holds every byte read,
// exactly as sent: for an exec without a terminal the Engine's multiplexed stream, each chunk
// after an 8-byte frame header.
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

// The id of the exec instance in the Engine's answer to an exec create ({"Id": "..."}): 1 to
// kMaxExecIdBytes hexadecimal digits. Fails on an answer that is no JSON or holds no such id,
// quoting at most kMaxQuotedBytes of what it could not read.
Result<std::string> ExecIdFromAnswer(std::string_view answer);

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

  // Time limits of the requests from now on, connecting and reading included: each request
  // may take `per_request`, and all of them together, counted from this call, `in_all`; zero
  // (the start) means no limit. A request stopped by them fails with "the Docker Engine did
  // not answer within 10s" or "the Docker Engine's requests took more than 30s in all"; once
  // the time in all is spent, a request fails without connecting.
  void set_time_limits(std::chrono::milliseconds per_request,
                       std::chrono::milliseconds in_all = std::chrono::milliseconds(0));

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
  // "the Docker Engine's requests took more than 30s in all"
  std::string InAllText() const;

  Endpoint endpoint_;
  std::string api_version_;
  std::chrono::milliseconds request_timeout_{0};
  std::chrono::milliseconds in_all_{0};
  std::chrono::steady_clock::time_point in_all_end_{};  // when in_all_ is spent
  std::optional<TlsFiles> tls_;
};

}  // namespace zorvane::engine
