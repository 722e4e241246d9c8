// Scrapes that arrive together share one gathering and one rendered answer.
//
// One gathering of the registry (every collector) runs at a time, and each scrape takes the
// answer of a round whose latest attempt began after the scrape arrived: the round in flight
// when it arrived, if that one still begins an attempt, else the next one, which starts as soon
// as the one in flight ends and which every such scrape shares. A round begins an attempt as its
// gathering starts; a collector whose gathering retries tells the round of each further attempt
// through CurrentRound(), and counts its retry time from the round's Since(): the arrival of the
// first scrape that the round answers. So each answer reflects what was read after that scrape
// arrived, and however many scrapes come at once, at most two rounds gather for them.
//
// A round keeps its gathered families until each of its scrapes has its answer, and renders them
// once for each format and encoding that its scrapes ask for: every scrape of the round that asks
// for the same gets the same body, shared, not copied. The uncompressed body of a round is
// bounded: past the cap the round answers 500 with an error naming the size.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/backoff.h"
#include "exposition/metrics.h"
#include "exposition/negotiation.h"

namespace zorvane::exposition {

// The round a gathering runs for, as its collectors see it.
class RoundAttempts {
 public:
  virtual ~RoundAttempts() = default;
  // Another attempt at the round's answer begins: every scrape waiting for the round in flight
  // so far is answered by it.
  virtual void BeginAttempt() = 0;
  // When the first scrape that the round answers arrived.
  virtual std::chrono::steady_clock::time_point Since() const = 0;
};

// The round whose gathering runs on the calling thread, or null outside of one (a collector
// called directly then behaves as for a lone scrape).
RoundAttempts* CurrentRound();

// The answer of one scrape. `body` is shared by every scrape of the round that asked for the
// same format and encoding.
struct SharedAnswer {
  int status = 200;
  // In the order to send them; names as written here ("Content-Type", ...).
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const std::string> body;
  // This scrape rendered the body (the first of its round to ask for its format and encoding).
  bool rendered = false;
  // Why the answer is a 500: the gathering or the rendering failed.
  std::optional<Error> error;

  // The value of the named header (exact name), or empty.
  std::string_view Header(std::string_view name) const;
};

class SharedScrapes {
 public:
  // The default cap on a round's uncompressed body. 1,000 VRRP instances with two addresses
  // each render about 1.8 MB of text: the largest data dump that the dump reader admits (some
  // 50,000 such instances) renders about 92 MB.
  static constexpr std::size_t kDefaultBodyCap = std::size_t{256} << 20;

  // `clock` tells the arrival of scrapes (the real one unless a test injects its own).
  explicit SharedScrapes(std::shared_ptr<const Registry> registry, Clock& clock = SystemClock(),
                         std::size_t body_cap = kDefaultBodyCap);

  // The answer of a round whose latest attempt began after this call, in the format and
  // encoding negotiated from the Accept and Accept-Encoding headers (pass "" for an absent
  // header; join repeated headers with ","); answers as Scrape (scrape.h) does.
  SharedAnswer Scrape(std::string_view accept, std::string_view accept_encoding);
  SharedAnswer Scrape(Format format, Encoding encoding);

  // Scrapes waiting for a round that another scrape runs.
  std::size_t WaitingScrapes();
  // How many times a body of the format and encoding has been rendered.
  std::uint64_t Renders(Format format, Encoding encoding);

 private:
  struct Round;

  // The round that answers a scrape arriving now: a finished one, or one that this scrape
  // runs. Waits for the round in flight if one is.
  std::shared_ptr<Round> join();
  // Gathers for the round and lets every scrape sharing it go.
  void run(const std::shared_ptr<Round>& round);
  void beginAttempt(Round& round);
  SharedAnswer answer(Round& round, Format format, Encoding encoding);

  std::shared_ptr<const Registry> registry_;
  Clock& clock_;
  const std::size_t body_cap_;

  // The round in flight, the one that scrapes it cannot answer wait for, the attempts begun so
  // far (which tell a scrape's arrival from the attempts after it) and the scrapes waiting.
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Round> running_;
  std::shared_ptr<Round> next_;
  std::uint64_t attempts_ = 0;
  std::size_t waiting_ = 0;
  // Renders by format and encoding; under mu_.
  std::array<std::array<std::uint64_t, 3>, 2> renders_{};
};

}  // namespace zorvane::exposition
