#include "exposition/shared_scrapes.h"

#include <exception>
#include <map>

#include "exposition/scrape.h"

namespace zorvane::exposition {
namespace {

thread_local RoundAttempts* current_round = nullptr;

// Sets the calling thread's round while a gathering runs.
class RoundScope {
 public:
  explicit RoundScope(RoundAttempts* round) : previous_(current_round) { current_round = round; }
  ~RoundScope() { current_round = previous_; }
  RoundScope(const RoundScope&) = delete;
  RoundScope& operator=(const RoundScope&) = delete;

 private:
  RoundAttempts* previous_;
};

SharedAnswer Shared(ScrapeResponse response) {
  return SharedAnswer{response.status, std::move(response.headers),
                      std::make_shared<const std::string>(std::move(response.body)), true,
                      std::nullopt};
}

SharedAnswer Failed(const Error& error) {
  SharedAnswer answer = Shared(ErrorResponse(error));
  answer.error = error;
  return answer;
}

}  // namespace

RoundAttempts* CurrentRound() { return current_round; }

std::string_view SharedAnswer::Header(std::string_view name) const {
  return FindHeader(headers, name);
}

// One gathering, shared by every scrape that it answers.
struct SharedScrapes::Round final : RoundAttempts {
  explicit Round(SharedScrapes& owner, std::chrono::steady_clock::time_point since)
      : owner(owner), since(since) {}

  void BeginAttempt() override { owner.beginAttempt(*this); }
  std::chrono::steady_clock::time_point Since() const override { return since; }

  SharedScrapes& owner;
  // When the first scrape it answers arrived.
  std::chrono::steady_clock::time_point since;  // set before the round is shared

  // Under the owner's lock:
  // The number of its latest attempt (the attempts begun so far when it began), 0 before its
  // first: the attempt whose result it answers with when it ends.
  std::uint64_t last_attempt = 0;
  // Scrapes besides the one that runs it that take its answer. Only a round that has not
  // ended takes new ones.
  std::size_t readers = 0;
  // Scrapes that arrived while it ran since its latest attempt began (the first of them at
  // `late_since`): they become readers when another attempt begins, and wait for `next` when
  // none does.
  std::size_t late = 0;
  std::optional<std::chrono::steady_clock::time_point> late_since;
  std::shared_ptr<Round> next;  // set when it ends with late scrapes
  bool done = false;

  // Set once it is done, then under `answer_mu`:
  // What it gathered, kept until each of its scrapes has its answer.
  std::shared_ptr<const std::vector<MetricFamily>> families;
  std::optional<Error> failure;     // the gathering failed: every scrape answers 500
  std::exception_ptr exception;     // the gathering threw: every scrape sharing it throws
  std::size_t unanswered = 0;       // scrapes still to take their answer
  std::mutex answer_mu;
  std::map<std::pair<Format, Encoding>, SharedAnswer> answers;
};

SharedScrapes::SharedScrapes(std::shared_ptr<const Registry> registry, Clock& clock,
                             std::size_t body_cap)
    : registry_(std::move(registry)), clock_(clock), body_cap_(body_cap) {}

SharedAnswer SharedScrapes::Scrape(std::string_view accept, std::string_view accept_encoding) {
  return Scrape(NegotiateFormat(accept), NegotiateEncoding(accept_encoding));
}

SharedAnswer SharedScrapes::Scrape(Format format, Encoding encoding) {
  std::shared_ptr<Round> round = join();
  if (!round->done) run(round);
  return answer(*round, format, encoding);
}

std::shared_ptr<SharedScrapes::Round> SharedScrapes::join() {
  std::unique_lock lock(mu_);
  std::shared_ptr<Round> round;
  if (running_) {
    // The attempt in flight may have read before this scrape arrived: its answer is this
    // scrape's only if another attempt of the round begins.
    round = running_;
    const std::uint64_t arrival = attempts_;
    ++round->late;
    if (!round->late_since) round->late_since = clock_.Now();
    ++waiting_;
    cv_.wait(lock, [&] { return round->done; });
    if (round->last_attempt <= arrival && round->next) {
      // None did: the next round answers it, with every scrape in the same case. (Without a
      // next round, which only running out of memory leaves, it takes this round's failure.)
      round = round->next;
      cv_.wait(lock, [&] { return round->done || (!running_ && next_ == round); });
    }
    --waiting_;
    if (round->done) return round;
    // It ran out of waiting: it runs the round it waited for.
    --round->readers;
  } else if (next_) {
    // Scrapes wait for this round: it starts now, run by this thread.
    round = next_;
  } else {
    round = std::make_shared<Round>(*this, clock_.Now());
  }
  if (next_ == round) next_.reset();
  running_ = round;
  return round;
}

void SharedScrapes::run(const std::shared_ptr<Round>& round) {
  Result<std::vector<MetricFamily>> gathered = std::vector<MetricFamily>();
  std::exception_ptr exception;
  try {
    // The gathering itself is the round's first attempt.
    beginAttempt(*round);
    RoundScope scope(round.get());
    gathered = registry_->Gather();
  } catch (...) {
    exception = std::current_exception();
  }
  // Made before the lock is taken: nothing that may throw runs between the end of the round
  // and the waking of its scrapes, which would otherwise wait for good.
  std::shared_ptr<const std::vector<MetricFamily>> families;
  std::shared_ptr<Round> next;
  try {
    if (!exception && gathered) {
      families = std::make_shared<const std::vector<MetricFamily>>(std::move(gathered).value());
    }
    next = std::make_shared<Round>(*this, clock_.Now());
  } catch (...) {
    if (!exception) exception = std::current_exception();
  }
  {
    std::lock_guard lock(mu_);
    if (exception) {
      round->exception = exception;
    } else if (!gathered) {
      round->failure = gathered.error();
    } else {
      round->families = std::move(families);
    }
    round->unanswered = round->readers + 1;
    round->done = true;
    running_.reset();
    if (round->late > 0 && next) {
      // No round runs, so none is waiting to start either.
      next->since = *round->late_since;
      next->readers = round->late;
      next_ = next;
      round->next = std::move(next);
    }
  }
  cv_.notify_all();
}

void SharedScrapes::beginAttempt(Round& round) {
  std::lock_guard lock(mu_);
  round.last_attempt = ++attempts_;
  round.readers += round.late;
  round.late = 0;
  round.late_since.reset();
}

SharedAnswer SharedScrapes::answer(Round& round, Format format, Encoding encoding) {
  std::lock_guard lock(round.answer_mu);
  // The last scrape to take its answer lets go of the samples.
  struct Taken {
    Round& round;
    ~Taken() {
      if (--round.unanswered == 0) round.families.reset();
    }
  } taken{round};
  if (round.exception) std::rethrow_exception(round.exception);
  auto [it, added] = round.answers.try_emplace({format, encoding});
  if (!added) {
    SharedAnswer shared = it->second;
    shared.rendered = false;
    return shared;
  }
  if (round.failure) {
    it->second = Failed(*round.failure);
    return it->second;
  }
  // A render that throws (out of memory) leaves no entry behind: the next scrape renders anew.
  try {
    Result<ScrapeResponse> rendered = Render(*round.families, format, encoding, body_cap_);
    it->second = rendered ? Shared(std::move(rendered).value()) : Failed(rendered.error());
  } catch (...) {
    round.answers.erase(it);
    throw;
  }
  {
    std::lock_guard counts(mu_);
    ++renders_[format == Format::kProtoDelimited ? 1 : 0][static_cast<std::size_t>(encoding)];
  }
  return it->second;
}

std::size_t SharedScrapes::WaitingScrapes() {
  std::lock_guard lock(mu_);
  return waiting_;
}

std::uint64_t SharedScrapes::Renders(Format format, Encoding encoding) {
  std::lock_guard lock(mu_);
  return renders_[format == Format::kProtoDelimited ? 1 : 0][static_cast<std::size_t>(encoding)];
}

}  // namespace zorvane::exposition
