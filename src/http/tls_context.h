// The TLS side of the HTTP server: an OpenSSL context built from the `tls_server_config` part of
// the web configuration, and kept up to date with the certificate files on disk.
//
// Building checks everything at once and fails with an error that names the key, for example
// `tls_server_config.key_file: the private key does not match the certificate`. Files are read
// with the checked reader: at most 1 MiB, links allowed, owned by root or by this process's own
// user and writable by nobody else (a client CA that another user could write would let that
// user in; a key they could write would let them serve as this exporter).
//
// Certificates rotated on disk take effect without a restart: a new connection looks at the
// files' identity (device, inode, size, modification time) at most once a second; after a
// change a new context is built, off the I/O threads, and swapped in for the connections that
// follow. A file that fails to load after a change keeps the last good context and logs one
// error per change, not one per connection.
//
// Client authentication follows the format's five types; only RequireAndVerifyClientCert
// authenticates. client_allowed_sans, when given, must match exactly one of the client
// certificate's DNS, IP, e-mail or URI names, or the handshake is refused. The verifying types
// without client_ca_file or client_ca verify against the system's trust store (OpenSSL's
// default file and directory, or SSL_CERT_FILE and SSL_CERT_DIR), as the official exporters do;
// Create warns once that any certificate the store trusts is let in.
#pragma once

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "http/web_config.h"

namespace boost::asio::ssl {
class context;
}

namespace zorvane::http {

// Builds a server context from the configuration, reading its files now.
Result<std::shared_ptr<boost::asio::ssl::context>> BuildTlsContext(const TlsServerConfig& config);

// The current context of a TLS listener, rebuilt when its files change.
class TlsContextSource {
 public:
  // Builds the first context; its errors are those of BuildTlsContext.
  static Result<std::shared_ptr<TlsContextSource>> Create(TlsServerConfig config);

  // The context for a new connection. Any thread; never reads a file.
  std::shared_ptr<boost::asio::ssl::context> Current() const;

  // Whether the files should be loaded again: true when at least a second has passed since the
  // last look and a file's identity differs from the one last loaded (or last failed). Looks
  // with stat only. True for one caller per change, which must then call Reload.
  bool CheckForChange();

  // Builds a new context from the files and swaps it in; on failure keeps the current one and
  // logs the error once for this state of the files. Blocks on file reads: call it off the
  // I/O threads.
  void Reload();
  // After CheckForChange said true but no Reload can run now: a later check tries again.
  void CancelReload();

  // The number of failed reloads logged so far (for tests and metrics of the process).
  std::uint64_t failed_reloads() const;

 private:
  struct Identity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const Identity& o) const;
  };
  using Identities = std::array<Identity, 3>;  // cert, key, client CA

  explicit TlsContextSource(TlsServerConfig config) : config_(std::move(config)) {}
  Identities Look() const;

  const TlsServerConfig config_;
  mutable std::mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> current_;  // under mu_
  Identities loaded_{};                                 // under mu_: the files last loaded
  Identities failed_{};                                 // under mu_: the state last logged as failing
  bool has_failed_ = false;                             // under mu_
  std::chrono::steady_clock::time_point failed_at_;     // under mu_: the last failure of failed_
  bool reloading_ = false;                              // under mu_
  std::chrono::steady_clock::time_point last_look_;     // under mu_
  std::uint64_t failed_reloads_ = 0;                    // under mu_
};

}  // namespace zorvane::http
