// HTTP basic authentication against bcrypt hashes (the web configuration's basic_auth_users).
//
// bcrypt is slow on purpose (tens of milliseconds at cost 10), so:
// - a successful check is remembered for ten minutes after its last use, so that a scraper
//   pays it once, not on every scrape, even at intervals of a few minutes (at Prometheus'
//   default of one minute, a scrape a little late would fall past a one-minute memory). The
//   file is read only at start-up, so a longer memory keeps no changed password alive. The
//   cache holds an HMAC of the user and password under a key drawn at start-up, never the
//   password, and at most 1024 entries;
// - checks run off the I/O threads, at most two at once and sixteen waiting, shared fairly
//   among clients (by address; an IPv6 client by its /64, which one host usually holds
//   whole): a free check goes to the client with the fewest running, among equals to the one
//   whose last check began longest ago (one without any first), then to the one waiting
//   longest. So a client that waits is checked before a second check of a client that has
//   one running, and clients take turns. When every place is taken, a newcomer whose client
//   holds at least two checks fewer than the busiest client takes the place of that client's
//   newest waiting check, which is answered 503; otherwise the newcomer is. A client guessing
//   passwords from one address thus neither makes the other requests (a cached scrape,
//   /healthz) wait nor keeps another client's first login from its turn;
// - an unknown user costs a bcrypt as well, of the highest cost in use, so that the time of
//   an answer does not tell which users exist (users whose hashes have lower costs can be told
//   apart from the unknown ones by time: give every user the same cost).
// A password longer than 72 bytes (bcrypt ignores the rest) or holding a NUL byte (crypt(3)
// would stop there) is refused without a check: no byte of a password is ever ignored.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct evp_mac_st;
struct evp_mac_ctx_st;

namespace zorvane::http {

// The longest Authorization header value read.
inline constexpr std::size_t kMaxAuthorizationBytes = 4096;
// bcrypt reads this many bytes of a password and ignores the rest.
inline constexpr std::size_t kMaxBcryptPasswordBytes = 72;

struct Credentials {
  std::string user;
  std::string password;
};

// The credentials of an `Authorization: Basic` header value: the scheme (any case), one or
// more spaces and base64 (standard alphabet, padding only at the end, length a multiple of
// four, unused bits zero), decoded as user:password split at the first colon. None for
// anything else, or a value over kMaxAuthorizationBytes.
std::optional<Credentials> ParseBasicAuthorization(std::string_view value);

// Whether `password` gives `hash` under bcrypt (libxcrypt), compared in constant time. False
// for a password bcrypt would not read whole (see above).
bool BcryptMatches(std::string_view password, const std::string& hash);

struct BasicAuthLimits {
  std::size_t running = 2;   // bcrypt checks at once
  std::size_t waiting = 16;  // checks waiting for one of those
  std::size_t cache_entries = 1024;
  std::chrono::steady_clock::duration cache_time = std::chrono::minutes(10);
  // The clock of the cache (tests replace it).
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  // The comparison of a password with a hash (tests replace it to see which checks run when).
  std::function<bool(std::string_view password, const std::string& hash)> matches =
      BcryptMatches;
};

class BasicAuth {
 public:
  using Limits = BasicAuthLimits;

  // `users`: user -> bcrypt hash, each well formed (ReadWebConfig checks them).
  explicit BasicAuth(std::map<std::string, std::string> users, Limits limits = {});
  ~BasicAuth();
  BasicAuth(const BasicAuth&) = delete;
  BasicAuth& operator=(const BasicAuth&) = delete;

  enum class Verdict {
    kAllowed,  // known: cached
    kDenied,   // no credentials, malformed ones, or a password refused without a check
    kBusy,     // a check is needed, but its place went to another client
    kCheck,    // a check is needed: run `check` (it blocks) where blocking is fine
  };
  struct Admission {
    Verdict verdict = Verdict::kDenied;
    // For kCheck: kAllowed when the credentials are right, kDenied when they are not, kBusy
    // when its place was given to another client before its turn came. Holds its place until
    // it has run or is dropped.
    std::function<Verdict()> check;
  };

  // Never blocks: the value of the request's Authorization header, none when it has none, and
  // the address the request came from.
  Admission Admit(std::optional<std::string_view> authorization,
                  const boost::asio::ip::address& client);

  // The number of remembered successes (tests).
  std::size_t cached() const;

 private:
  struct Slots;
  // The HMAC of the credentials; none when OpenSSL could not make one.
  std::optional<std::string> CacheKey(const Credentials& c) const;
  bool Cached(const std::optional<std::string>& key);
  void Remember(const std::optional<std::string>& key);
  bool CheckNow(const Credentials& c);

  const std::map<std::string, std::string> users_;
  const Limits limits_;
  std::string dummy_hash_;  // of the highest cost among users_: for unknown users
  // HMAC-SHA256 under a key drawn at start-up, copied for each use; null: no caching.
  evp_mac_st* mac_ = nullptr;
  evp_mac_ctx_st* hmac_ = nullptr;

  mutable std::mutex cache_mu_;
  // HMAC -> last use.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> cache_;

  std::shared_ptr<Slots> slots_;
};

}  // namespace zorvane::http
