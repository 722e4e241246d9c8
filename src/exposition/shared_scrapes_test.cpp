#include "exposition/shared_scrapes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "support/hold.h"
#include "support/test_collectors.h"

namespace zorvane::exposition {
namespace {

using ::testing::HasSubstr;
using testing::MakeDesc;
using testing::RegistryWith;
using testing::SendRaw;

// A fixed clock that tests move by hand.
class ManualClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mu_);
    now_ += by;
  }

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point now_{std::chrono::seconds(1000)};
};

// A registry whose gatherings count themselves, send the gathering's number as a sample and
// can be held as they begin (the one numbered `held`), so that scrapes arrive during it. `during` runs inside each gathering after the hold.
class Gatherings {
 public:
  explicit Gatherings(int held, std::function<void(int)> during = {})
      : held_(held), during_(std::move(during)) {
    registry_ = std::shared_ptr<Registry>(RegistryWith([this](SampleSink& sink) {
      int n = 0;
      {
        std::lock_guard lock(mu_);
        n = ++count_;
        since_.push_back(CurrentRound() ? CurrentRound()->Since()
                                        : std::chrono::steady_clock::time_point());
      }
      if (n == held_) hold_.Stop();
      if (during_) during_(n);
      const DescPtr desc = MakeDesc("gathering", "The gathering's number.");
      for (int i = 0; i < 100; ++i) {
        SendRaw(sink, MakeDesc("filler_" + std::to_string(i), "Filler."), MetricType::kGauge, i);
      }
      SendRaw(sink, desc, MetricType::kGauge, n);
    }).release());
  }
  std::shared_ptr<const Registry> registry() const { return registry_; }
  void WaitHeld() { hold_.WaitStopped(); }
  void Release() { hold_.Release(); }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  std::vector<std::chrono::steady_clock::time_point> Since() {
    std::lock_guard lock(mu_);
    return since_;
  }

 private:
  std::shared_ptr<Registry> registry_;
  const int held_;
  std::function<void(int)> during_;
  zorvane::testing::Hold hold_;
  std::mutex mu_;
  int count_ = 0;
  std::vector<std::chrono::steady_clock::time_point> since_;
};

// The gathering that answered a text body.
int GatheringOf(const SharedAnswer& answer) {
  const std::string& body = *answer.body;
  const std::size_t at = body.find("\ngathering ");
  if (at == std::string::npos) return 0;
  return std::stoi(body.substr(at + 11));
}

TEST(SharedScrapes, ScrapesArrivingTogetherShareOneBodyPerFormatAndEncoding) {
  Gatherings gatherings(1);
  SharedScrapes scrapes(gatherings.registry());
  SharedAnswer first;
  std::thread a([&] { first = scrapes.Scrape(Format::kText, Encoding::kIdentity); });
  gatherings.WaitHeld();

  // 48 scrapes arrive during the first gathering, asking for three kinds of answer.
  const std::pair<Format, Encoding> kinds[] = {{Format::kText, Encoding::kIdentity},
                                               {Format::kText, Encoding::kGzip},
                                               {Format::kProtoDelimited, Encoding::kZstd}};
  constexpr int kLate = 48;
  std::vector<SharedAnswer> late(kLate);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLate; ++i) {
    threads.emplace_back([&, i] { late[i] = scrapes.Scrape(kinds[i % 3].first, kinds[i % 3].second); });
  }
  while (scrapes.WaitingScrapes() < kLate) std::this_thread::yield();
  gatherings.Release();
  a.join();
  for (auto& t : threads) t.join();

  EXPECT_EQ(GatheringOf(first), 1);
  EXPECT_TRUE(first.rendered);
  EXPECT_EQ(gatherings.Count(), 2);
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    int rendered = 0;
    for (int i = kind; i < kLate; i += 3) {
      EXPECT_EQ(late[i].status, 200);
      // One body object for every scrape of the kind, not a copy each.
      EXPECT_EQ(late[i].body.get(), late[kind].body.get());
      rendered += late[i].rendered ? 1 : 0;
    }
    EXPECT_EQ(rendered, 1);
  }
  EXPECT_EQ(GatheringOf(late[0]), 2);
  EXPECT_TRUE(late[1].body->starts_with("\x1f\x8b"));  // gzip's magic
  EXPECT_EQ(late[1].Header("Content-Encoding"), "gzip");
  // Rendered once per round and kind: the first round's text, and the second round's three.
  EXPECT_EQ(scrapes.Renders(Format::kText, Encoding::kIdentity), 2u);
  EXPECT_EQ(scrapes.Renders(Format::kText, Encoding::kGzip), 1u);
  EXPECT_EQ(scrapes.Renders(Format::kProtoDelimited, Encoding::kZstd), 1u);
  EXPECT_EQ(scrapes.Renders(Format::kProtoDelimited, Encoding::kIdentity), 0u);
  EXPECT_EQ(scrapes.WaitingScrapes(), 0u);

  // A scrape after all that gathers afresh.
  EXPECT_EQ(GatheringOf(scrapes.Scrape(Format::kText, Encoding::kIdentity)), 3);
}

// A late scrape takes the answer of the round in flight only if an attempt of it begins after
// the scrape arrived; else the next round answers it, whose Since() is the first late arrival.
TEST(SharedScrapes, AScrapeTakesARoundWhoseLatestAttemptBeganAfterItArrived) {
  struct Case {
    std::string name;
    int attempts_after_hold;  // attempts the first gathering begins after the late scrapes came
    int answered_by;
    int gatherings;
  };
  const std::vector<Case> cases = {
      {"no attempt begins after their arrival: the next round answers", 0, 2, 2},
      {"another attempt begins: the round in flight answers", 1, 1, 1},
      {"several attempts begin: still the round in flight", 3, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Gatherings gatherings(1, [&](int n) {
      if (n != 1) return;
      for (int i = 0; i < c.attempts_after_hold; ++i) CurrentRound()->BeginAttempt();
    });
    SharedScrapes scrapes(gatherings.registry(), clock);
    SharedAnswer first;
    std::thread a([&] { first = scrapes.Scrape(Format::kText, Encoding::kIdentity); });
    gatherings.WaitHeld();
    clock.Advance(std::chrono::milliseconds(700));
    const auto arrival = clock.Now();
    std::vector<SharedAnswer> late(4);
    std::vector<std::thread> threads;
    for (auto& answer : late) {
      threads.emplace_back([&] { answer = scrapes.Scrape(Format::kText, Encoding::kIdentity); });
    }
    while (scrapes.WaitingScrapes() < late.size()) std::this_thread::yield();
    clock.Advance(std::chrono::milliseconds(300));
    gatherings.Release();
    a.join();
    for (auto& t : threads) t.join();

    EXPECT_EQ(GatheringOf(first), 1);
    for (const SharedAnswer& answer : late) {
      EXPECT_EQ(GatheringOf(answer), c.answered_by);
      EXPECT_EQ(answer.body.get(), late.front().body.get());
    }
    EXPECT_EQ(gatherings.Count(), c.gatherings);
    if (c.gatherings == 2) {
      EXPECT_EQ(gatherings.Since().at(1), arrival);
    }
    EXPECT_EQ(scrapes.WaitingScrapes(), 0u);
  }
}

TEST(SharedScrapes, TheRoundIsSeenOnlyWhileItGathers) {
  EXPECT_EQ(CurrentRound(), nullptr);
  ManualClock clock;
  Gatherings gatherings(0);
  SharedScrapes scrapes(gatherings.registry(), clock);
  scrapes.Scrape(Format::kText, Encoding::kIdentity);
  EXPECT_EQ(gatherings.Since(), std::vector{clock.Now()});
  EXPECT_EQ(CurrentRound(), nullptr);
}

TEST(SharedScrapes, ABodyOverTheCapFailsTheRoundNamingItsSize) {
  Gatherings gatherings(0);
  SharedScrapes scrapes(gatherings.registry(), SystemClock(), 5000);
  for (const Encoding encoding : {Encoding::kIdentity, Encoding::kGzip}) {
    SharedAnswer answer = scrapes.Scrape(Format::kText, encoding);
    EXPECT_EQ(answer.status, 500);
    EXPECT_THAT(*answer.body, HasSubstr("over the cap of 5000 bytes"));
  }
  // Far past the cap, the body is refused before it is built.
  SharedScrapes tiny(gatherings.registry(), SystemClock(), 100);
  EXPECT_THAT(*tiny.Scrape(Format::kProtoDelimited, Encoding::kIdentity).body,
              HasSubstr("would take about"));
  // Under it, the answer goes out.
  SharedScrapes roomy(gatherings.registry(), SystemClock(), 1 << 20);
  EXPECT_EQ(roomy.Scrape(Format::kText, Encoding::kIdentity).status, 200);
}

TEST(SharedScrapes, AFailedGatheringAnswersEveryScrapeOfItsRound500) {
  auto registry = std::shared_ptr<Registry>(RegistryWith([](SampleSink& sink) {
    const DescPtr desc = MakeDesc("twice", "Sent twice.");
    SendRaw(sink, desc, MetricType::kGauge, 1);
    SendRaw(sink, desc, MetricType::kGauge, 2);
  }).release());
  SharedScrapes scrapes(registry);
  const SharedAnswer answer = scrapes.Scrape(Format::kText, Encoding::kGzip);
  EXPECT_EQ(answer.status, 500);
  EXPECT_THAT(*answer.body, HasSubstr("An error has occurred while serving metrics"));
  EXPECT_EQ(scrapes.Renders(Format::kText, Encoding::kGzip), 0u);
}

}  // namespace
}  // namespace zorvane::exposition
