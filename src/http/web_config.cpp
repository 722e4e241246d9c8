/*
 * Turns a YAML web configuration file into a WebConfig, or into an error that names the file and
 * the first thing wrong with it. ReadWebConfig loads and parses the text, then has a Reader walk
 * the top-level mapping and hand each section to its own method, which fills part of the config.
 * The methods share one problem slot instead of returning errors: once it is set, loops stop and
 * later steps return early, so a caller has to look at it before using what was read. Checks that
 * span several keys run after a section's entries have been walked, since keys may come in any
 * order.
 */
#include "http/web_config.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <utility>

#include "base/ascii.h"
#include "base/duration.h"
#include "base/rate_limiter.h"
#include "base/yaml.h"
#include "platform/files.h"

namespace zorvane::http {
namespace {

// The TLS 1.2 and older suites of Go's TLS stack, by IANA name and OpenSSL name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kCipherSuites{{
    {"TLS_RSA_WITH_RC4_128_SHA", "RC4-SHA"},
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", "DES-CBC3-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", "AES128-SHA256"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", "ECDHE-ECDSA-RC4-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", "ECDHE-RSA-RC4-SHA"},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", "ECDHE-RSA-DES-CBC3-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "ECDHE-ECDSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "ECDHE-RSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
}};

// TLS 1.3's suites: Go's list holds them too, so a file may name them, but neither Go nor
// OpenSSL's cipher list lets them be chosen.
constexpr std::array<std::string_view, 3> kTls13Suites{
    "TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"};

// Names are compared exactly, so "x25519" or "P256" is refused as an unknown curve.
constexpr std::array<std::string_view, 4> kCurves{"CurveP256", "CurveP384", "CurveP521",
                                                   "X25519"};

// Used in both directions: Reader::Name turns the text of client_auth_type into a value, and
// ClientAuthName turns a value back into its text. Names must therefore stay unique, and so must
// values.
constexpr std::array<std::pair<std::string_view, ClientAuth>, 5> kClientAuths{{
    {"NoClientCert", ClientAuth::kNoClientCert},
    {"RequestClientCert", ClientAuth::kRequestClientCert},
    {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
    {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
}};

constexpr std::array<std::pair<std::string_view, TlsVersion>, 4> kVersions{{
    {"TLS10", TlsVersion::kTls10},
    {"TLS11", TlsVersion::kTls11},
    {"TLS12", TlsVersion::kTls12},
    {"TLS13", TlsVersion::kTls13},
}};

// The only headers a file may set. The lookup is case-sensitive although HTTP header names are
// not, so "x-frame-options" is refused and one header cannot enter the map under two spellings.
constexpr std::array<std::string_view, 5> kHeaders{
    "Content-Security-Policy", "X-Frame-Options", "X-Content-Type-Options", "X-XSS-Protection",
    "Strict-Transport-Security"};

// Reads one file; the first problem found ends the reading. Problems name the key by its path
// from the top ("tls_server_config.min_version").
class Reader {
 public:
  explicit Reader(std::string dir) : dir_(std::move(dir)) {}

  const std::optional<std::string>& problem() const { return problem_; }

  // Keeps the first problem and drops later ones, so callers may report again without hiding the
  // original cause. An empty key stands for the top of the file and leaves out the "key: " prefix.
  void Problem(std::string_view key, std::string what) {
    if (problem_) return;
    problem_ = key.empty() ? std::move(what) : fmt::format("{}: {}", key, what);
  }

  // Calls `field(key path, key, value)` for every entry of the mapping at `path`; keys that
  // are not text, and keys given twice, are problems.
  template <typename F>
  void Entries(const YAML::Node& map, std::string_view path, F&& field) {
    // A section written with nothing after its colon counts as an empty mapping: no callback runs
    // and the defaults stay.
    if (map.IsNull()) return;
    if (!map.IsMap()) {
      return Problem(path, fmt::format("{} where a mapping belongs", yaml::Kind(map)));
    }
    std::set<std::string> seen;
    for (const auto& entry : map) {
      // The callback returns nothing, so this is how a problem it reported ends the loop before
      // the next entry.
      if (problem_) return;
      // For example, key "burst" under path "rate_limit" becomes "rate_limit.burst", while at the
      // top, where path is empty, the key stands alone.
      const std::string key_path =
          path.empty() ? entry.first.Scalar() : fmt::format("{}.{}", path, entry.first.Scalar());
      if (!entry.first.IsScalar()) {
        // yaml::Kind calls a null (`~`, or nothing before the colon) a scalar.
        return Problem(path, fmt::format("{} as a key", entry.first.IsNull()
                                                             ? std::string("a null")
                                                             : yaml::Kind(entry.first)));
      }
      // Duplicates are judged by the key's text alone, so 1 and "1" count as the same key. The
      // check comes before the callback, so a second value cannot overwrite the first.
      if (!seen.insert(entry.first.Scalar()).second) {
        return Problem(key_path, "a key given twice");
      }
      field(key_path, entry.first.Scalar(), entry.second);
    }
  }

  // Text; null (an empty value) reads as empty text.
  std::string Text(const YAML::Node& node, std::string_view path) {
    // The order matters: looking up a missing key in a const yaml-cpp node gives an invalid node,
    // and IsNull throws on one. Pem relies on a missing key reading as empty text here.
    if (!node.IsDefined() || node.IsNull()) return {};
    if (!node.IsScalar()) {
      Problem(path, fmt::format("{} where text belongs", yaml::Kind(node)));
      return {};
    }
    return node.Scalar();
  }

  // A null gives an empty list. The result is only usable if no problem was set, since a bad item
  // is still pushed as empty text.
  std::vector<std::string> TextList(const YAML::Node& node, std::string_view path) {
    std::vector<std::string> out;
    if (node.IsNull()) return out;
    if (!node.IsSequence()) {
      Problem(path, fmt::format("{} where a sequence belongs", yaml::Kind(node)));
      return out;
    }
    for (std::size_t i = 0; i < node.size(); ++i) {
      const std::string item_path = fmt::format("{}[{}]", path, i);
      out.push_back(Text(node[i], item_path));
      // An item that is not text has already set a problem and come back empty; testing problem_
      // first avoids calling that an empty name. A null item such as "- ~" does end up here.
      if (!problem_ && out.back().empty()) Problem(item_path, "an empty name");
    }
    return out;
  }

  // A null leaves `out` as it was, so the caller's default holds; so does a value that is refused.
  void Boolean(const YAML::Node& node, std::string_view path, bool& out) {
    if (node.IsNull()) return;
    if (const std::optional<bool> value = yaml::Boolean(node)) {
      out = *value;
      return;
    }
    Problem(path, fmt::format("{} is not a boolean", Show(node)));
  }

  // Looks the text up in a table of name and value pairs, matching case exactly. Null keeps the
  // default in `out`, but an explicit empty string is an unknown name.
  template <typename T, std::size_t N>
  void Name(const YAML::Node& node, std::string_view path,
            const std::array<std::pair<std::string_view, T>, N>& names, T& out) {
    if (node.IsNull()) return;
    const std::string text = Text(node, path);
    if (problem_) return;
    for (const auto& [name, value] : names) {
      if (name == text) {
        out = value;
        return;
      }
    }
    Problem(path, fmt::format("unknown name {:?}", text));
  }

  // A PEM source from its file key or its inline key, never both.
  void Pem(const YAML::Node& section, std::string_view path, std::string_view file_key,
           std::string_view inline_key, PemSource& out) {
    // `section` is const, so these lookups do not add missing keys to the document. The caller
    // must have made sure that it is a mapping.
    const YAML::Node file = section[std::string(file_key)];
    const YAML::Node text = section[std::string(inline_key)];
    out.file = Text(file, fmt::format("{}.{}", path, file_key));
    out.inline_pem = Text(text, fmt::format("{}.{}", path, inline_key));
    if (problem_) return;
    // Emptiness decides what counts as set, so a blank cert_file beside a filled cert is accepted.
    if (!out.file.empty() && !out.inline_pem.empty()) {
      return Problem(fmt::format("{}.{}", path, file_key),
                     fmt::format("set together with {}, which it excludes", inline_key));
    }
    // Relative to the web configuration file, so that a file and its certificates move
    // together.
    if (!out.file.empty() && out.file.front() != '/') out.file = dir_ + out.file;
  }

  void Tls(const YAML::Node& node, std::optional<TlsServerConfig>& out);
  void HttpServer(const YAML::Node& node, WebConfig& out);
  void Users(const YAML::Node& node, WebConfig& out);
  void RateLimit(const YAML::Node& node, WebConfig& out);

 private:
  // Renders a refused value for a message. The "quoted" label tells a string apart from a plain
  // scalar with the same characters: a burst written as a string "5" is reported as quoted "5",
  // which explains why a seeming number was refused.
  static std::string Show(const YAML::Node& node) {
    if (!node.IsScalar()) return yaml::Kind(node);
    return yaml::IsText(node) ? fmt::format("quoted {:?}", node.Scalar())
                              : fmt::format("{:?}", node.Scalar());
  }

  std::string dir_;  // the file's directory, with a trailing slash
  // Empty while all is well. Once set it is never cleared, so a Reader serves for a single file.
  std::optional<std::string> problem_;
};

// Builds the settings in a local and moves them to `out` only after the last check, so `out` stays
// untouched when there is a problem or no TLS was configured. The PEM keys are handled after the
// walk because each pair must be judged together.
void Reader::Tls(const YAML::Node& node, std::optional<TlsServerConfig>& out) {
  constexpr std::string_view kPath = "tls_server_config";
  TlsServerConfig tls;
  bool any = false;
  static const std::set<std::string, std::less<>> kPemKeys{"cert_file", "cert", "key_file",
                                                          "key", "client_ca_file", "client_ca"};
  Entries(node, kPath, [&](const std::string& path, const std::string& key, const YAML::Node& v) {
    // Set even for a key whose value is blank, so "cert_file:" with nothing after it still counts
    // as an attempt to configure TLS.
    any = true;
    if (kPemKeys.contains(key)) return;  // read below, in pairs
    if (key == "client_auth_type") return Name(v, path, kClientAuths, tls.client_auth);
    if (key == "client_allowed_sans") {
      tls.client_allowed_sans = TextList(v, path);
      return;
    }
    if (key == "min_version") return Name(v, path, kVersions, tls.min_version);
    if (key == "max_version") return Name(v, path, kVersions, tls.max_version);
    if (key == "cipher_suites") {
      tls.cipher_suites = TextList(v, path);
      for (std::size_t i = 0; i < tls.cipher_suites.size() && !problem_; ++i) {
        // Only whether the name is known matters here. A TLS 1.3 suite yields an engaged but empty
        // result and passes; the list keeps the IANA names as written.
        const auto name = OpenSslCipherName(tls.cipher_suites[i]);
        if (!name) {
          return Problem(fmt::format("{}[{}]", path, i),
                         fmt::format("unknown cipher suite {:?}", tls.cipher_suites[i]));
        }
      }
      return;
    }
    if (key == "prefer_server_cipher_suites") {
      return Boolean(v, path, tls.prefer_server_cipher_suites);
    }
    if (key == "curve_preferences") {
      tls.curve_preferences = TextList(v, path);
      for (std::size_t i = 0; i < tls.curve_preferences.size() && !problem_; ++i) {
        if (std::find(kCurves.begin(), kCurves.end(), tls.curve_preferences[i]) ==
            kCurves.end()) {
          return Problem(fmt::format("{}[{}]", path, i),
                         fmt::format("unknown curve {:?}", tls.curve_preferences[i]));
        }
      }
      return;
    }
    Problem(path, "unknown key");
  });
  // A null section reaches this point without a problem, and Pem needs a mapping to look keys up
  // in.
  if (problem_ || !node.IsMap()) return;
  Pem(node, kPath, "cert_file", "cert", tls.cert);
  Pem(node, kPath, "key_file", "key", tls.key);
  Pem(node, kPath, "client_ca_file", "client_ca", tls.client_ca);
  if (problem_) return;
  // With neither half given, an empty mapping "{}" leaves TLS off, while a section holding only
  // min_version, or only client_ca_file, is a problem.
  if (!tls.cert.present() && !tls.key.present()) {
    // Serving plain HTTP to an operator who wrote TLS settings would hide the mistake.
    if (any) Problem(kPath, "neither cert_file nor cert is set");
    return;
  }
  if (!tls.cert.present()) return Problem(kPath, "a key without its certificate (cert_file or cert)");
  if (!tls.key.present()) return Problem(kPath, "a certificate without its key (key_file or key)");
  // Compares enumerators, so TlsVersion must keep its values in ascending protocol order. Equal
  // bounds are fine and pin a single version.
  if (tls.min_version > tls.max_version) {
    return Problem(fmt::format("{}.min_version", kPath), "above max_version");
  }
  // The allowed names can only be enforced if a client must present a certificate.
  // VerifyClientCertIfGiven does not qualify, as a client could then connect without one.
  const bool required = tls.client_auth == ClientAuth::kRequireAnyClientCert ||
                        tls.client_auth == ClientAuth::kRequireAndVerifyClientCert;
  if (!tls.client_allowed_sans.empty() && !required) {
    return Problem(fmt::format("{}.client_allowed_sans", kPath),
                   "only with client_auth_type RequireAnyClientCert or "
                   "RequireAndVerifyClientCert");
  }
  out = std::move(tls);
}

void Reader::HttpServer(const YAML::Node& node, WebConfig& out) {
  Entries(node, "http_server_config",
          [&](const std::string& path, const std::string& key, const YAML::Node& v) {
            if (key == "http2") {
              // The value is still checked, so text that is not a boolean is a problem even though
              // the result is dropped.
              bool ignored = true;  // HTTP/1.1 only: accepted for existing files, not used
              return Boolean(v, path, ignored);
            }
            if (key != "headers") return Problem(path, "unknown key");
            Entries(v, path, [&](const std::string& hpath, const std::string& name,
                                 const YAML::Node& hv) {
              if (std::find(kHeaders.begin(), kHeaders.end(), name) == kHeaders.end()) {
                return Problem(hpath, "not one of the headers that may be set");
              }
              const std::string value = Text(hv, hpath);
              if (problem_ || value.empty()) return;  // blank: unset
              // A line break in a value could end the header early and start another one. Tab is
              // allowed, and the cast keeps bytes of 0x80 and up, as in UTF-8, from comparing as
              // negative where char is signed.
              if (std::any_of(value.begin(), value.end(), [](char c) {
                    const auto u = static_cast<unsigned char>(c);
                    return (u < 0x20 && c != '\t') || u == 0x7f;
                  })) {
                return Problem(hpath, "a control character in the value");
              }
              if (name == "X-Frame-Options" && !EqualsIgnoringCase(value, "deny") &&
                  !EqualsIgnoringCase(value, "sameorigin")) {
                return Problem(hpath, fmt::format("{:?} is neither deny nor sameorigin", value));
              }
              if (name == "X-Content-Type-Options" && !EqualsIgnoringCase(value, "nosniff")) {
                return Problem(hpath, fmt::format("{:?} is not nosniff", value));
              }
              out.headers[name] = value;
            });
          });
}

void Reader::Users(const YAML::Node& node, WebConfig& out) {
  Entries(node, "basic_auth_users",
          [&](const std::string& path, const std::string& user, const YAML::Node& v) {
            // Credentials split at their first colon: such a name could never sign in.
            if (user.find(':') != std::string::npos) {
              return Problem(path, "a user name with a colon");
            }
            const std::string hash = Text(v, path);
            // Text has already reported a value of the wrong kind. A blank value is no problem to
            // Text, but fails the hash check below because it is not 60 characters long.
            if (problem_) return;
            // The hash itself is never shown: it is what a guesser would work from.
            if (!WellFormedBcryptHash(hash)) {
              return Problem(path, fmt::format("the hash of user {:?} is not a bcrypt hash "
                                               "($2a$, $2b$ or $2y$, cost 04 to 31)",
                                               user));
            }
            out.basic_auth_users[user] = hash;
          });
}

void Reader::RateLimit(const YAML::Node& node, WebConfig& out) {
  Entries(node, "rate_limit",
          [&](const std::string& path, const std::string& key, const YAML::Node& v) {
            if (key == "interval") {
              const std::string text = Text(v, path);
              // A blank interval leaves the value already in `out`.
              if (problem_ || text.empty()) return;
              auto d = ParseDuration(text);
              if (!d.ok()) return Problem(path, d.error().message());
              if (d->count() < 0) return Problem(path, "a negative duration");
              out.rate_limit.interval = *d;
              return;
            }
            if (key == "burst") {
              if (v.IsNull()) return;
              // Starting at -1 lets one test catch what from_chars cannot store: on overflow it
              // consumes all the digits but leaves value alone, so 99999999999999999999 is refused
              // as negative. "5x" fails because parsing stops before the end.
              std::int64_t value = -1;
              const std::string& text = v.Scalar();
              if (!v.IsScalar() || yaml::IsText(v) ||
                  std::from_chars(text.data(), text.data() + text.size(), value).ptr !=
                      text.data() + text.size() ||
                  text.empty() || value < 0) {
                return Problem(path, fmt::format("{} is not an integer of 0 or more", Show(v)));
              }
              out.rate_limit.burst = value;
              return;
            }
            Problem(path, "unknown key");
          });
  // An interval of 0 skips the remaining checks, so a burst of 0 is accepted then. These checks
  // wait until the whole section is read because burst may be written before interval.
  if (problem_ || out.rate_limit.interval.count() == 0) return;
  if (out.rate_limit.interval < kMinRateLimitInterval) {
    return Problem("rate_limit.interval",
                   fmt::format("below the minimum of {}", FormatDuration(kMinRateLimitInterval)));
  }
  if (out.rate_limit.burst == 0) {
    return Problem("rate_limit.burst", "0 with an interval set would refuse every request");
  }
}

}  // namespace

// Three outcomes: a suite from the table gives its OpenSSL name, a TLS 1.3 suite gives an empty
// string because it is known but cannot be chosen, and an unknown name gives nullopt. Callers
// building a cipher list have to skip the empty ones.
std::optional<std::string> OpenSslCipherName(std::string_view iana_name) {
  for (const auto& [iana, openssl] : kCipherSuites) {
    if (iana == iana_name) return std::string(openssl);
  }
  if (std::find(kTls13Suites.begin(), kTls13Suites.end(), iana_name) != kTls13Suites.end()) {
    return std::string();
  }
  return std::nullopt;
}

// The view points into a static table and stays valid for the whole run. A value outside the table
// gives "?".
std::string_view ClientAuthName(ClientAuth auth) {
  for (const auto& [name, value] : kClientAuths) {
    if (value == auth) return name;
  }
  return "?";
}

// Checks the form only, not whether a password matches. The layout is a 7-character prefix such as
// "$2b$12$", then 53 characters of salt and digest, 60 in all. The length is tested first so that
// the fixed indexes below stay in range.
bool WellFormedBcryptHash(std::string_view hash) {
  constexpr std::string_view kAlphabet =
      "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' ||
      hash[6] != '$') {
    return false;
  }
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(hash[4]) || !digit(hash[5])) return false;
  // In "$2b$12$" the digits at 4 and 5 give 1 * 10 + 2 = 12, within the 4 to 31 that bcrypt
  // allows.
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return false;
  return hash.find_first_not_of(kAlphabet, 7) == std::string_view::npos;
}

// Failures of reading, parsing and checking all come back as one error prefixed with the path. A
// partly filled config is never returned, because the reader's problem is tested before the config
// is handed out.
Result<WebConfig> ReadWebConfig(const std::string& path) {
  auto fail = [&](std::string_view what) {
    return Errorf("web config file {:?}: {}", path, what);
  };
  auto text = ReadCheckedFile(path, SettingsFileRules());
  if (!text.ok()) return fail(text.error().message());
  auto doc = yaml::Parse(*text);
  if (!doc.ok()) return fail(doc.error().message());

  // Keeps the slash: "/etc/web.yml" gives "/etc/", and a bare "web.yml" gives "./", so Pem can
  // simply put the directory in front of a relative name.
  const auto slash = path.rfind('/');
  Reader reader(slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1));
  WebConfig config;
  config.path = path;
  try {
    reader.Entries(*doc, "", [&](const std::string& key_path, const std::string& key,
                                 const YAML::Node& v) {
      if (key == "tls_server_config") return reader.Tls(v, config.tls);
      if (key == "http_server_config") return reader.HttpServer(v, config);
      if (key == "basic_auth_users") return reader.Users(v, config);
      if (key == "rate_limit") return reader.RateLimit(v, config);
      reader.Problem(key_path, "unknown key");
    });
  } catch (const std::exception& e) {
    // yaml-cpp throws on nodes it cannot give: kept a value, like every other error.
    return fail(e.what());
  }
  if (reader.problem()) return fail(*reader.problem());
  return config;
}

}  // namespace zorvane::http
