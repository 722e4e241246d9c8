/*
 * Exercises the web configuration reader from the outside: a test writes YAML into its own
 * temporary directory, reads it with ReadWebConfig and compares either the parsed fields or the
 * start of the error message. Good files check values and defaults, a table of bad ones pins the
 * wording operators see, and odd kinds of file check how the path is opened. The cipher name and
 * bcrypt checks take plain strings, so their tests need no directory. No certificate is loaded,
 * which is why "A" or "PEM" can stand for one.
 */
#include "http/web_config.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace zorvane::http {
namespace {

// A well-formed hash of 60 characters: 7 of prefix ("$2y$04$", the lowest cost accepted) and 53 of
// salt and digest. The bad cases below cut it at these positions, with substr(7) for the tail and
// substr(0, 59) for a hash one character short, so a replacement must keep this layout.
constexpr const char* kHash = "$2y$04$c9N6ctEJ1glHsa5PCCazGOSb7vS8zQtlkztoLoKE0yIWNXr4xImLC";

class WebConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/web-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Set only once the directory exists. If mkdtemp fails, the fatal assertion leaves SetUp,
    // GoogleTest skips the test body, and TearDown gets an empty path with nothing to remove.
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the full path, ready for ReadWebConfig. A second call with the same name replaces the
  // earlier text, which the loops below rely on.
  std::string Write(const std::string& text, const std::string& name = "web.yml") {
    const std::string path = dir_ + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(path) << text;
    return path;
  }

  std::string dir_;
};

TEST_F(WebConfigTest, ReadsEveryKey) {
  // Starting from a std::string is what lets + join the literals around kHash. The hash appears
  // once as a plain scalar and once quoted, and both must read the same. http2 has no field in
  // WebConfig, so for that key the test shows only that it is accepted.
  const std::string path = Write(std::string(R"(
tls_server_config:
  cert_file: certs/server.pem
  key_file: /etc/keys/server.key
  client_ca: |
    -----BEGIN CERTIFICATE-----
    AAAA
    -----END CERTIFICATE-----
  client_auth_type: RequireAndVerifyClientCert
  client_allowed_sans: [scraper.example, 192.0.2.1]
  min_version: TLS11
  max_version: TLS12
  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, TLS_AES_128_GCM_SHA256,
                  TLS_RSA_WITH_AES_256_CBC_SHA]
  prefer_server_cipher_suites: false
  curve_preferences: [X25519, CurveP384]
http_server_config:
  http2: true
  headers:
    X-Frame-Options: deny
    X-Content-Type-Options: NoSniff
    Strict-Transport-Security: max-age=31536000
    Content-Security-Policy: ""
basic_auth_users:
  alice: )") + kHash + R"(
  "bob smith": ')" + kHash + R"('
rate_limit:
  interval: 100ms
  burst: 5
)");
  Result<WebConfig> config = ReadWebConfig(path);
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_EQ(config->path, path);
  ASSERT_TRUE(config->tls.has_value());
  const TlsServerConfig& tls = *config->tls;
  EXPECT_EQ(tls.cert.file, dir_ + "/certs/server.pem");  // beside the web config file
  // An absolute name is taken as it stands; only the relative one above is joined to the
  // directory.
  EXPECT_EQ(tls.key.file, "/etc/keys/server.key");
  // Inline text fills inline_pem and leaves file empty, keeping PemSource's rule that exactly one
  // of the two is set.
  EXPECT_TRUE(tls.client_ca.file.empty());
  EXPECT_NE(tls.client_ca.inline_pem.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_EQ(tls.client_auth, ClientAuth::kRequireAndVerifyClientCert);
  EXPECT_EQ(tls.client_allowed_sans, (std::vector<std::string>{"scraper.example", "192.0.2.1"}));
  // Both limits differ from the defaults (TLS 1.2 and 1.3), so a reader that ignored these keys
  // would fail here.
  EXPECT_EQ(tls.min_version, TlsVersion::kTls11);
  EXPECT_EQ(tls.max_version, TlsVersion::kTls12);
  EXPECT_EQ(tls.cipher_suites.size(), 3u);
  // File order is kept, and the TLS 1.3 suite stays in the list although OpenSslCipherName gives
  // an empty name for it; code that builds OpenSSL's list has to expect that.
  EXPECT_EQ(tls.cipher_suites,
            (std::vector<std::string>{"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
                                      "TLS_AES_128_GCM_SHA256", "TLS_RSA_WITH_AES_256_CBC_SHA"}));
  EXPECT_FALSE(tls.prefer_server_cipher_suites);
  EXPECT_EQ(tls.curve_preferences, (std::vector<std::string>{"X25519", "CurveP384"}));
  // A blank header is unset.
  EXPECT_EQ(config->headers, (std::map<std::string, std::string>{
                                 {"Strict-Transport-Security", "max-age=31536000"},
                                 {"X-Content-Type-Options", "NoSniff"},
                                 {"X-Frame-Options", "deny"}}));
  EXPECT_EQ(config->basic_auth_users,
            (std::map<std::string, std::string>{{"alice", kHash}, {"bob smith", kHash}}));
  EXPECT_EQ(config->rate_limit.interval, std::chrono::milliseconds(100));
  EXPECT_EQ(config->rate_limit.burst, 5);
}

TEST_F(WebConfigTest, EmptyFilesAndSectionsMeanPlainHttpToAnyone) {
  // An empty document, a lone comment, a null section, an empty mapping and a zero limit all count
  // as not set. A null tls_server_config differs from one that has keys but no certificate, which
  // is refused. Zero needs no unit, while "10" does, and a burst of 0 passes only because the
  // interval is 0 too.
  for (const char* text : {"", "# nothing\n", "tls_server_config:\nbasic_auth_users: {}\n",
                           "rate_limit:\n  interval: 0\n  burst: 0\n"}) {
    Result<WebConfig> config = ReadWebConfig(Write(text));
    ASSERT_TRUE(config.ok()) << text << ": " << config.error().message();
    EXPECT_FALSE(config->tls.has_value()) << text;
    EXPECT_TRUE(config->basic_auth_users.empty()) << text;
    EXPECT_TRUE(config->headers.empty()) << text;
    EXPECT_EQ(config->rate_limit.interval.count(), 0) << text;
  }
}

TEST_F(WebConfigTest, DefaultsOfTls) {
  // "PEM" is no certificate, yet it passes: the reader checks only that both a certificate and a
  // key are given.
  Result<WebConfig> config =
      ReadWebConfig(Write("tls_server_config:\n  cert: PEM\n  key: PEM\n"));
  ASSERT_TRUE(config.ok()) << config.error().message();
  ASSERT_TRUE(config->tls.has_value());
  EXPECT_EQ(config->tls->min_version, TlsVersion::kTls12);
  EXPECT_EQ(config->tls->max_version, TlsVersion::kTls13);
  EXPECT_EQ(config->tls->client_auth, ClientAuth::kNoClientCert);
  EXPECT_TRUE(config->tls->prefer_server_cipher_suites);
  EXPECT_TRUE(config->tls->cipher_suites.empty());
}

// The verifying types need no client CA of their own: the TLS layer then verifies against the
// system's trust store, as the official exporters do with such a file.
TEST_F(WebConfigTest, VerifyingTypesWithoutClientCa) {
  const std::pair<std::string, ClientAuth> types[] = {
      {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
      {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert}};
  for (const auto& [name, auth] : types) {
    Result<WebConfig> config = ReadWebConfig(
        Write("tls_server_config:\n  cert: A\n  key: B\n  client_auth_type: " + name + "\n"));
    ASSERT_TRUE(config.ok()) << name << ": " << config.error().message();
    ASSERT_TRUE(config->tls.has_value()) << name;
    EXPECT_EQ(config->tls->client_auth, auth) << name;
    // The missing CA stays visible as absent, which lets the TLS layer choose the system's trust
    // store.
    EXPECT_FALSE(config->tls->client_ca.present()) << name;
    // The reverse mapping must give back the spelling just read, so that both directions stay in
    // step.
    EXPECT_EQ(ClientAuthName(auth), name);
  }
}

// Each bad file gives an error naming the file, the key and what is wrong.
TEST_F(WebConfigTest, RefusesBadFiles) {
  const std::string hash = kHash;
  // "$1$abc$", "$2y$03$" and "$2x$10$" are 7 characters long like the prefix they replace, so with
  // substr(7) the length stays 60 and only the prefix or the cost can be at fault. Indexes in
  // messages count from 0: cipher_suites[1] is the second suite. The "\r\n" in X-XSS-Protection is
  // a YAML escape for a real line break, which could otherwise start a new header in the response.
  const struct {
    std::string text;
    std::string error;  // after `web config file "PATH": `
  } cases[] = {
      {"tls_server_config: [a]\n", "tls_server_config: a sequence where a mapping belongs"},
      {"- a\n", "a sequence where a mapping belongs"},
      {"? [a]\n: 1\n", "a sequence as a key"},
      {"basic_auth_users:\n  ~: " + hash + "\n", "basic_auth_users: a null as a key"},
      {"basic_auth_users:\n  : " + hash + "\n", "basic_auth_users: a null as a key"},
      {"foo: 1\n", "foo: unknown key"},
      {"tls_server_config:\n  cert: A\n  key: B\n  bogus: 1\n", "tls_server_config.bogus: unknown key"},
      {"tls_server_config:\n  cert_file: a\n  cert: A\n  key: B\n",
       "tls_server_config.cert_file: set together with cert, which it excludes"},
      {"tls_server_config:\n  cert: A\n  key_file: k\n  key: B\n",
       "tls_server_config.key_file: set together with key, which it excludes"},
      {"tls_server_config:\n  cert: A\n  key: B\n  client_ca_file: c\n  client_ca: C\n",
       "tls_server_config.client_ca_file: set together with client_ca, which it excludes"},
      {"tls_server_config:\n  cert_file: a\n", "tls_server_config: a certificate without its key"},
      {"tls_server_config:\n  key_file: a\n", "tls_server_config: a key without its certificate"},
      {"tls_server_config:\n  min_version: TLS13\n",
       "tls_server_config: neither cert_file nor cert is set"},
      {"tls_server_config:\n  cert: A\n  key: B\n  client_auth_type: Foo\n",
       "tls_server_config.client_auth_type: unknown name \"Foo\""},
      {"tls_server_config:\n  cert: A\n  key: B\n  client_ca: C\n"
       "  client_auth_type: VerifyClientCertIfGiven\n  client_allowed_sans: [a]\n",
       "tls_server_config.client_allowed_sans: only with client_auth_type RequireAnyClientCert"},
      {"tls_server_config:\n  cert: A\n  key: B\n  client_allowed_sans: [a]\n",
       "tls_server_config.client_allowed_sans: only with"},
      {"tls_server_config:\n  cert: A\n  key: B\n  min_version: TLS14\n",
       "tls_server_config.min_version: unknown name \"TLS14\""},
      {"tls_server_config:\n  cert: A\n  key: B\n  max_version: 1.2\n",
       "tls_server_config.max_version: unknown name \"1.2\""},
      {"tls_server_config:\n  cert: A\n  key: B\n  min_version: TLS13\n  max_version: TLS12\n",
       "tls_server_config.min_version: above max_version"},
      {"tls_server_config:\n  cert: A\n  key: B\n  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, ECDHE-RSA-AES128-GCM-SHA256]\n",
       "tls_server_config.cipher_suites[1]: unknown cipher suite \"ECDHE-RSA-AES128-GCM-SHA256\""},
      {"tls_server_config:\n  cert: A\n  key: B\n  cipher_suites: TLS_RSA_WITH_AES_128_CBC_SHA\n",
       "tls_server_config.cipher_suites: a scalar where a sequence belongs"},
      {"tls_server_config:\n  cert: A\n  key: B\n  curve_preferences: [P-256]\n",
       "tls_server_config.curve_preferences[0]: unknown curve \"P-256\""},
      {"tls_server_config:\n  cert: A\n  key: B\n  prefer_server_cipher_suites: \"true\"\n",
       "tls_server_config.prefer_server_cipher_suites: quoted \"true\" is not a boolean"},
      {"tls_server_config:\n  cert: A\n  key: B\n  cert: C\n", "tls_server_config.cert: a key given twice"},
      {"http_server_config:\n  http2: maybe\n", "http_server_config.http2: \"maybe\" is not a boolean"},
      {"http_server_config:\n  keep_alive: true\n", "http_server_config.keep_alive: unknown key"},
      {"http_server_config:\n  headers:\n    Server: x\n",
       "http_server_config.headers.Server: not one of the headers that may be set"},
      {"http_server_config:\n  headers:\n    x-frame-options: deny\n",
       "http_server_config.headers.x-frame-options: not one of the headers"},
      {"http_server_config:\n  headers:\n    X-Frame-Options: allow-from x\n",
       "http_server_config.headers.X-Frame-Options: \"allow-from x\" is neither deny nor sameorigin"},
      {"http_server_config:\n  headers:\n    X-Content-Type-Options: sniff\n",
       "http_server_config.headers.X-Content-Type-Options: \"sniff\" is not nosniff"},
      {"http_server_config:\n  headers:\n    X-XSS-Protection: \"1\\r\\nSet-Cookie: a=b\"\n",
       "http_server_config.headers.X-XSS-Protection: a control character in the value"},
      {"basic_auth_users:\n  alice: secret\n",
       "basic_auth_users.alice: the hash of user \"alice\" is not a bcrypt hash"},
      {"basic_auth_users:\n  alice: " + hash.substr(0, 59) + "\n",
       "basic_auth_users.alice: the hash of user \"alice\" is not a bcrypt hash"},
      {"basic_auth_users:\n  alice: \"$1$abc$" + hash.substr(7) + "\"\n",
       "basic_auth_users.alice: the hash of user"},
      {"basic_auth_users:\n  alice: \"$2y$03$" + hash.substr(7) + "\"\n",
       "basic_auth_users.alice: the hash of user"},
      {"basic_auth_users:\n  alice: \"$2x$10$" + hash.substr(7) + "\"\n",
       "basic_auth_users.alice: the hash of user"},
      {"basic_auth_users:\n  \"a:b\": " + hash + "\n", "basic_auth_users.a:b: a user name with a colon"},
      {"basic_auth_users:\n  alice: [a]\n", "basic_auth_users.alice: a sequence where text belongs"},
      {"basic_auth_users: [alice]\n", "basic_auth_users: a sequence where a mapping belongs"},
      {"rate_limit:\n  interval: 10\n  burst: 1\n", "rate_limit.interval: missing unit in duration \"10\""},
      {"rate_limit:\n  interval: -1s\n  burst: 1\n", "rate_limit.interval: a negative duration"},
      {"rate_limit:\n  interval: 1us\n  burst: 1\n", "rate_limit.interval: below the minimum of 1ms"},
      {"rate_limit:\n  interval: 1s\n  burst: -1\n", "rate_limit.burst: \"-1\" is not an integer of 0 or more"},
      {"rate_limit:\n  interval: 1s\n  burst: \"3\"\n", "rate_limit.burst: quoted \"3\" is not an integer"},
      {"rate_limit:\n  interval: 1s\n  burst: 1.5\n", "rate_limit.burst: \"1.5\" is not an integer"},
      {"rate_limit:\n  interval: 1s\n", "rate_limit.burst: 0 with an interval set would refuse every request"},
      {"rate_limit:\n  interval: 1s\n  burst: 1\n  every: 2\n", "rate_limit.every: unknown key"},
      {"tls_server_config: {\n", "yaml-cpp: error at line"},
  };
  for (const auto& c : cases) {
    const std::string path = Write(c.text);
    Result<WebConfig> config = ReadWebConfig(path);
    if (config.ok()) {
      // Not a fatal assertion: the accepted text is reported, the remaining cases still run, and
      // error() is not called on a good result.
      ADD_FAILURE() << "accepted:\n" << c.text;
      continue;
    }
    // Only the start of the message is compared, path included, so an entry may stop early, as
    // "only with" does, or leave out the position that yaml-cpp adds.
    const std::string want = "web config file \"" + path + "\": " + c.error;
    EXPECT_EQ(config.error().message().substr(0, want.size()), want) << c.text;
    // The hash is a secret's fingerprint: never in a message.
    EXPECT_EQ(config.error().message().find(hash.substr(7)), std::string::npos);
  }
}

TEST_F(WebConfigTest, ReadsThroughTheCheckedReader) {
  // A link is followed (a ConfigMap mounts files as links); a FIFO, a directory and a file
  // past the cap are refused without blocking.
  const std::string target = Write("basic_auth_users: {}\n", "data.yml");
  std::filesystem::create_symlink(target, dir_ + "/link.yml");
  EXPECT_TRUE(ReadWebConfig(dir_ + "/link.yml").ok());

  ASSERT_EQ(::mkfifo((dir_ + "/fifo.yml").c_str(), 0600), 0);
  // Nothing opens the other end, so a reader that opened the FIFO in blocking mode would hang the
  // test here instead of failing it.
  Result<WebConfig> fifo = ReadWebConfig(dir_ + "/fifo.yml");
  ASSERT_FALSE(fifo.ok());
  EXPECT_NE(fifo.error().message().find("not a regular file"), std::string::npos)
      << fifo.error().message();

  Result<WebConfig> missing = ReadWebConfig(dir_ + "/none.yml");
  ASSERT_FALSE(missing.ok());
  // rfind from position 0 can match only at the start, so this is a prefix test; the system's
  // reason after "open " is not pinned.
  EXPECT_EQ(missing.error().message().rfind("web config file \"" + dir_ + "/none.yml\": open ", 0),
            0u)
      << missing.error().message();

  // 1048577 bytes, one more than 1 MiB. A run of '#' is a valid YAML comment, so the size alone
  // can cause the refusal.
  Result<WebConfig> big = ReadWebConfig(Write(std::string((1 << 20) + 1, '#')));
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().message().find("larger than 1 MiB"), std::string::npos)
      << big.error().message();
}

TEST(WebConfigNames, CipherSuitesMapToOpenSslsOwnNames) {
  // OpenSSL's own table agrees for every suite it still knows.
  for (const char* iana :
       {"TLS_RSA_WITH_AES_128_CBC_SHA", "TLS_RSA_WITH_AES_256_GCM_SHA384",
        "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
        "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"}) {
    const auto name = OpenSslCipherName(iana);
    ASSERT_TRUE(name.has_value()) << iana;
    // OPENSSL_cipher_name translates in the same direction, for example
    // TLS_RSA_WITH_AES_128_CBC_SHA to AES128-SHA. For a name it lacks it returns "(NONE)", so a
    // suite that OpenSSL drops must leave this list or the comparison fails.
    EXPECT_EQ(*name, OPENSSL_cipher_name(iana)) << iana;
  }
  // A known TLS 1.3 suite gives a set optional holding an empty string, an unknown name gives no
  // value. Callers must tell these apart: has_value() alone does not mean there is a name to pass
  // to OpenSSL.
  EXPECT_EQ(OpenSslCipherName("TLS_AES_256_GCM_SHA384"), std::string());
  EXPECT_FALSE(OpenSslCipherName("TLS_FOO").has_value());
}

TEST(WebConfigNames, WellFormedBcryptHashes) {
  EXPECT_TRUE(WellFormedBcryptHash(kHash));
  EXPECT_TRUE(WellFormedBcryptHash("$2a$10$N9qo8uLOickgx2ZMRZoMyeIjZAgcfl7p92ldGxad68LJZdL17lhWy"));
  // 31 is the highest cost allowed; the 32 below is just past it.
  EXPECT_TRUE(WellFormedBcryptHash("$2b$31$N9qo8uLOickgx2ZMRZoMyeIjZAgcfl7p92ldGxad68LJZdL17lhWy"));
  EXPECT_FALSE(WellFormedBcryptHash(""));
  EXPECT_FALSE(WellFormedBcryptHash("$2b$32$N9qo8uLOickgx2ZMRZoMyeIjZAgcfl7p92ldGxad68LJZdL17lhWy"));
  EXPECT_FALSE(WellFormedBcryptHash("$2b$1a$N9qo8uLOickgx2ZMRZoMyeIjZAgcfl7p92ldGxad68LJZdL17lhWy"));
  // '+' belongs to the usual base-64 alphabet but not to bcrypt's, which has '.' and '/' beside
  // letters and digits. The length is still 60, so only the character can fail.
  EXPECT_FALSE(WellFormedBcryptHash("$2b$10$N9qo8uLOickgx2ZMRZoMyeIjZAgcfl7p92ldGxad68LJZdL17lh+y"));
  // One character too many: 54 after the cost, where exactly 53 are required.
  EXPECT_FALSE(WellFormedBcryptHash("$2b$10$N9qo8uLOickgx2ZMRZoMyeIjZAgcfl7p92ldGxad68LJZdL17lhWyy"));
}

}  // namespace
}  // namespace zorvane::http
