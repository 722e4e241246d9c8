// The web configuration file (`--web.config.file`): TLS, basic authentication, extra response
// headers and a rate limit for the whole HTTP endpoint, in the YAML format that Prometheus'
// official exporters read, so that an operator's existing file works here as it is.
//
// Read once at start-up and strictly: an unknown key, a key given twice, a name this server
// does not know (TLS version, client auth type, cipher suite, curve, header), a quoted boolean
// or a malformed bcrypt hash is an error that names the file and the key. Without a file (or
// with an empty one) the endpoint serves plain HTTP to anyone, as it always did.
//
// This reader checks the TLS section's shape and resolves relative file names against the
// file's directory; it reads none of the certificate files. The TLS layer loads them (a
// certificate that does not match its key is its error) and reads them again when they change
// on disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zorvane::http {

enum class ClientAuth {
  kNoClientCert,
  kRequestClientCert,           // asked for, neither required nor verified
  kRequireAnyClientCert,        // required, not verified
  kVerifyClientCertIfGiven,     // verified when given
  kRequireAndVerifyClientCert,  // required and verified: the only one that authenticates
};

enum class TlsVersion { kTls10, kTls11, kTls12, kTls13 };

// A PEM source: a file (read again when it changes) or the text inline in the web
// configuration. Exactly one is set when the source is present.
struct PemSource {
  std::string file;
  std::string inline_pem;  // a secret for keys: never logged
  bool present() const { return !file.empty() || !inline_pem.empty(); }
};

struct TlsServerConfig {
  PemSource cert;
  PemSource key;
  PemSource client_ca;
  ClientAuth client_auth = ClientAuth::kNoClientCert;
  std::vector<std::string> client_allowed_sans;  // exact matches; empty: any
  TlsVersion min_version = TlsVersion::kTls12;
  TlsVersion max_version = TlsVersion::kTls13;
  // IANA names, each one OpenSslCipherName knows; empty: OpenSSL's defaults.
  std::vector<std::string> cipher_suites;
  bool prefer_server_cipher_suites = true;
  std::vector<std::string> curve_preferences;  // CurveP256, CurveP384, CurveP521, X25519
};

struct WebRateLimit {
  std::chrono::nanoseconds interval{0};  // 0: no limit
  std::int64_t burst = 0;
};

struct WebConfig {
  std::string path;  // the file it was read from, for messages
  std::optional<TlsServerConfig> tls;  // none: plain HTTP
  // Header name as the format spells it -> value; only set (non-blank) headers are here.
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> basic_auth_users;  // user -> bcrypt hash; empty: no auth
  WebRateLimit rate_limit;
};

// The OpenSSL name of a TLS 1.2 (or older) cipher suite given by its IANA name, for the suites
// Go's TLS stack knows (the names an exporter's existing file may hold); empty for a TLS 1.3
// suite (known, but not one to choose); none for a name not known. The reader checks the
// file's names with it and the TLS layer sets OpenSSL's cipher list with it: one table for
// both.
std::optional<std::string> OpenSslCipherName(std::string_view iana_name);

// The format's name of a client auth type ("RequireAndVerifyClientCert", ...).
std::string_view ClientAuthName(ClientAuth auth);

// Whether `hash` is a bcrypt hash as crypt(3) writes it: "$2a$", "$2b$" or "$2y$", a cost of
// two digits from 04 to 31, "$" and 53 characters of bcrypt's base-64 alphabet.
bool WellFormedBcryptHash(std::string_view hash);

// Reads and checks the file. Errors name the file and the key, for example
// `web config file "/etc/x.yml": tls_server_config.client_auth_type: unknown name "Foo"`.
Result<WebConfig> ReadWebConfig(const std::string& path);

}  // namespace zorvane::http
