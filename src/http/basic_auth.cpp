#include "http/basic_auth.h"

#include <crypt.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <tuple>
#include <utility>

#include "base/ascii.h"

namespace zorvane::http {
namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view data = text.substr(0, text.size() - padding);
  std::string out;
  out.reserve(data.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : data) {
    const int v = Base64Value(c);
    if (v < 0) return std::nullopt;  // '=' inside, or any other character
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  // What is left must be the zero bits that fill the last character, no more.
  if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;
  if (data.size() % 4 == 1) return std::nullopt;
  return out;
}

int Cost(const std::string& hash) { return (hash[4] - '0') * 10 + (hash[5] - '0'); }

}  // namespace

std::optional<Credentials> ParseBasicAuthorization(std::string_view value) {
  if (value.size() > kMaxAuthorizationBytes) return std::nullopt;
  constexpr std::string_view kScheme = "basic";
  if (value.size() <= kScheme.size() || !EqualsIgnoringCase(value.substr(0, 5), kScheme) ||
      value[5] != ' ') {
    return std::nullopt;
  }
  value.remove_prefix(kScheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  auto decoded = DecodeBase64(value);
  if (!decoded) return std::nullopt;
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

bool BcryptMatches(std::string_view password, const std::string& hash) {
  if (password.size() > kMaxBcryptPasswordBytes ||
      password.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string phrase(password);
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(phrase.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  bool match = out != nullptr && out[0] != '*' && std::strlen(out) == hash.size() &&
               CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return match;
}

// Places for bcrypt checks, `running` at once and `waiting` more queued for them, shared out
// among clients as the header tells. Every member is guarded by mu.
struct BasicAuth::Slots {
  enum class State {
    kWaiting,  // queued
    kGranted,  // holds a running place, its thread not yet at it
    kRunning,
    kEvicted,  // its place went to another client before its turn
    kDone,     // left
  };
  struct Place {
    std::string client;
    std::uint64_t arrival = 0;
    State state = State::kWaiting;
  };
  struct Client {
    std::size_t running = 0;  // granted or running
    std::uint64_t last_grant = 0;  // 0: none since it came
    std::deque<std::shared_ptr<Place>> waiting;  // oldest first
    std::size_t held() const { return running + waiting.size(); }
  };

  explicit Slots(const Limits& l)
      : running_max(std::max<std::size_t>(l.running, 1)), waiting_max(l.waiting) {}

  // A place for a check of `client`, granted at once when a running place is free; none when
  // every place is taken and none can be taken from a busier client.
  std::shared_ptr<Place> Enter(const std::string& client);
  // Gives the place back, whatever its state; it is kDone from then on.
  void Leave(Place& place);

  // A place taken by Admit, given back when its check has run, or when the check is dropped
  // without running (the server could not start a thread for it).
  struct Ticket {
    Ticket(std::shared_ptr<Slots> s, std::shared_ptr<Place> p)
        : slots(std::move(s)), place(std::move(p)) {}
    ~Ticket() {
      std::lock_guard lock(slots->mu);
      slots->Leave(*place);
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    const std::shared_ptr<Slots> slots;
    const std::shared_ptr<Place> place;
  };

  const std::size_t running_max;
  const std::size_t waiting_max;
  std::mutex mu;
  std::condition_variable cv;  // a place changed state
  std::size_t running = 0;
  std::size_t waiting = 0;
  std::uint64_t arrivals = 0;
  std::uint64_t grants = 0;
  // The clients holding a place, no others: at most running_max + waiting_max.
  std::map<std::string, Client> clients;

 private:
  // Hands the free running places to the waiting checks in turn.
  void Grant();
  void Forget(const std::string& client);
};

std::shared_ptr<BasicAuth::Slots::Place> BasicAuth::Slots::Enter(const std::string& client) {
  Client& mine = clients[client];
  if (running + waiting >= running_max + waiting_max) {
    Client* busiest = nullptr;
    for (auto& [name, c] : clients) {
      if (!c.waiting.empty() && (busiest == nullptr || c.held() > busiest->held())) busiest = &c;
    }
    if (busiest == nullptr || busiest->held() < mine.held() + 2) {
      Forget(client);
      return nullptr;
    }
    busiest->waiting.back()->state = State::kEvicted;
    busiest->waiting.pop_back();
    --waiting;
    cv.notify_all();
  }
  auto place = std::make_shared<Place>(Place{client, ++arrivals, State::kWaiting});
  mine.waiting.push_back(place);
  ++waiting;
  Grant();
  return place;
}

void BasicAuth::Slots::Leave(Place& place) {
  const State was = std::exchange(place.state, State::kDone);
  if (was == State::kEvicted || was == State::kDone) return;
  Client& c = clients.at(place.client);
  if (was == State::kWaiting) {
    std::erase_if(c.waiting, [&](const auto& p) { return p.get() == &place; });
    --waiting;
  } else {
    --c.running;
    --running;
  }
  Forget(place.client);
  Grant();
}

void BasicAuth::Slots::Grant() {
  bool granted = false;
  while (running < running_max) {
    Client* next = nullptr;
    for (auto& [name, c] : clients) {
      if (c.waiting.empty()) continue;
      if (next == nullptr ||
          std::tuple(c.running, c.last_grant, c.waiting.front()->arrival) <
              std::tuple(next->running, next->last_grant, next->waiting.front()->arrival)) {
        next = &c;
      }
    }
    if (next == nullptr) break;
    next->waiting.front()->state = State::kGranted;
    next->waiting.pop_front();
    --waiting;
    ++next->running;
    ++running;
    next->last_grant = ++grants;
    granted = true;
  }
  if (granted) cv.notify_all();
}

void BasicAuth::Slots::Forget(const std::string& client) {
  auto it = clients.find(client);
  if (it != clients.end() && it->second.held() == 0) clients.erase(it);
}

namespace {

// The client a check is counted for: an IPv4 address (also one mapped into IPv6), or the /64
// of an IPv6 address; the two never look alike (4 bytes against 8).
std::string ClientKey(const boost::asio::ip::address& address) {
  if (address.is_v6() && !address.to_v6().is_v4_mapped()) {
    const auto bytes = address.to_v6().to_bytes();
    return std::string(reinterpret_cast<const char*>(bytes.data()), 8);
  }
  const auto v4 = address.is_v4()
                      ? address.to_v4()
                      : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped,
                                                         address.to_v6());
  const auto bytes = v4.to_bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

BasicAuth::BasicAuth(std::map<std::string, std::string> users, Limits limits)
    : users_(std::move(users)), limits_(limits), slots_(std::make_shared<Slots>(limits)) {
  for (const auto& [user, hash] : users_) {
    if (dummy_hash_.empty() || Cost(hash) > Cost(dummy_hash_)) dummy_hash_ = hash;
  }
  unsigned char key[32];
  if (RAND_bytes(key, sizeof key) != 1) {
    // Without OpenSSL's generator, the system's: the key only has to be unknown outside.
    std::random_device device;
    for (auto& b : key) b = static_cast<unsigned char>(device());
  }
  // Keyed here, once: each cache key is computed on a copy. The copy's work allocates nothing
  // per thread in OpenSSL (looking HMAC up by name would give every thread error state of its
  // own, which a thread still ending when the process exits would leave behind).
  mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac_ != nullptr) hmac_ = EVP_MAC_CTX_new(mac_);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  if (hmac_ != nullptr && EVP_MAC_init(hmac_, key, sizeof key, params) != 1) {
    EVP_MAC_CTX_free(hmac_);
    hmac_ = nullptr;
  }
  OPENSSL_cleanse(key, sizeof key);
}

BasicAuth::~BasicAuth() {
  EVP_MAC_CTX_free(hmac_);
  EVP_MAC_free(mac_);
}

std::optional<std::string> BasicAuth::CacheKey(const Credentials& c) const {
  if (hmac_ == nullptr) return std::nullopt;
  // The user holds no colon (split at the first one), so user:password is unambiguous.
  std::string message = c.user + ':' + c.password;
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t size = 0;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(hmac_);
  const bool done = ctx != nullptr &&
                    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(message.data()),
                                   message.size()) == 1 &&
                    EVP_MAC_final(ctx, mac, &size, sizeof mac) == 1;
  EVP_MAC_CTX_free(ctx);
  OPENSSL_cleanse(message.data(), message.size());
  if (!done) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(mac), size);
}

bool BasicAuth::Cached(const std::optional<std::string>& key) {
  if (!key) return false;
  const auto now = limits_.now();
  std::lock_guard lock(cache_mu_);
  auto it = cache_.find(*key);
  if (it == cache_.end()) return false;
  if (now - it->second >= limits_.cache_time) {
    cache_.erase(it);
    return false;
  }
  it->second = now;
  return true;
}

void BasicAuth::Remember(const std::optional<std::string>& key) {
  if (!key) return;  // no HMAC: every request is checked
  const auto now = limits_.now();
  std::lock_guard lock(cache_mu_);
  if (!cache_.contains(*key) && cache_.size() >= limits_.cache_entries) {
    std::erase_if(cache_, [&](const auto& e) { return now - e.second >= limits_.cache_time; });
    if (cache_.size() >= limits_.cache_entries) {
      cache_.erase(std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
        return a.second < b.second;
      }));
    }
  }
  cache_[*key] = now;
}

std::size_t BasicAuth::cached() const {
  std::lock_guard lock(cache_mu_);
  return cache_.size();
}

bool BasicAuth::CheckNow(const Credentials& c) {
  auto it = users_.find(c.user);
  if (it == users_.end()) {
    // As long as the slowest known user's check, so that the time does not tell who exists.
    limits_.matches(c.password, dummy_hash_);
    return false;
  }
  if (!limits_.matches(c.password, it->second)) return false;
  Remember(CacheKey(c));
  return true;
}

BasicAuth::Admission BasicAuth::Admit(std::optional<std::string_view> authorization,
                                      const boost::asio::ip::address& client) {
  if (!authorization) return {};
  auto credentials = ParseBasicAuthorization(*authorization);
  if (!credentials || credentials->password.size() > kMaxBcryptPasswordBytes ||
      credentials->password.find('\0') != std::string::npos) {
    return {};
  }
  if (Cached(CacheKey(*credentials))) return {Verdict::kAllowed, nullptr};
  std::shared_ptr<Slots::Place> place;
  {
    std::lock_guard lock(slots_->mu);
    place = slots_->Enter(ClientKey(client));
  }
  if (!place) return {Verdict::kBusy, nullptr};
  auto ticket = std::make_shared<Slots::Ticket>(slots_, std::move(place));
  auto check = [this, ticket, c = std::move(*credentials)]() -> Verdict {
    Slots& slots = *ticket->slots;
    Slots::Place& place = *ticket->place;
    {
      std::unique_lock lock(slots.mu);
      slots.cv.wait(lock, [&] { return place.state != Slots::State::kWaiting; });
      if (place.state != Slots::State::kGranted) return Verdict::kBusy;
      place.state = Slots::State::kRunning;
    }
    const bool ok = CheckNow(c);
    {
      std::lock_guard lock(slots.mu);
      slots.Leave(place);
    }
    return ok ? Verdict::kAllowed : Verdict::kDenied;
  };
  return {Verdict::kCheck, std::move(check)};
}

}  // namespace zorvane::http
