// Certificates for TLS tests, made by the real openssl command in a temporary directory, and a
// small TLS client whose every call ends within its time limit.
//
//   TestPki pki;                        // ca.crt, other-ca.crt, server.crt/key, client.crt/key
//   pki.Leaf("rotated", "ca", "IP:127.0.0.1", 77, false);
//   TlsGet(port, "/healthz", {.ca_file = pki.Path("ca.crt")});
//   ScopedTrustStoreFile store(pki.Path("ca.crt"));  // the process's default trust store
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace zorvane::testing {

// A directory of keys and certificates: two unrelated CAs ("ca", "other-ca"), a server
// certificate from "ca" for 127.0.0.1 and localhost (serial 1) and a client certificate from
// "ca" with the name client.example (serial 2). Removed with the object.
class TestPki {
 public:
  TestPki() {
    char tmpl[] = "/tmp/zorvane-tls-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    Ca("ca");
    Ca("other-ca");
    Leaf("server", "ca", "IP:127.0.0.1,DNS:localhost", 1, false);
    Leaf("client", "ca", "DNS:client.example,email:ops@example.org", 2, true);
    Leaf("stranger", "other-ca", "DNS:client.example", 3, true);
  }
  ~TestPki() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // NAME.key and a self-signed NAME.crt that may sign others.
  void Ca(const std::string& name) {
    Run(fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN={0} -keyout {1}/{0}.key -out {1}/{0}.crt",
        name, dir_));
  }

  // NAME.key and NAME.crt signed by the CA `ca`, with the subject alternative names `sans`
  // (openssl's form: "IP:127.0.0.1,DNS:localhost") and the serial number `serial`.
  void Leaf(const std::string& name, const std::string& ca, const std::string& sans,
            std::uint64_t serial, bool client) {
    {
      std::ofstream ext(Path(name + ".ext"));
      ext << "basicConstraints=CA:FALSE\n"
          << "subjectAltName=" << sans << "\n"
          << "extendedKeyUsage=" << (client ? "clientAuth" : "serverAuth") << "\n";
    }
    Run(fmt::format(
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN={0} "
        "-keyout {1}/{0}.key -out {1}/{0}.csr && "
        "openssl x509 -req -in {1}/{0}.csr -CA {1}/{2}.crt -CAkey {1}/{2}.key -set_serial {3} "
        "-days 2 -extfile {1}/{0}.ext -out {1}/{0}.crt",
        name, dir_, ca, serial));
  }

  static void Run(const std::string& command) {
    const std::string quiet = "(" + command + ") >/dev/null 2>&1";
    if (std::system(quiet.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

 private:
  std::string dir_;
};

// Makes the certificates of `file` the whole of OpenSSL's default trust store for this process
// (SSL_CERT_FILE, and SSL_CERT_DIR set empty so that no directory adds to it) until the object
// goes, when the earlier values come back. OpenSSL reads both when a context loads its default
// verify paths.
class ScopedTrustStoreFile {
 public:
  explicit ScopedTrustStoreFile(const std::string& file)
      : file_(Saved("SSL_CERT_FILE")), dir_(Saved("SSL_CERT_DIR")) {
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    ::setenv("SSL_CERT_DIR", "", 1);
  }
  ~ScopedTrustStoreFile() {
    Restore("SSL_CERT_FILE", file_);
    Restore("SSL_CERT_DIR", dir_);
  }
  ScopedTrustStoreFile(const ScopedTrustStoreFile&) = delete;
  ScopedTrustStoreFile& operator=(const ScopedTrustStoreFile&) = delete;

 private:
  struct Value {
    bool set = false;
    std::string text;
  };
  static Value Saved(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? Value{} : Value{true, v};
  }
  static void Restore(const char* name, const Value& v) {
    if (v.set) {
      ::setenv(name, v.text.c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  Value file_, dir_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct TlsClientOptions {
  std::string ca_file;    // the CA that must have signed the server's certificate
  std::string cert_file;  // the client's certificate and key, if any
  std::string key_file;
  int min_version = 0;  // TLS1_2_VERSION, ...; 0: OpenSSL's default
  int max_version = 0;
  std::string host = "localhost";  // the server's name to check
};

struct TlsAnswer {
  std::string error;  // empty when the request was answered
  unsigned status = 0;
  std::string body;
  std::uint64_t serial = 0;  // of the server's certificate
  std::string version;       // "TLSv1.3", ...
};

// One GET over a new TLS connection to 127.0.0.1:port, all of it within `timeout`.
inline TlsAnswer TlsGet(std::uint16_t port, const std::string& target,
                        const TlsClientOptions& options,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace bhttp = boost::beast::http;
  using boost::system::error_code;
  TlsAnswer answer;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  error_code ec;
  if (!options.ca_file.empty()) ctx.load_verify_file(options.ca_file, ec);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  if (!ec && !options.cert_file.empty()) {
    ctx.use_certificate_chain_file(options.cert_file, ec);
    if (!ec) ctx.use_private_key_file(options.key_file, asio::ssl::context::pem, ec);
  }
  if (ec) {
    answer.error = "client setup: " + ec.message();
    return answer;
  }
  if (options.min_version != 0) SSL_CTX_set_min_proto_version(ctx.native_handle(), options.min_version);
  if (options.max_version != 0) SSL_CTX_set_max_proto_version(ctx.native_handle(), options.max_version);
  ctx.set_verify_callback(asio::ssl::host_name_verification(options.host));

  asio::io_context io;
  beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
  SSL_set_tlsext_host_name(stream.native_handle(), options.host.c_str());
  beast::get_lowest_layer(stream).expires_after(timeout);
  bhttp::request<bhttp::string_body> request(bhttp::verb::get, target, 11);
  request.set(bhttp::field::host, options.host);
  request.keep_alive(false);
  bhttp::response<bhttp::string_body> response;
  beast::flat_buffer buffer;
  auto fail = [&](const char* step, const error_code& e) {
    answer.error = std::string(step) + ": " + e.message();
  };
  beast::get_lowest_layer(stream).async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
      [&](const error_code& e) {
        if (e) return fail("connect", e);
        stream.async_handshake(asio::ssl::stream_base::client, [&](const error_code& e) {
          if (e) return fail("handshake", e);
          answer.version = SSL_get_version(stream.native_handle());
          std::unique_ptr<X509, decltype(&X509_free)> cert(
              SSL_get1_peer_certificate(stream.native_handle()), &X509_free);
          if (cert) {
            std::int64_t serial = 0;
            if (ASN1_INTEGER_get_int64(&serial, X509_get0_serialNumber(cert.get())) == 1) {
              answer.serial = static_cast<std::uint64_t>(serial);
            }
          }
          bhttp::async_write(stream, request, [&](const error_code& e, std::size_t) {
            if (e) return fail("write", e);
            bhttp::async_read(stream, buffer, response, [&](const error_code& e, std::size_t) {
              if (e) return fail("read", e);
              answer.status = response.result_int();
              answer.body = response.body();
            });
          });
        });
      });
  io.run();
  return answer;
}

}  // namespace zorvane::testing
