#include "http/tls_context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "logging/logger.h"
#include "platform/files.h"

namespace zorvane::http {
namespace ssl = boost::asio::ssl;
namespace {

// Every OpenSSL object this file owns is held by one of these, so that no path forgets to free
// it.
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, GeneralNamesFree>;

// The first error OpenSSL queued, in its words, and the queue emptied for the next caller.
std::string OpenSslError(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  std::string text(fallback);
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) text = reason;
  }
  ERR_clear_error();
  return text;
}

// The PEM text of a source, read through the checked reader when it is a file. `key` is the
// configuration key of the file form, for the error.
Result<std::string> ReadPem(const PemSource& source, std::string_view key) {
  if (!source.file.empty()) {
    Result<std::string> text = ReadCheckedFile(source.file, ServerTlsFileRules());
    if (!text.ok()) return text.error().Wrap(fmt::format("tls_server_config.{}_file", key));
    return text;
  }
  return source.inline_pem;
}

// The key to name in an error about a source: `cert_file` for a file, `cert` inline.
std::string KeyName(const PemSource& source, std::string_view key) {
  return fmt::format("tls_server_config.{}{}", key, source.file.empty() ? "" : "_file");
}

// Every certificate of a PEM text, in order; an error when there is none or one is broken.
Result<std::vector<X509Ptr>> ParseCertificates(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Error("out of memory");
  std::vector<X509Ptr> certs;
  ERR_clear_error();  // an earlier, unrelated error must not count against this text
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    certs.push_back(std::move(cert));
  }
  const unsigned long code = ERR_peek_last_error();
  // The end of the text is the one error expected after the last certificate.
  if (code != 0 && !(ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE)) {
    return Error(OpenSslError("malformed PEM"));
  }
  ERR_clear_error();
  if (certs.empty()) return Error("no PEM certificate found");
  return certs;
}

int OpenSslVersion(TlsVersion v) {
  switch (v) {
    case TlsVersion::kTls10: return TLS1_VERSION;
    case TlsVersion::kTls11: return TLS1_1_VERSION;
    case TlsVersion::kTls12: return TLS1_2_VERSION;
    case TlsVersion::kTls13: return TLS1_3_VERSION;
  }
  return TLS1_2_VERSION;
}

std::string_view VersionName(TlsVersion v) {
  switch (v) {
    case TlsVersion::kTls10: return "TLS10";
    case TlsVersion::kTls11: return "TLS11";
    case TlsVersion::kTls12: return "TLS12";
    case TlsVersion::kTls13: return "TLS13";
  }
  return "?";
}

Result<std::string> CurveGroup(const std::string& name) {
  if (name == "CurveP256") return std::string("P-256");
  if (name == "CurveP384") return std::string("P-384");
  if (name == "CurveP521") return std::string("P-521");
  if (name == "X25519") return std::string("X25519");
  return Errorf("unknown curve \"{}\"", name);
}

// The subject alternative names of a certificate, as text: DNS names, e-mail addresses and
// URIs as written, IP addresses in their usual form.
std::vector<std::string> SubjectAltNames(X509* cert) {
  std::vector<std::string> names;
  GeneralNamesPtr sans(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!sans) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans.get(), i);
    switch (name->type) {
      case GEN_DNS:
      case GEN_EMAIL:
      case GEN_URI: {
        const ASN1_IA5STRING* s = name->d.ia5;
        names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                           static_cast<std::size_t>(ASN1_STRING_length(s)));
        break;
      }
      case GEN_IPADD: {
        const ASN1_OCTET_STRING* ip = name->d.iPAddress;
        char text[INET6_ADDRSTRLEN] = {};
        const int length = ASN1_STRING_length(ip);
        const int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : 0;
        if (family != 0 && ::inet_ntop(family, ASN1_STRING_get0_data(ip), text, sizeof text)) {
          names.emplace_back(text);
        }
        break;
      }
      default:
        break;
    }
  }
  return names;
}

// What the verify callback needs: the client auth type and the names a client must carry.
struct ClientCheck {
  bool verify = false;  // the chain must verify
  std::vector<std::string> allowed_sans;
};

bool Verifying(ClientAuth auth) {
  return auth == ClientAuth::kVerifyClientCertIfGiven ||
         auth == ClientAuth::kRequireAndVerifyClientCert;
}

// OpenSSL's default trust store as this process sees it: the file and the directories that
// SSL_CTX_set_default_verify_paths reads, SSL_CERT_FILE and SSL_CERT_DIR where they are set
// (OpenSSL reads them with secure_getenv too).
std::string DefaultTrustStore() {
  const char* file = ::secure_getenv(X509_get_default_cert_file_env());
  const char* dirs = ::secure_getenv(X509_get_default_cert_dir_env());
  if (file == nullptr) file = X509_get_default_cert_file();
  if (dirs == nullptr) dirs = X509_get_default_cert_dir();
  if (*dirs == '\0') return fmt::format("file {}, no directory", file);
  return fmt::format("file {}, directory {}", file, dirs);
}

bool CheckClient(const ClientCheck& check, bool preverified, ssl::verify_context& ctx) {
  X509_STORE_CTX* store = ctx.native_handle();
  const bool ok = check.verify ? preverified : true;
  if (!ok) return false;
  // The names are looked at on the client's own certificate (depth 0), which the store lends.
  if (check.allowed_sans.empty() || X509_STORE_CTX_get_error_depth(store) != 0) return true;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (cert == nullptr) return false;
  for (const std::string& name : SubjectAltNames(cert)) {
    if (std::find(check.allowed_sans.begin(), check.allowed_sans.end(), name) !=
        check.allowed_sans.end()) {
      return true;
    }
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return false;
}

}  // namespace

namespace {

// Throws when boost cannot make an OpenSSL context (out of memory).
Result<std::shared_ptr<ssl::context>> BuildOrThrow(const TlsServerConfig& config) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  // An encrypted key must never make OpenSSL ask for a pass phrase on the terminal.
  ctx->set_password_callback(
      [](std::size_t, ssl::context::password_purpose) { return std::string(); });
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                   ssl::context::single_dh_use);
  // No session cache on the server: under the client auth types that do not verify, any client
  // could fill it (20,480 sessions) with sessions that each hold up to 100 KiB of its own
  // certificates, and sessions outlive their connections. Resumption still works with tickets,
  // which the client keeps.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);

  if (!config.cert.present()) return Error("tls_server_config.cert_file: missing certificate");
  if (!config.key.present()) return Error("tls_server_config.key_file: missing private key");

  Result<std::string> cert = ReadPem(config.cert, "cert");
  if (!cert.ok()) return cert.error();
  boost::system::error_code ec;
  ctx->use_certificate_chain(boost::asio::buffer(*cert), ec);
  if (ec) return Errorf("{}: {}", KeyName(config.cert, "cert"), OpenSslError(ec.message()));
  {
    Result<std::string> key = ReadPem(config.key, "key");
    if (!key.ok()) return key.error();
    ctx->use_private_key(boost::asio::buffer(*key), ssl::context::pem, ec);
    // The key's text is not kept beyond this block.
    OPENSSL_cleanse(key->data(), key->size());
  }
  // OpenSSL compares the key with the certificate as it takes it.
  const bool mismatch = ec && ec.category() == boost::asio::error::get_ssl_category() &&
                        ERR_GET_LIB(static_cast<unsigned long>(ec.value())) == ERR_LIB_X509 &&
                        ERR_GET_REASON(static_cast<unsigned long>(ec.value())) ==
                            X509_R_KEY_VALUES_MISMATCH;
  if (mismatch || (!ec && SSL_CTX_check_private_key(native) != 1)) {
    ERR_clear_error();
    return Errorf("{}: the private key does not match the certificate", KeyName(config.key, "key"));
  }
  if (ec) return Errorf("{}: {}", KeyName(config.key, "key"), OpenSslError(ec.message()));

  if (config.min_version > config.max_version) {
    return Errorf("tls_server_config.min_version: {} is above max_version {}",
                  VersionName(config.min_version), VersionName(config.max_version));
  }
  if (SSL_CTX_set_min_proto_version(native, OpenSslVersion(config.min_version)) != 1 ||
      SSL_CTX_set_max_proto_version(native, OpenSslVersion(config.max_version)) != 1) {
    return Errorf("tls_server_config.min_version: {}", OpenSslError("cannot set the versions"));
  }
  // OpenSSL 3 refuses TLS 1.0 and 1.1 at security level 1 and above (their handshake signs
  // with SHA-1): a maximum below TLS 1.2 would refuse every client.
  if (config.max_version < TlsVersion::kTls12 && SSL_CTX_get_security_level(native) >= 1) {
    return Errorf(
        "tls_server_config.max_version: {} is refused by OpenSSL's security policy (level {}); "
        "TLS12 is the lowest version it allows",
        VersionName(config.max_version), SSL_CTX_get_security_level(native));
  }

  if (!config.cipher_suites.empty()) {
    std::string list;
    for (const std::string& name : config.cipher_suites) {
      // The IANA name in OpenSSL's words; empty for a TLS 1.3 suite, which the format
      // accepts but which cannot be chosen (as in the reference implementation).
      const std::optional<std::string> openssl = OpenSslCipherName(name);
      if (openssl && openssl->empty()) continue;
      // Each name alone first, so that the error names the one OpenSSL does not have.
      if (!openssl || SSL_CTX_set_cipher_list(native, openssl->c_str()) != 1) {
        ERR_clear_error();
        return Errorf("tls_server_config.cipher_suites: unknown or unavailable cipher suite \"{}\"",
                      name);
      }
      if (!list.empty()) list += ':';
      list += *openssl;
    }
    if (!list.empty() && SSL_CTX_set_cipher_list(native, list.c_str()) != 1) {
      return Errorf("tls_server_config.cipher_suites: {}", OpenSslError("refused"));
    }
  }
  if (config.prefer_server_cipher_suites) SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);

  if (!config.curve_preferences.empty()) {
    std::string groups;
    for (const std::string& name : config.curve_preferences) {
      Result<std::string> group = CurveGroup(name);
      if (!group.ok()) return group.error().Wrap("tls_server_config.curve_preferences");
      if (!groups.empty()) groups += ':';
      groups += *group;
    }
    if (SSL_CTX_set1_groups_list(native, groups.c_str()) != 1) {
      return Errorf("tls_server_config.curve_preferences: {}", OpenSslError("refused"));
    }
  }

  const bool verifying = Verifying(config.client_auth);
  if (config.client_ca.present()) {
    Result<std::string> pem = ReadPem(config.client_ca, "client_ca");
    if (!pem.ok()) return pem.error();
    Result<std::vector<X509Ptr>> cas = ParseCertificates(*pem);
    if (!cas.ok()) return cas.error().Wrap(KeyName(config.client_ca, "client_ca"));
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    for (const X509Ptr& ca : *cas) {
      // The store and the list of names each take their own reference.
      if (X509_STORE_add_cert(store, ca.get()) != 1 || SSL_CTX_add_client_CA(native, ca.get()) != 1) {
        return Errorf("{}: {}", KeyName(config.client_ca, "client_ca"), OpenSslError("refused"));
      }
    }
  } else if (verifying && SSL_CTX_set_default_verify_paths(native) != 1) {
    // Without a client CA the chain is verified against the system's trust store, as Go's TLS
    // does with no client CA pool, so that files written for the official exporters serve.
    // No CA names are sent to the client then, as there.
    return Errorf("tls_server_config.client_auth_type: cannot load the system's trust store ({}): {}",
                  DefaultTrustStore(), OpenSslError("refused"));
  }

  if (config.client_auth != ClientAuth::kNoClientCert) {
    int mode = SSL_VERIFY_PEER;
    if (config.client_auth == ClientAuth::kRequireAnyClientCert ||
        config.client_auth == ClientAuth::kRequireAndVerifyClientCert) {
      mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    }
    ctx->set_verify_mode(mode);
    ctx->set_verify_callback(
        [check = ClientCheck{verifying, config.client_allowed_sans}](
            bool preverified, ssl::verify_context& vc) {
          try {
            return CheckClient(check, preverified, vc);
          } catch (const std::exception&) {
            return false;
          }
        },
        ec);
    if (ec) return Errorf("tls_server_config.client_auth_type: {}", ec.message());
    // Sessions resumed with a client certificate need a context of their own.
    static constexpr unsigned char kSessionContext[] = "zorvane";
    SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
  }
  ERR_clear_error();
  return ctx;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> BuildTlsContext(const TlsServerConfig& config) {
  try {
    return BuildOrThrow(config);
  } catch (const std::exception& e) {
    ERR_clear_error();
    return Errorf("tls_server_config: cannot make a TLS context: {}", e.what());
  }
}

bool TlsContextSource::Identity::operator==(const Identity& o) const {
  return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
         mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
         ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

Result<std::shared_ptr<TlsContextSource>> TlsContextSource::Create(TlsServerConfig config) {
  std::shared_ptr<TlsContextSource> source(new TlsContextSource(std::move(config)));
  const Identities seen = source->Look();
  Result<std::shared_ptr<ssl::context>> ctx = BuildTlsContext(source->config_);
  if (!ctx.ok()) return ctx.error();
  // A minimum below TLS 1.2 is a valid file (files written for other exporters carry one), but
  // OpenSSL's policy will not speak those versions: say so once, rather than let the operator
  // believe old clients are served.
  const int level = SSL_CTX_get_security_level((*ctx)->native_handle());
  if (source->config_.min_version < TlsVersion::kTls12 && level >= 1) {
    logging::warning(fmt::format("tls_server_config.min_version: {} is refused by OpenSSL's "
                                 "security policy (level {}); TLS12 is the lowest version served",
                                 VersionName(source->config_.min_version), level));
  }
  // A verifying type without a client CA lets in whatever the system trusts, which is rarely
  // what an operator who asks for client certificates means: say which store that is, once.
  if (Verifying(source->config_.client_auth) && !source->config_.client_ca.present()) {
    logging::warning(fmt::format(
        "tls_server_config.client_auth_type: {} without client_ca_file or client_ca verifies "
        "client certificates against the system's trust store ({}): any client certificate it "
        "trusts is let in",
        ClientAuthName(source->config_.client_auth), DefaultTrustStore()));
  }
  source->current_ = std::move(*ctx);
  source->loaded_ = seen;
  source->last_look_ = std::chrono::steady_clock::now();
  return source;
}

TlsContextSource::Identities TlsContextSource::Look() const {
  Identities ids{};
  const PemSource* sources[] = {&config_.cert, &config_.key, &config_.client_ca};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (sources[i]->file.empty()) continue;
    struct stat st {};
    if (::stat(sources[i]->file.c_str(), &st) != 0) continue;
    ids[i] = Identity{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  return ids;
}

std::shared_ptr<ssl::context> TlsContextSource::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

bool TlsContextSource::CheckForChange() {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    if (reloading_ || now - last_look_ < std::chrono::seconds(1)) return false;
    last_look_ = now;
    reloading_ = true;  // this caller looks; no other does meanwhile
  }
  const Identities seen = Look();
  std::lock_guard lock(mu_);
  // Files that failed to load are tried again a minute after their last failure even when they
  // did not change, since the cause may have passed (no memory, no descriptor, a mode changed
  // on the way); the failure is still logged once for the state of the files.
  const bool known_bad =
      has_failed_ && seen == failed_ && now - failed_at_ < std::chrono::minutes(1);
  const bool changed = !(seen == loaded_) && !known_bad;
  reloading_ = changed;  // the caller now owes a Reload
  return changed;
}

void TlsContextSource::Reload() {
  const Identities seen = Look();
  Result<std::shared_ptr<ssl::context>> ctx = BuildTlsContext(config_);
  bool log = false;
  {
    std::lock_guard lock(mu_);
    reloading_ = false;
    if (ctx.ok()) {
      current_ = std::move(*ctx);
      loaded_ = seen;
      has_failed_ = false;
    } else {
      failed_at_ = std::chrono::steady_clock::now();
      if (!has_failed_ || !(seen == failed_)) {
        has_failed_ = true;
        failed_ = seen;
        ++failed_reloads_;
        log = true;
      }
    }
  }
  if (ctx.ok()) {
    logging::info("Loaded the TLS certificates again after they changed");
  } else if (log) {
    logging::error("Failed to load the changed TLS files; serving with the last good ones",
                   {{"error", ctx.error()}});
  }
}

void TlsContextSource::CancelReload() {
  std::lock_guard lock(mu_);
  reloading_ = false;
}

std::uint64_t TlsContextSource::failed_reloads() const {
  std::lock_guard lock(mu_);
  return failed_reloads_;
}

}  // namespace zorvane::http
