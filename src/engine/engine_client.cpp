/*
 * Talks to the Docker Engine over HTTP with libcurl, from reading the endpoint out of environment
 * settings to decoding the output of a command run in a container. FromEnvironment checks the
 * address, API version and TLS files up front, so later requests work from settings already
 * parsed. The public calls build an escaped path and a body and hand them to Perform, which sends
 * one POST and gathers status, body and transfer outcome in a Response. The callers then judge
 * that Response, and the attached start reads it differently from the others. StartExecAttached
 * returns the raw bytes; ExecStdout and DecodeFrames turn them into text. The time limits are
 * state shared by later requests, so they must be set before the requests they are to bound.
 */
#include "engine/engine_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/excerpt.h"
#include "engine/curl_library.h"
#include "platform/files.h"

namespace zorvane::engine {
namespace {

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  // A std::string cannot be built from a null pointer, so an unset variable becomes empty text and
  // looks the same as one set to nothing.
  return value ? value : "";
}

bool IsApiVersion(std::string_view v) {
  // "N.N": digits, one dot, digits.
  const auto dot = v.find('.');
  // A dot at either end is refused here, so "1." and ".43" fail. A second dot is caught by the
  // loop below, being neither the first dot nor a digit: "1.4.3" fails at index 3.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == v.size()) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != dot && (v[i] < '0' || v[i] > '9')) return false;
  }
  return true;
}

Result<std::string> ReadPem(const std::string& dir, const char* name) {
  const std::string path = dir + "/" + name;
  // Certificates and keys are settings: they may be links (Kubernetes mounts secrets as
  // links), and are capped in size like every settings file.
  Result<std::string> pem = ReadCheckedFile(path, SettingsFileRules());
  if (!pem.ok()) return pem.error();
  // This looks for a begin marker anywhere in the text and parses nothing. A damaged certificate
  // passes here and fails later, when a request hands it to libcurl.
  if (pem->find("-----BEGIN ") == std::string::npos) return Errorf("{} holds no PEM block", path);
  return pem;
}

// A path segment with every byte outside the unreserved set percent-encoded, so that a name
// can never change the request's path or query.
std::string EscapeSegment(std::string_view text) {
  std::string out;
  // The bytes are taken as unsigned so that one above 0x7F formats as two hexadecimal digits and
  // not as a negative number. "a/b" becomes "a%2Fb".
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The Engine's own words for a refused request: the "message" of its JSON error body, or the
// body itself; either cut to kMaxQuotedBytes.
Error EngineError(long status, const std::string& body) {
  // A body that is not JSON makes the parser throw; the exception is swallowed on purpose, and the
  // body is then quoted as plain text below.
  try {
    auto json = nlohmann::json::parse(body);
    if (json.is_object() && json.contains("message") && json["message"].is_string()) {
      return Errorf("Error response from daemon: {}",
                    QuotedExcerpt(json["message"].get_ref<const std::string&>()));
    }
  } catch (const nlohmann::json::exception&) {
  }
  std::string_view text = body;
  // Trailing line ends and spaces are dropped before the empty test, so a body of just "\n" gives
  // the message with the status alone.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  if (text.empty()) return Errorf("Error response from daemon: status {}", status);
  return Errorf("Error response from daemon: status {}: {}", status, QuotedExcerpt(text));
}

// The deleters carry the function table because libcurl is reached through pointers looked up at
// run time. The table must outlive the handle; unique_ptr does not call a deleter for a null
// pointer.
struct CurlDeleter {
  const CurlLibrary* curl;
  void operator()(CURL* c) const { curl->easy_cleanup(c); }
};
struct SlistDeleter {
  const CurlLibrary* curl;
  void operator()(curl_slist* l) const { curl->slist_free_all(l); }
};

}  // namespace

// What Perform learned of one exchange. The libcurl callbacks write into it through a raw pointer,
// so it has to stay in place until the transfer has ended.
struct EngineClient::Response {
  // Ok when the whole exchange completed; otherwise libcurl's failure, or the cap or time
  // limit that stopped it.
  Status transfer;
  // True once the status line and every header of the final answer had arrived.
  bool headers_done = false;
  // A long because CURLINFO_RESPONSE_CODE writes through a pointer to long. It is 0 when no answer
  // arrived.
  long status = 0;
  std::string body;
  // Bytes of the answer so far, headers included; past kMaxAnswerBytes the transfer stops.
  std::size_t received = 0;
  bool over_cap = false;

  // Counts `n` more bytes of the answer: false, and over_cap, once they do not fit the cap.
  bool Take(std::size_t n) {
    // Comparing with the room left avoids an overflowing sum, and the subtraction cannot wrap
    // because received never passes the cap. With 262,000 of 262,144 bytes taken, 144 more fit and
    // 145 do not; a refused chunk is not counted.
    if (n > kMaxAnswerBytes - received) {
      over_cap = true;
      return false;
    }
    received += n;
    return true;
  }
};

EngineEnvironment EngineEnvironment::FromProcess() {
  return EngineEnvironment{.host = GetEnv("DOCKER_HOST"),
                           .api_version = GetEnv("DOCKER_API_VERSION"),
                           .cert_path = GetEnv("DOCKER_CERT_PATH"),
                           .tls_verify = GetEnv("DOCKER_TLS_VERIFY")};
}

Result<Endpoint> ParseDockerHost(std::string_view host) {
  const auto sep = host.find("://");
  if (sep == std::string_view::npos) return Errorf("unable to parse docker host `{}`", host);
  const std::string_view proto = host.substr(0, sep);
  std::string_view rest = host.substr(sep + 3);
  Endpoint endpoint;
  if (proto == "unix") {
    if (rest.empty() || rest.front() != '/') {
      return Errorf("unable to parse docker host `{}`: the socket path must be absolute", host);
    }
    endpoint.kind = Endpoint::Kind::kUnix;
    endpoint.socket_path = std::string(rest);
    return endpoint;
  }
  if (proto != "tcp") return Errorf("protocol not available: {} in docker host `{}`", proto, host);
  endpoint.kind = Endpoint::Kind::kTcp;
  // The path is cut off first, so that a colon inside it cannot be taken for the one before the
  // port. Trailing slashes go because Url puts "/v" straight after the base path; a lone "/"
  // becomes empty.
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    endpoint.base_path = std::string(rest.substr(slash));
    while (endpoint.base_path.size() > 1 && endpoint.base_path.back() == '/') {
      endpoint.base_path.pop_back();
    }
    if (endpoint.base_path == "/") endpoint.base_path.clear();
    rest = rest.substr(0, slash);
  }
  std::string_view port_text;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return Errorf("unable to parse docker host `{}`", host);
    // For "[::1]" the closing bracket is at index 4, so three characters from index 1 give "::1".
    // Nothing but a colon and a port may follow the bracket.
    endpoint.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Errorf("unable to parse docker host `{}`", host);
      port_text = after.substr(1);
      if (port_text.empty()) return Errorf("unable to parse docker host `{}`: empty port", host);
    }
  } else {
    // Searching from the end leaves any earlier colon in the host, which is how an IPv6 address
    // without brackets is noticed: "fe80::1:2375" gives host "fe80::1" and is refused below.
    // Without a colon, the whole rest is the host.
    const auto colon = rest.rfind(':');
    endpoint.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = rest.substr(colon + 1);
      if (port_text.empty()) return Errorf("unable to parse docker host `{}`: empty port", host);
    }
    if (endpoint.host.find(':') != std::string::npos) {
      return Errorf("unable to parse docker host `{}`: put an IPv6 address in brackets", host);
    }
  }
  if (endpoint.host.empty()) return Errorf("unable to parse docker host `{}`: no host", host);
  // The host goes into the URL unescaped, so characters with a meaning there, such as '@', '?' and
  // '#', are refused. The colon is let through for IPv6 addresses that came in brackets.
  for (char c : endpoint.host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_' || c == ':' || c == '%';
    if (!ok) return Errorf("unable to parse docker host `{}`: bad host name", host);
  }
  if (!port_text.empty()) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The whole text must be consumed, so "2375x" fails, and a number too big for unsigned sets
    // ec. 70000 parses but is out of range. Zero is refused because a port of 0 stands for "not
    // given".
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
        port > 65535) {
      return Errorf("unable to parse docker host `{}`: bad port `{}`", host, port_text);
    }
    endpoint.port = static_cast<std::uint16_t>(port);
  }
  return endpoint;
}

// Each round takes one frame off the front: a stream byte, three zero bytes, a four-byte
// big-endian length, then the payload. Bytes 01 00 00 00 00 00 00 05 followed by "hello" give one
// frame of stream 1. An error anywhere discards the frames already split; an empty stream gives no
// frames.
Result<std::vector<StreamFrame>> DecodeFrames(std::string_view stream) {
  std::vector<StreamFrame> frames;
  while (!stream.empty()) {
    if (stream.size() < 8) return Errorf("short frame header of {} bytes", stream.size());
    // The lambda reads the current front of the stream, so it relies on the size check above. The
    // cast keeps bytes above 0x7F from turning negative.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(stream[i]); };
    const int kind = byte(0);
    if (kind > 2 || byte(1) != 0 || byte(2) != 0 || byte(3) != 0) {
      return Errorf("bad frame header for stream {}", kind);
    }
    // Each byte is widened before it is shifted, so a high first byte cannot run into the sign of
    // an int. Bytes 00 00 01 02 give 258.
    const std::size_t size = (std::size_t{byte(4)} << 24) | (std::size_t{byte(5)} << 16) |
                             (std::size_t{byte(6)} << 8) | std::size_t{byte(7)};
    // At least 8 bytes are known to be there, so the subtraction cannot wrap, while adding 8 to a
    // length from the stream could on a narrow size_t.
    if (stream.size() - 8 < size) {
      return Errorf("frame of {} bytes cut short at {}", size, stream.size() - 8);
    }
    frames.push_back(StreamFrame{.stream = kind, .payload = std::string(stream.substr(8, size))});
    stream.remove_prefix(8 + size);
  }
  return frames;
}

Result<std::string> ExecStdout(std::string_view stream) {
  // The first byte decides the format. Printable text starts well above 2 ('K' is 75), so a
  // terminal's output is not mistaken for a frame header.
  if (stream.empty() || static_cast<unsigned char>(stream.front()) > 2) return std::string(stream);
  Result<std::vector<StreamFrame>> frames = DecodeFrames(stream);
  if (!frames.ok()) return frames.error();
  std::string out;
  for (const StreamFrame& frame : *frames) {
    if (frame.stream == 1) out += frame.payload;
  }
  return out;
}

Result<std::string> ExecIdFromAnswer(std::string_view answer) {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(answer);
  } catch (const nlohmann::json::exception& e) {
    // The parser's message quotes the whole token it stopped at, which may be most of the
    // answer.
    return Errorf("cannot read the Engine's answer to an exec create: {}", QuotedExcerpt(e.what()));
  }
  // The order matters: indexing a non-const JSON object with a missing key would insert a null, so
  // contains is asked first.
  if (!json.is_object() || !json.contains("Id") || !json["Id"].is_string()) {
    return Error("the Engine's answer to an exec create holds no Id");
  }
  const std::string& id = json["Id"].get_ref<const std::string&>();
  const bool hex = std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  // all_of is true for an empty range, so an empty id needs its own test.
  if (id.empty() || id.size() > kMaxExecIdBytes || !hex) {
    return Errorf("the Engine's answer to an exec create holds an Id that is not 1 to {} "
                  "hexadecimal digits: {:?}",
                  kMaxExecIdBytes, QuotedExcerpt(id));
  }
  return id;
}

EngineClient::EngineClient(Endpoint endpoint, std::string api_version, std::optional<TlsFiles> tls)
    : endpoint_(std::move(endpoint)), api_version_(std::move(api_version)), tls_(std::move(tls)) {}

// Checks run from the endpoint to the version to TLS, and the first failure is returned. The
// default port comes last because it depends on whether TLS was chosen.
Result<EngineClient> EngineClient::FromEnvironment(const EngineEnvironment& env) {
  Result<Endpoint> endpoint = ParseDockerHost(env.host.empty() ? kDefaultHost : env.host);
  if (!endpoint.ok()) return endpoint.error();
  std::string version = env.api_version.empty() ? std::string(kDefaultApiVersion) : env.api_version;
  // Url writes its own "v", so "v1.41" is accepted and kept as "1.41".
  if (!version.empty() && version.front() == 'v') version.erase(0, 1);
  if (!IsApiVersion(version)) {
    return Errorf("DOCKER_API_VERSION `{}` is not an API version such as {}", env.api_version,
                  kDefaultApiVersion);
  }
  std::optional<TlsFiles> tls;
  if (!env.cert_path.empty() || !env.tls_verify.empty()) {
    if (env.cert_path.empty()) {
      return Error(
          "DOCKER_TLS_VERIFY is set but DOCKER_CERT_PATH is not: no ca.pem to verify the Engine "
          "with");
    }
    if (endpoint->kind != Endpoint::Kind::kTcp) {
      return Errorf("TLS (DOCKER_CERT_PATH, DOCKER_TLS_VERIFY) needs a tcp:// DOCKER_HOST, not `{}`",
                    env.host.empty() ? kDefaultHost : env.host);
    }
    TlsFiles files;
    // All three files are required: the first that cannot be read, or holds no PEM block, ends the
    // set-up.
    for (auto [name, slot] : {std::pair{"ca.pem", &files.ca}, std::pair{"cert.pem", &files.cert},
                              std::pair{"key.pem", &files.key}}) {
      Result<std::string> pem = ReadPem(env.cert_path, name);
      if (!pem.ok()) return pem.error();
      *slot = std::move(*pem);
    }
    tls = std::move(files);
  }
  // ParseDockerHost refuses a written port of 0, so 0 here can only mean that none was given. 2376
  // and 2375 are Docker's customary ports with and without TLS.
  if (endpoint->kind == Endpoint::Kind::kTcp && endpoint->port == 0) {
    endpoint->port = tls ? 2376 : 2375;
  }
  return EngineClient(std::move(*endpoint), std::move(version), std::move(tls));
}

void EngineClient::set_time_limits(std::chrono::milliseconds per_request,
                                   std::chrono::milliseconds in_all) {
  request_timeout_ = per_request;
  in_all_ = in_all;
  // The deadline is fixed at this moment, so calling again starts a fresh allowance. With in_all
  // at zero the value is meaningless, and Perform does not look at it.
  in_all_end_ = std::chrono::steady_clock::now() + in_all;
}

std::string EngineClient::InAllText() const {
  return fmt::format("the Docker Engine's requests took more than {} in all", FormatDuration(in_all_));
}

std::string EngineClient::Url(std::string_view path) const {
  if (endpoint_.kind == Endpoint::Kind::kUnix) {
    // The host name "docker" is a filler: a URL needs one, but the connection goes to the socket
    // path that Perform sets.
    return fmt::format("http://docker/v{}{}", api_version_, path);
  }
  const bool v6 = endpoint_.host.find(':') != std::string::npos;
  return fmt::format("{}://{}{}{}:{}{}/v{}{}", tls_ ? "https" : "http", v6 ? "[" : "",
                     endpoint_.host, v6 ? "]" : "", endpoint_.port, endpoint_.base_path,
                     api_version_, path);
}

// Reports a failed exchange in Response::transfer. An HTTP refusal such as 404 is a completed
// transfer here, so callers must check the status themselves.
EngineClient::Response EngineClient::Perform(std::string_view path, const std::string& body,
                                             bool upgrade) const {
  Response response;
  Result<const CurlLibrary*> library = LoadCurl();
  if (!library.ok()) {
    response.transfer = library.error();
    return response;
  }
  const CurlLibrary& lib = **library;
  std::unique_ptr<CURL, CurlDeleter> curl(lib.easy_init(), CurlDeleter{&lib});
  if (!curl) {
    response.transfer = Error("could not make a libcurl handle");
    return response;
  }
  CURL* c = curl.get();
  // Zeroed so that an empty first byte later shows that libcurl wrote no message of its own.
  char curl_error[CURL_ERROR_SIZE] = {};
  const std::string url = Url(path);

  // The time this request may take: its own limit, or what is left of the time in all when
  // that is less (`in_all_limits`), which tells a time-out's error which of the two it was.
  std::chrono::milliseconds limit = request_timeout_;
  bool in_all_limits = false;
  if (in_all_.count() > 0) {
    // Rounded up so that a remaining 0.4 ms counts as 1 ms; rounded down it would be 0 and the
    // request would be refused with time still left.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        in_all_end_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      response.transfer = Errorf("POST {}: {}", url, InAllText());
      return response;
    }
    // A limit of 0 means unlimited, so any time left is tighter. With 10 s per request and 25 s of
    // 30 s already spent, the limit becomes 5 s and a time-out is blamed on the time in all.
    if (limit.count() == 0 || left < limit) {
      limit = left;
      in_all_limits = true;
    }
  }

  curl_slist* raw_headers = nullptr;
  raw_headers = lib.slist_append(raw_headers, "Content-Type: application/json");
  // libcurl would wait for "100 Continue" before sending a body; the Engine never sends one.
  raw_headers = lib.slist_append(raw_headers, "Expect:");
  if (upgrade) {
    raw_headers = lib.slist_append(raw_headers, "Connection: Upgrade");
    raw_headers = lib.slist_append(raw_headers, "Upgrade: tcp");
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers, SlistDeleter{&lib});

  lib.easy_setopt(c, CURLOPT_URL, url.c_str());
  lib.easy_setopt(c, CURLOPT_ERRORBUFFER, curl_error);
  // Keeps libcurl from using signals for its time-outs, which would disturb a program with several
  // threads.
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  lib.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  lib.easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying the text, so body must live until the transfer
  // ends. The explicit size lets KillContainer send an empty body as a POST of length 0.
  lib.easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  lib.easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  lib.easy_setopt(c, CURLOPT_USERAGENT, "zorvane");
  // Left unset when there is no limit. The option covers the whole transfer, connecting included.
  if (limit.count() > 0) lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  if (endpoint_.kind == Endpoint::Kind::kUnix) {
    lib.easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, endpoint_.socket_path.c_str());
  }
  if (tls_) {
    // curl_blob wants a non-const pointer, hence the casts. CURL_BLOB_COPY makes libcurl take its
    // own copy, so these locals may end with the block.
    curl_blob ca{const_cast<char*>(tls_->ca.data()), tls_->ca.size(), CURL_BLOB_COPY};
    curl_blob cert{const_cast<char*>(tls_->cert.data()), tls_->cert.size(), CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(tls_->key.data()), tls_->key.size(), CURL_BLOB_COPY};
    lib.easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
    // Only ca.pem is trusted: not the system's store.
    lib.easy_setopt(c, CURLOPT_CAPATH, nullptr);
    lib.easy_setopt(c, CURLOPT_SSLCERT_BLOB, &cert);
    lib.easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
    lib.easy_setopt(c, CURLOPT_SSLKEY_BLOB, &key);
    lib.easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
    // The first option checks the certificate's chain, the second that it was issued for the host
    // in the URL; either alone would leave the other unchecked.
    lib.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    lib.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // This sets the lowest version accepted, so TLS 1.3 can still be agreed on. The cast is needed
    // because the variadic call expects a long.
    lib.easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  }

  using Callback = size_t (*)(char*, size_t, size_t, void*);
  // Returning less than was given stops the transfer (CURLE_WRITE_ERROR).
  Callback on_header = [](char* data, size_t size, size_t count, void* user) -> size_t {
    auto* r = static_cast<Response*>(user);
    if (!r->Take(size * count)) return 0;
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      r->headers_done = false;  // a new status line: 100 Continue and the like came first
    } else if (line == "\r\n" || line == "\n") {
      // libcurl passes one header line per call, and an empty line ends a block. For "100
      // Continue" followed by "200 OK" the flag goes true, false, then true again.
      r->headers_done = true;
    }
    return size * count;
  };
  Callback on_body = [](char* data, size_t size, size_t count, void* user) -> size_t {
    auto* r = static_cast<Response*>(user);
    if (!r->Take(size * count)) return 0;
    // Chunks are added as they arrive, so whatever came before a break or the cap stays in body
    // for StartExecAttached to return.
    r->body.append(data, size * count);
    return size * count;
  };
  // easy_setopt is variadic and converts nothing, so the lambdas were first stored as plain
  // function pointers; a lambda passed directly would go through as an object.
  lib.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  lib.easy_setopt(c, CURLOPT_HEADERDATA, &response);
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &response);

  const CURLcode code = lib.easy_perform(c);
  // Asked even after a failed transfer, since an attached stream can break long after its status
  // line arrived.
  lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  // The cap is tested first because libcurl reports a stopped callback just as a write error. A
  // time-out with no limit of ours, such as libcurl's own limit on connecting, falls through to
  // libcurl's message at the end.
  if (response.over_cap) {
    response.transfer = Errorf("POST {}: the Docker Engine's answer is larger than {}", url,
                               SizeText(kMaxAnswerBytes));
  } else if (code == CURLE_OPERATION_TIMEDOUT && in_all_limits) {
    response.transfer = Errorf("POST {}: {}", url, InAllText());
  } else if (code == CURLE_OPERATION_TIMEDOUT && limit.count() > 0) {
    response.transfer = Errorf("POST {}: the Docker Engine did not answer within {}", url,
                               FormatDuration(limit));
  } else if (code != CURLE_OK) {
    response.transfer = Errorf("POST {}: {}", url,
                               curl_error[0] ? curl_error : lib.easy_strerror(code));
  }
  return response;
}

Result<std::string> EngineClient::CreateExec(std::string_view container,
                                             const std::vector<std::string>& cmd) {
  std::string body;
  try {
    // dump throws when an argument is not valid UTF-8, so such a command fails here and no request
    // is sent.
    body = nlohmann::json{{"AttachStdout", true},
                          {"AttachStderr", true},
                          {"Tty", false},
                          {"Cmd", cmd}}
               .dump();
  } catch (const nlohmann::json::exception& e) {
    return Errorf("cannot send the command as JSON: {}", e.what());
  }
  Response r = Perform(fmt::format("/containers/{}/exec", EscapeSegment(container)), body, false);
  // The transfer is checked before the status: an answer cut short may already carry a 2xx status,
  // and its partial body must not be read as an id.
  if (!r.transfer.ok()) return r.transfer.error();
  if (r.status < 200 || r.status > 299) return EngineError(r.status, r.body);
  return ExecIdFromAnswer(r.body);
}

AttachedOutput EngineClient::StartExecAttached(std::string_view exec_id) {
  AttachedOutput out;
  Response r = Perform(fmt::format("/exec/{}/start", EscapeSegment(exec_id)),
                       R"({"Detach":false,"Tty":false})", true);
  // Here the headers decide, not the transfer. If they arrived and the stream then broke or timed
  // out, the start itself succeeded, and the failure belongs in read beside the output so far.
  if (!r.headers_done) {
    out.attach = r.transfer.ok() ? Error("the Engine answered without headers") : r.transfer;
    return out;
  }
  // 101 means the Engine switched the connection over; 200 means it streams the output as an
  // ordinary body. Both end up in r.body.
  if (r.status != 101 && r.status != 200) {
    out.attach = EngineError(r.status, r.body);
    return out;
  }
  out.output = std::move(r.body);
  out.read = r.transfer;
  return out;
}

// Success says that the Engine accepted the start; the command's output and exit code are not part
// of the answer.
Status EngineClient::StartExecDetached(std::string_view exec_id) {
  Response r = Perform(fmt::format("/exec/{}/start", EscapeSegment(exec_id)),
                       R"({"Detach":true,"Tty":false})", false);
  if (!r.transfer.ok()) return r.transfer.error();
  if (r.status < 200 || r.status > 299) return EngineError(r.status, r.body);
  return Ok();
}

Status EngineClient::KillContainer(std::string_view container, int signal) {
  // Only the container is escaped, as the '?' has to stay a query mark: "web" and 10 give
  // "/containers/web/kill?signal=10".
  Response r = Perform(fmt::format("/containers/{}/kill?signal={}", EscapeSegment(container), signal),
                       "", false);
  if (!r.transfer.ok()) return r.transfer.error();
  if (r.status < 200 || r.status > 299) return EngineError(r.status, r.body);
  return Ok();
}

}  // namespace zorvane::engine
