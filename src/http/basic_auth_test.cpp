#include "http/basic_auth.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>

namespace zorvane::http {
namespace {

// Fixtures of each prefix: libxcrypt made the first two, htpasswd the third.
constexpr const char* kHash2a = "$2a$05$abcdefghijklmnopqrstuuq4/0350nEUJXpob2ZLDmn6s.qvLIvz2";  // pass-a
constexpr const char* kHash2b = "$2b$05$ABCDEFGHIJKLMNOPQRSTUuvHTzOt6k5LvhibARbjK9ce.Fz8Xoig.";  // pass-b
constexpr const char* kHash2y = "$2y$05$km9hCuv.C4f/ldA5/FeUC.T/Nrc2p5z2a.UKOdr5sRlgaVCAXacOK";  // pass-y
// Of 72 times "x".
constexpr const char* kHash72 = "$2b$04$ABCDEFGHIJKLMNOPQRSTUuuPMGVdMuE6yqNwaDAANxW.7cK/ZbrX6";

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
  EXPECT_EQ(auth.Admit(std::nullopt).verdict, BasicAuth::Verdict::kDenied);
  EXPECT_EQ(auth.Admit("Bearer x").verdict, BasicAuth::Verdict::kDenied);
  // Refused before any check.
  EXPECT_EQ(auth.Admit(Header("alice:" + std::string(73, 'p'))).verdict,
            BasicAuth::Verdict::kDenied);
  EXPECT_EQ(auth.Admit(Header(std::string("alice:pass-a\0x", 14))).verdict,
            BasicAuth::Verdict::kDenied);

  const struct {
    std::string credentials;
    bool ok;
  } cases[] = {
      {"alice:pass-a", true},  {"yves:pass-y", true},   {"alice:pass-y", false},
      {"mallory:pass-a", false}, {"Alice:pass-a", false}, {"alice:pass-a ", false},
  };
  for (const auto& c : cases) {
    BasicAuth::Admission first = auth.Admit(Header(c.credentials));
    ASSERT_EQ(first.verdict, BasicAuth::Verdict::kCheck) << c.credentials;
    EXPECT_EQ(first.check(), c.ok) << c.credentials;
    // A success is remembered; a failure is checked again every time.
    BasicAuth::Admission again = auth.Admit(Header(c.credentials));
    EXPECT_EQ(again.verdict, c.ok ? BasicAuth::Verdict::kAllowed : BasicAuth::Verdict::kCheck)
        << c.credentials;
  }
  EXPECT_EQ(auth.cached(), 2u);
}

TEST(BasicAuth, RemembersForALimitedTimeAndCount) {
  BasicAuth expiring({{"alice", kHash2a}}, {.cache_time = std::chrono::seconds(0)});
  ASSERT_TRUE(expiring.Admit(Header("alice:pass-a")).check());
  EXPECT_EQ(expiring.Admit(Header("alice:pass-a")).verdict, BasicAuth::Verdict::kCheck);

  BasicAuth small({{"alice", kHash2a}, {"bob", kHash2b}, {"yves", kHash2y}},
                  {.cache_entries = 2});
  for (const char* c : {"alice:pass-a", "bob:pass-b", "yves:pass-y"}) {
    ASSERT_TRUE(small.Admit(Header(c)).check()) << c;
  }
  EXPECT_EQ(small.cached(), 2u);
  // The least recently used made way.
  EXPECT_EQ(small.Admit(Header("alice:pass-a")).verdict, BasicAuth::Verdict::kCheck);
  EXPECT_EQ(small.Admit(Header("yves:pass-y")).verdict, BasicAuth::Verdict::kAllowed);
}

// Prometheus scrapes every minute by default, a little late now and then: such a scraper,
// once checked, must stay remembered, or every other scrape pays for bcrypt and a password
// guesser holding every check place turns it away with 503.
TEST(BasicAuth, ScraperAtTheDefaultIntervalStaysRemembered) {
  auto now = std::chrono::steady_clock::now();
  BasicAuthLimits limits;
  limits.now = [&now] { return now; };
  BasicAuth auth({{"alice", kHash2a}}, limits);
  ASSERT_TRUE(auth.Admit(Header("alice:pass-a")).check());
  for (const auto interval : {std::chrono::seconds(60), std::chrono::seconds(61),
                              std::chrono::seconds(120), std::chrono::seconds(300)}) {
    now += interval;
    EXPECT_EQ(auth.Admit(Header("alice:pass-a")).verdict, BasicAuth::Verdict::kAllowed)
        << interval.count() << "s after the last scrape";
  }
  // Not forever: unused for longer than that, it is checked again.
  now += std::chrono::minutes(11);
  EXPECT_EQ(auth.Admit(Header("alice:pass-a")).verdict, BasicAuth::Verdict::kCheck);
}

TEST(BasicAuth, BoundsTheChecksInFlight) {
  BasicAuth auth({{"alice", kHash2a}}, {.running = 1, .waiting = 1});
  BasicAuth::Admission a = auth.Admit(Header("alice:wrong1"));
  BasicAuth::Admission b = auth.Admit(Header("alice:wrong2"));
  ASSERT_EQ(a.verdict, BasicAuth::Verdict::kCheck);
  ASSERT_EQ(b.verdict, BasicAuth::Verdict::kCheck);
  EXPECT_EQ(auth.Admit(Header("alice:wrong3")).verdict, BasicAuth::Verdict::kBusy);
  // A check that runs, or is dropped unrun, gives its place back.
  EXPECT_FALSE(a.check());
  a = {};
  EXPECT_EQ(auth.Admit(Header("alice:wrong4")).verdict, BasicAuth::Verdict::kCheck);
  b = {};
  BasicAuth::Admission c = auth.Admit(Header("alice:pass-a"));
  ASSERT_EQ(c.verdict, BasicAuth::Verdict::kCheck);
  EXPECT_TRUE(c.check());
  // Cached successes never take a place.
  EXPECT_EQ(auth.Admit(Header("alice:pass-a")).verdict, BasicAuth::Verdict::kAllowed);
}

}  // namespace
}  // namespace zorvane::http
