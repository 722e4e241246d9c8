#include "http/basic_auth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zorvane::http {
namespace {

// Fixtures of each prefix: libxcrypt made the first two, htpasswd the third.
constexpr const char* kHash2a = "$2a$05$abcdefghijklmnopqrstuuq4/0350nEUJXpob2ZLDmn6s.qvLIvz2";  // pass-a
constexpr const char* kHash2b = "$2b$05$ABCDEFGHIJKLMNOPQRSTUuvHTzOt6k5LvhibARbjK9ce.Fz8Xoig.";  // pass-b
constexpr const char* kHash2y = "$2y$05$km9hCuv.C4f/ldA5/FeUC.T/Nrc2p5z2a.UKOdr5sRlgaVCAXacOK";  // pass-y
// Of 72 times "x".
constexpr const char* kHash72 = "$2b$04$ABCDEFGHIJKLMNOPQRSTUuuPMGVdMuE6yqNwaDAANxW.7cK/ZbrX6";

const boost::asio::ip::address kClient = boost::asio::ip::make_address("192.0.2.1");

// `htpasswd -nbBC COST user PASSWORD`: the hash it prints.
std::string Htpasswd(const std::string& password, int cost) {
  const std::string command = "htpasswd -nbBC " + std::to_string(cost) + " user '" + password + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  std::array<char, 256> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
  ::pclose(pipe);
  const auto colon = out.find(':');
  const auto end = out.find('\n');
  if (colon == std::string::npos || end == std::string::npos) return {};
  return out.substr(colon + 1, end - colon - 1);
}

TEST(BasicAuthorization, Parses) {
  const struct {
    const char* value;
    const char* user;
    const char* password;
  } good[] = {
      {"Basic YWxpY2U6c2VjcmV0", "alice", "secret"},
      {"basic   YWxpY2U6c2VjcmV0", "alice", "secret"},
      {"BASIC YWxpY2U6", "alice", ""},
      {"Basic YTpiOmM=", "a", "b:c"},  // split at the first colon
      {"Basic OnA=", "", "p"},
      {"Basic YWI6Y2Q=", "ab", "cd"},
  };
  for (const auto& c : good) {
    auto got = ParseBasicAuthorization(c.value);
    ASSERT_TRUE(got.has_value()) << c.value;
    EXPECT_EQ(got->user, c.user) << c.value;
    EXPECT_EQ(got->password, c.password) << c.value;
  }
  for (const char* bad : {
           "", "Basic", "Basic ", "Bearer YWxpY2U6c2VjcmV0", "BasicYWxpY2U6c2VjcmV0",
           "Basic\tYWxpY2U6c2VjcmV0",
           "Basic YWxpY2U",              // no colon
           "Basic YWxpY2U6c2VjcmV0=",    // length not a multiple of four
           "Basic YWxpY2U6c2VjcmV",      // nor this
           "Basic YW=pY2U6c2VjcmV0",     // padding inside
           "Basic YTpiOmM===",           // too much padding
           "Basic YTpiOmN=",             // unused bits set
           "Basic YWxpY2U6c2Vj cmV0",    // a space inside
           "Basic YWxpY2U6c2VjcmV0 ",    // trailing text
           "Basic YWxp-2U6c2VjcmV0",     // another alphabet
       }) {
    EXPECT_FALSE(ParseBasicAuthorization(bad).has_value()) << bad;
  }
  std::string huge = "Basic " + std::string(kMaxAuthorizationBytes, 'A');
  EXPECT_FALSE(ParseBasicAuthorization(huge).has_value());
}

TEST(Bcrypt, MatchesEachPrefix) {
  EXPECT_TRUE(BcryptMatches("pass-a", kHash2a));
  EXPECT_TRUE(BcryptMatches("pass-b", kHash2b));
  EXPECT_TRUE(BcryptMatches("pass-y", kHash2y));
  EXPECT_FALSE(BcryptMatches("pass-b", kHash2a));
  EXPECT_FALSE(BcryptMatches("pass-", kHash2a));
  EXPECT_FALSE(BcryptMatches("", kHash2y));

  const std::string made = Htpasswd("top secret", 10);
  ASSERT_EQ(made.rfind("$2y$10$", 0), 0u) << made;
  EXPECT_TRUE(BcryptMatches("top secret", made));
  EXPECT_FALSE(BcryptMatches("top secreT", made));
}

TEST(Bcrypt, NoByteOfAPasswordIsIgnored) {
  const std::string p72(72, 'x');
  EXPECT_TRUE(BcryptMatches(p72, kHash72));
  // bcrypt itself would take these for the same password.
  EXPECT_FALSE(BcryptMatches(p72 + "y", kHash72));
  EXPECT_FALSE(BcryptMatches(p72 + std::string(100, 'z'), kHash72));
  // crypt(3) would stop at the NUL and compare "pass-a" alone.
  EXPECT_FALSE(BcryptMatches(std::string("pass-a\0more", 11), kHash2a));
}

std::string Header(const std::string& user_password) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "Basic ";
  std::size_t i = 0;
  for (; i + 2 < user_password.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(user_password[i]) << 16) |
                       (static_cast<unsigned char>(user_password[i + 1]) << 8) |
                       static_cast<unsigned char>(user_password[i + 2]);
    for (int s : {18, 12, 6, 0}) out += kAlphabet[(v >> s) & 63];
  }
  const std::size_t left = user_password.size() - i;
  if (left > 0) {
    unsigned v = static_cast<unsigned char>(user_password[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(user_password[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

TEST(BasicAuth, ChecksOnceAndRemembersSuccess) {
  BasicAuth auth({{"alice", kHash2a}, {"yves", kHash2y}});
  EXPECT_EQ(auth.Admit(std::nullopt, kClient).verdict, BasicAuth::Verdict::kDenied);
  EXPECT_EQ(auth.Admit("Bearer x", kClient).verdict, BasicAuth::Verdict::kDenied);
  // Refused before any check.
  EXPECT_EQ(auth.Admit(Header("alice:" + std::string(73, 'p')), kClient).verdict,
            BasicAuth::Verdict::kDenied);
  EXPECT_EQ(auth.Admit(Header(std::string("alice:pass-a\0x", 14)), kClient).verdict,
            BasicAuth::Verdict::kDenied);

  const struct {
    std::string credentials;
    bool ok;
  } cases[] = {
      {"alice:pass-a", true},  {"yves:pass-y", true},   {"alice:pass-y", false},
      {"mallory:pass-a", false}, {"Alice:pass-a", false}, {"alice:pass-a ", false},
  };
  for (const auto& c : cases) {
    BasicAuth::Admission first = auth.Admit(Header(c.credentials), kClient);
    ASSERT_EQ(first.verdict, BasicAuth::Verdict::kCheck) << c.credentials;
    EXPECT_EQ(first.check(), c.ok ? BasicAuth::Verdict::kAllowed : BasicAuth::Verdict::kDenied)
        << c.credentials;
    // A success is remembered; a failure is checked again every time.
    BasicAuth::Admission again = auth.Admit(Header(c.credentials), kClient);
    EXPECT_EQ(again.verdict, c.ok ? BasicAuth::Verdict::kAllowed : BasicAuth::Verdict::kCheck)
        << c.credentials;
  }
  EXPECT_EQ(auth.cached(), 2u);
}

TEST(BasicAuth, RemembersForALimitedTimeAndCount) {
  BasicAuth expiring({{"alice", kHash2a}}, {.cache_time = std::chrono::seconds(0)});
  ASSERT_EQ(expiring.Admit(Header("alice:pass-a"), kClient).check(), BasicAuth::Verdict::kAllowed);
  EXPECT_EQ(expiring.Admit(Header("alice:pass-a"), kClient).verdict, BasicAuth::Verdict::kCheck);

  BasicAuth small({{"alice", kHash2a}, {"bob", kHash2b}, {"yves", kHash2y}},
                  {.cache_entries = 2});
  for (const char* c : {"alice:pass-a", "bob:pass-b", "yves:pass-y"}) {
    ASSERT_EQ(small.Admit(Header(c), kClient).check(), BasicAuth::Verdict::kAllowed) << c;
  }
  EXPECT_EQ(small.cached(), 2u);
  // The least recently used made way.
  EXPECT_EQ(small.Admit(Header("alice:pass-a"), kClient).verdict, BasicAuth::Verdict::kCheck);
  EXPECT_EQ(small.Admit(Header("yves:pass-y"), kClient).verdict, BasicAuth::Verdict::kAllowed);
}

// Prometheus scrapes every minute by default, a little late now and then: such a scraper,
// once checked, must stay remembered, or every other scrape pays for bcrypt and a password
// guesser holding every check place turns it away with 503.
TEST(BasicAuth, ScraperAtTheDefaultIntervalStaysRemembered) {
  auto now = std::chrono::steady_clock::now();
  BasicAuthLimits limits;
  limits.now = [&now] { return now; };
  BasicAuth auth({{"alice", kHash2a}}, limits);
  ASSERT_EQ(auth.Admit(Header("alice:pass-a"), kClient).check(), BasicAuth::Verdict::kAllowed);
  for (const auto interval : {std::chrono::seconds(60), std::chrono::seconds(61),
                              std::chrono::seconds(120), std::chrono::seconds(300)}) {
    now += interval;
    EXPECT_EQ(auth.Admit(Header("alice:pass-a"), kClient).verdict, BasicAuth::Verdict::kAllowed)
        << interval.count() << "s after the last scrape";
  }
  // Not forever: unused for longer than that, it is checked again.
  now += std::chrono::minutes(11);
  EXPECT_EQ(auth.Admit(Header("alice:pass-a"), kClient).verdict, BasicAuth::Verdict::kCheck);
}

TEST(BasicAuth, BoundsTheChecksInFlight) {
  BasicAuth auth({{"alice", kHash2a}}, {.running = 1, .waiting = 1});
  BasicAuth::Admission a = auth.Admit(Header("alice:wrong1"), kClient);
  BasicAuth::Admission b = auth.Admit(Header("alice:wrong2"), kClient);
  ASSERT_EQ(a.verdict, BasicAuth::Verdict::kCheck);
  ASSERT_EQ(b.verdict, BasicAuth::Verdict::kCheck);
  EXPECT_EQ(auth.Admit(Header("alice:wrong3"), kClient).verdict, BasicAuth::Verdict::kBusy);
  // A check that runs, or is dropped unrun, gives its place back.
  EXPECT_EQ(a.check(), BasicAuth::Verdict::kDenied);
  a = {};
  EXPECT_EQ(auth.Admit(Header("alice:wrong4"), kClient).verdict, BasicAuth::Verdict::kCheck);
  b = {};
  BasicAuth::Admission c = auth.Admit(Header("alice:pass-a"), kClient);
  ASSERT_EQ(c.verdict, BasicAuth::Verdict::kCheck);
  EXPECT_EQ(c.check(), BasicAuth::Verdict::kAllowed);
  // Cached successes never take a place.
  EXPECT_EQ(auth.Admit(Header("alice:pass-a"), kClient).verdict, BasicAuth::Verdict::kAllowed);
}


// Checks that record the password of each one that runs, in the order they begin, instead of
// hashing: which one runs when is what these tests look at. Only "right" is right. A check of
// a password in `held` goes on only once it is released.
struct RecordedChecks {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> ran;
  std::vector<std::string> hashes;
  std::set<std::string> held;

  BasicAuthLimits Limits(std::size_t running, std::size_t waiting) {
    BasicAuthLimits limits{.running = running, .waiting = waiting};
    limits.matches = [this](std::string_view password, const std::string& hash) {
      std::unique_lock lock(mu);
      ran.emplace_back(password);
      hashes.push_back(hash);
      changed.notify_all();
      changed.wait(lock, [&] { return !held.contains(std::string(password)); });
      return password == "right";
    };
    return limits;
  }
  void Release(const std::string& password) {
    std::lock_guard lock(mu);
    held.erase(password);
    changed.notify_all();
  }
  // The checks begun once there are `count` of them; within 10 s, or the test fails rather
  // than hangs.
  std::vector<std::string> WaitForBegun(std::size_t count) {
    std::unique_lock lock(mu);
    const bool begun =
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return ran.size() >= count; });
    EXPECT_TRUE(begun) << ran.size() << " of " << count << " checks began";
    return ran;
  }
};

// Each check on a thread of its own, all started at once; their verdicts once joined.
class CheckThreads {
 public:
  explicit CheckThreads(std::vector<BasicAuth::Admission>& admissions)
      : verdicts_(admissions.size()) {
    for (std::size_t i = 0; i < admissions.size(); ++i) {
      threads_.emplace_back([&admissions, this, i] { verdicts_[i] = admissions[i].check(); });
    }
  }
  ~CheckThreads() { Join(); }
  std::vector<BasicAuth::Verdict> Join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    return verdicts_;
  }

 private:
  std::vector<BasicAuth::Verdict> verdicts_;
  std::vector<std::thread> threads_;
};

boost::asio::ip::address Address(const char* text) { return boost::asio::ip::make_address(text); }

// Password guesses from one address fill the queue before another client's first login: that
// login is checked at the next free place, not after the guesses queued ahead of it.
TEST(BasicAuth, AClientThatWaitsIsCheckedBeforeASecondCheckOfAnother) {
  const struct {
    std::size_t running;
    // Admitted in this order, each from its client's address; "a..." from 192.0.2.1, "b..."
    // from 192.0.2.2, "c..." from 192.0.2.3.
    std::vector<std::string> arrivals;
    std::vector<std::string> order;  // the order the checks run in
  } cases[] = {
      // One at a time: each client in turn, a client that has had none first.
      {1, {"a1", "a2", "a3", "b1", "c1"}, {"a1", "b1", "c1", "a2", "a3"}},
      {1, {"a1", "a2", "b1", "b2", "c1"}, {"a1", "b1", "c1", "a2", "b2"}},
  };
  for (const auto& c : cases) {
    RecordedChecks recorded;
    BasicAuth auth({{"alice", kHash2a}}, recorded.Limits(c.running, 8));
    std::vector<BasicAuth::Admission> admissions;
    for (const std::string& name : c.arrivals) {
      const std::string address = std::string("192.0.2.") + char('1' + (name[0] - 'a'));
      admissions.push_back(auth.Admit(Header("alice:" + name), Address(address.c_str())));
      ASSERT_EQ(admissions.back().verdict, BasicAuth::Verdict::kCheck) << name;
    }
    CheckThreads(admissions).Join();
    EXPECT_EQ(recorded.ran, c.order);
  }

  // Two at once, both taken by one client whose next guesses wait: the other client's check
  // takes the first place that frees, while the first client's other check still runs.
  RecordedChecks recorded;
  recorded.held = {"a1", "a2"};
  BasicAuth auth({{"alice", kHash2a}}, recorded.Limits(2, 8));
  std::vector<BasicAuth::Admission> admissions;
  for (const char* name : {"a1", "a2", "a3", "a4"}) {
    admissions.push_back(auth.Admit(Header(std::string("alice:") + name), Address("127.0.0.2")));
  }
  admissions.push_back(auth.Admit(Header("alice:right"), Address("127.0.0.3")));
  CheckThreads threads(admissions);
  recorded.WaitForBegun(2);
  recorded.Release("a1");
  const std::vector<std::string> begun = recorded.WaitForBegun(3);
  EXPECT_EQ(begun.size() >= 3 ? begun[2] : "", "right");
  recorded.Release("a2");
  EXPECT_EQ(threads.Join().back(), BasicAuth::Verdict::kAllowed);
  EXPECT_EQ(recorded.ran.size(), 5u);
}

TEST(BasicAuth, WithEveryPlaceTakenANewClientTakesTheBusiestOnesNewestPlace) {
  RecordedChecks recorded;
  BasicAuth auth({{"alice", kHash2a}}, recorded.Limits(1, 2));
  const auto a = Address("192.0.2.1"), b = Address("192.0.2.2"), c = Address("192.0.2.3");
  BasicAuth::Admission a1 = auth.Admit(Header("alice:a1"), a);
  BasicAuth::Admission a2 = auth.Admit(Header("alice:a2"), a);
  BasicAuth::Admission a3 = auth.Admit(Header("alice:a3"), a);
  // Full: a newcomer takes a3's place, and a3 is told so without a check.
  BasicAuth::Admission b1 = auth.Admit(Header("alice:right"), b);
  ASSERT_EQ(b1.verdict, BasicAuth::Verdict::kCheck);
  EXPECT_EQ(a3.check(), BasicAuth::Verdict::kBusy);
  // Neither a nor b holds two checks more than the other now: no place changes hands.
  EXPECT_EQ(auth.Admit(Header("alice:a4"), a).verdict, BasicAuth::Verdict::kBusy);
  EXPECT_EQ(auth.Admit(Header("alice:b2"), b).verdict, BasicAuth::Verdict::kBusy);
  // A third client still finds one: a's waiting one, not its running one.
  BasicAuth::Admission c1 = auth.Admit(Header("alice:c1"), c);
  ASSERT_EQ(c1.verdict, BasicAuth::Verdict::kCheck);
  EXPECT_EQ(a2.check(), BasicAuth::Verdict::kBusy);
  std::vector<BasicAuth::Admission> rest;
  rest.push_back(std::move(a1));
  rest.push_back(std::move(b1));
  rest.push_back(std::move(c1));
  EXPECT_EQ(CheckThreads(rest).Join(),
            (std::vector{BasicAuth::Verdict::kDenied, BasicAuth::Verdict::kAllowed,
                         BasicAuth::Verdict::kDenied}));
  EXPECT_EQ(recorded.ran, (std::vector<std::string>{"a1", "right", "c1"}));
  // Every place is free again.
  for (const char* name : {"d1", "d2", "d3"}) {
    EXPECT_EQ(auth.Admit(Header(std::string("alice:") + name), a).verdict,
              BasicAuth::Verdict::kCheck);
  }
}

// An IPv4 client is one address, also when it comes mapped into IPv6; an IPv6 client is its
// /64. Seen through the places: two checks of one client make room for a third client, two
// clients with one check each do not.
TEST(BasicAuth, CountsClientsByAddressAndIPv6ByItsPrefix) {
  const struct {
    const char* first;
    const char* second;
    bool same;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "::ffff:192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},
      {"0.0.0.0", "::", false},
  };
  for (const auto& c : cases) {
    RecordedChecks recorded;
    BasicAuth auth({{"alice", kHash2a}}, recorded.Limits(1, 1));
    BasicAuth::Admission first = auth.Admit(Header("alice:x"), Address(c.first));
    BasicAuth::Admission second = auth.Admit(Header("alice:y"), Address(c.second));
    EXPECT_EQ(auth.Admit(Header("alice:z"), Address("198.51.100.7")).verdict,
              c.same ? BasicAuth::Verdict::kCheck : BasicAuth::Verdict::kBusy)
        << c.first << " and " << c.second;
  }
}

TEST(BasicAuth, AnUnknownUserCostsAsMuchAsTheCostliestUser) {
  // Not hashed here (the checks are recorded): only the cost in the text counts.
  const std::string costly = "$2b$12$" + std::string(53, 'a');
  const std::string middle = "$2y$10$" + std::string(53, 'b');
  RecordedChecks recorded;
  BasicAuth auth({{"alice", kHash2a}, {"bob", costly}, {"carol", middle}, {"yves", kHash2y}},
                 recorded.Limits(2, 16));
  for (const char* user : {"mallory", "", "Bob"}) {
    EXPECT_EQ(auth.Admit(Header(std::string(user) + ":right"), kClient).check(),
              BasicAuth::Verdict::kDenied)
        << user;
  }
  EXPECT_EQ(recorded.hashes, (std::vector<std::string>{costly, costly, costly}));
}

}  // namespace
}  // namespace zorvane::http
