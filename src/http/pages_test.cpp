/*
 * Checks the page handlers, the path decoding and the metrics chain in memory, with no socket
 * involved. Tests that need a request build it with Req, pass it along with a fresh
 * ResponseWriter, then read the status, headers and body back from that writer. In the chain tests
 * RunChain goes first and ServeMetrics follows once it has returned true, both on one writer, so
 * the answer found there may come from either. Bodies filled by ServeMetrics are read through
 * Sent(), because a shared body leaves the writer's own text empty.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/favicon.h"
#include "http/health.h"
#include "http/landing_page.h"
#include "http/metrics_handler.h"
#include "http/request.h"
#include "support/test_collectors.h"

namespace zorvane::http {
namespace {

HttpRequest Req(std::string target, boost::beast::http::verb method = boost::beast::http::verb::get) {
  HttpRequest r;
  r.method(method);
  r.target(target);
  return r;
}

TEST(RequestPathTest, TakesThePathPartDecoded) {
  struct Case {
    std::string target, path;
  };
  // "%69" is 6 * 16 + 9 = 105, the letter i. "%2" lacks its second digit and "%zz" has no hex
  // digits, so both give an empty path, as does "*", which does not begin with a slash. An
  // absolute target loses its scheme, host and port, and becomes "/" when nothing follows the
  // host.
  for (const auto& c : std::vector<Case>{{"/metrics", "/metrics"},
                                         {"/metrics?x=1", "/metrics"},
                                         {"/metr%69cs", "/metrics"},
                                         {"/a%2", ""},
                                         {"/a%zz", ""},
                                         {"*", ""},
                                         {"http://host:80/healthz?q", "/healthz"},
                                         {"http://host", "/"}}) {
    EXPECT_EQ(RequestPath(c.target), c.path) << c.target;
  }
}

TEST(LandingPageTest, PageHoldsNameLinksAndVersionUnescaped) {
  auto page = NewLandingPage("", "zorvane",
                             {{"/metrics?a=1&b=<2>", "Metrics"}, {"/healthz", "Health Check"}},
                             "1.0.0");
  ASSERT_TRUE(page.ok());
  ResponseWriter w;
  // A POST gets the page as well, since the path alone decides the answer.
  page->ServeHTTP(w, Req("/", boost::beast::http::verb::post));
  EXPECT_EQ(w.result_int(), 200u);
  EXPECT_EQ(w[boost::beast::http::field::content_type], "text/html; charset=UTF-8");
  // ResponseBody derives from std::string, so this reference sees the response's own text, which
  // is where the page must be; a shared body would not show up here.
  const std::string& body = w.body();
  EXPECT_EQ(body, page->page());
  // Searching backwards from position 0 can match at the very start alone, which makes this a
  // prefix check.
  EXPECT_EQ(body.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(body.find("<title>zorvane</title>"), std::string::npos);
  EXPECT_NE(body.find("<h1>zorvane</h1>"), std::string::npos);
  EXPECT_NE(body.find(R"(type="image/x-icon" href="/favicon.ico")"), std::string::npos);
  EXPECT_NE(body.find(DefaultLandingPageCSS()), std::string::npos);
  auto metrics = body.find(R"(<a href="/metrics?a=1&b=<2>">Metrics</a>)");
  auto health = body.find(R"(<a href="/healthz">Health Check</a>)");
  // Both positions must be real before they are compared: npos is the largest value, so a missing
  // health link would otherwise pass as standing after the metrics link.
  ASSERT_NE(metrics, std::string::npos);
  ASSERT_NE(health, std::string::npos);
  EXPECT_LT(metrics, health);
  auto version = body.find(R"(<p class="version">Version: 1.0.0</p>)");
  ASSERT_NE(version, std::string::npos);
  EXPECT_GT(version, health);
}

TEST(LandingPageTest, OtherPathsGet404) {
  auto page = NewLandingPage("body{}", "zorvane", {}, "1.0.0");
  ASSERT_TRUE(page.ok());
  EXPECT_NE(page->page().find("body{}"), std::string::npos);
  // The match is exact: a trailing slash or a doubled one is enough to miss "/", and the routes of
  // other handlers get no special treatment here.
  for (std::string target : {"/index.html", "/metrics/", "/healthz/", "//"}) {
    ResponseWriter w;
    page->ServeHTTP(w, Req(target));
    EXPECT_EQ(w.result_int(), 404u) << target;
    EXPECT_EQ(w.body(), "404 page not found\n");
    EXPECT_EQ(w[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(w["X-Content-Type-Options"], "nosniff");
  }
}

// Reads four bytes, lowest first, starting from the highest one. The bytes a8 10 00 00 give 0, 0,
// 0x10 and then 0x10a8, which is 4264. The cast to unsigned char matters where char is signed: a8
// would widen to a negative number and set all the upper bits. The caller makes sure that at + 3
// is inside the string.
std::uint32_t U32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

TEST(FaviconTest, IsOne32x32IconOf32Bits) {
  Favicon icon;
  ResponseWriter w;
  icon.ServeHTTP(w, Req("/favicon.ico", boost::beast::http::verb::delete_));
  EXPECT_EQ(w.result_int(), 200u);
  EXPECT_EQ(w[boost::beast::http::field::content_type], "image/x-icon");
  const std::string& b = w.body();
  // 22 bytes of icon header and directory entry plus 4264 of image: a 40-byte bitmap header, 32 *
  // 32 * 4 = 4096 bytes of pixels and a mask of 32 rows of 4 bytes, 128. The assertion stops the
  // test on a short body, before the fixed offsets below are read.
  ASSERT_EQ(b.size(), 4286u);
  // The explicit length is needed because the literal starts with a null byte and would otherwise
  // make an empty string.
  EXPECT_EQ(b.substr(0, 6), std::string("\0\0\1\0\1\0", 6));
  EXPECT_EQ(static_cast<unsigned char>(b[6]), 32);  // width
  EXPECT_EQ(static_cast<unsigned char>(b[7]), 32);  // height
  EXPECT_EQ(U32(b, 14), 4264u);                      // image bytes
  EXPECT_EQ(U32(b, 18), 22u);                        // image offset
  EXPECT_EQ(U32(b, 22), 40u);                        // bitmap header size
  EXPECT_EQ(U32(b, 26), 32u);                        // width
  EXPECT_EQ(U32(b, 30), 64u);                        // picture and mask
  EXPECT_EQ(static_cast<unsigned char>(b[36]), 32);  // bits per pixel
  EXPECT_EQ(U32(b, 38), 0u);                         // no compression
}

TEST(HealthTest, AnswersOkForAnyMethod) {
  Handler health = HealthzHandler("zorvane");
  for (auto method : {boost::beast::http::verb::get, boost::beast::http::verb::post,
                      boost::beast::http::verb::head, boost::beast::http::verb::put}) {
    ResponseWriter w;
    health(w, Req("/healthz", method));
    EXPECT_EQ(w.result_int(), 200u);
    EXPECT_EQ(w[boost::beast::http::field::content_type], "application/json");
    EXPECT_EQ(w.body(), "{\"status\":\"ok\",\"message\":\"zorvane is running normally.\"}\n");
  }
}

TEST(HealthTest, EncodingEscapesHtmlCharacters) {
  // The bytes e2 80 a8 are U+2028 in UTF-8, which comes out as an escape, while c3 a9, an accented
  // letter, passes through unchanged.
  auto body = EncodeHealthzResponse({"ok", "a<b>&\"c\"\xe2\x80\xa8 \xc3\xa9"});
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body,
            "{\"status\":\"ok\",\"message\":\"a\\u003cb\\u003e\\u0026\\\"c\\\"\\u2028 \xc3\xa9\"}\n");
}

TEST(ChainTest, FirstRefusalStopsTheChainAndTheScrape) {
  int second_ran = 0;
  int gathered = 0;
  auto registry = exposition::testing::RegistryWith([&](exposition::SampleSink&) { ++gathered; });
  std::vector<HandlerFunc> chain{
      [](Request& r) {
        // The error comes before Fail, which copies its message into the body; in the other order
        // the body would be empty. It is also the error, not the status, that makes RunChain stop.
        r.error = Error("rate limited");
        r.Fail(429);
      },
      [&](Request&) { ++second_ran; }};
  HttpRequest req = Req("/metrics");
  ResponseWriter w;
  exposition::SharedScrapes scrapes(std::move(registry));
  if (RunChain(chain, req, w)) ServeMetrics(scrapes, w, req);
  EXPECT_EQ(second_ran, 0);
  EXPECT_EQ(gathered, 0);
  EXPECT_EQ(w.result_int(), 429u);
  EXPECT_EQ(w[boost::beast::http::field::content_type], "text/html");
  EXPECT_EQ(w.body(), "rate limited");
}

TEST(ChainTest, PassingChainServesTheMetrics) {
  std::vector<std::string> ran;
  auto registry = exposition::testing::RegistryWith([](exposition::SampleSink& sink) {
    exposition::testing::SendRaw(sink, exposition::testing::MakeDesc("up", "Up."),
                                 exposition::MetricType::kGauge, 1);
  });
  std::vector<HandlerFunc> chain{[&](Request&) { ran.push_back("a"); },
                                 [&](Request&) { ran.push_back("b"); }};
  HttpRequest req = Req("/metrics", boost::beast::http::verb::post);
  ResponseWriter w;
  // These steps leave the writer untouched, so what is checked below comes from ServeMetrics.
  ASSERT_TRUE(RunChain(chain, req, w));
  exposition::SharedScrapes scrapes(std::move(registry));
  ServeMetrics(scrapes, w, req);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(w.result_int(), 200u);
  EXPECT_EQ(w.body().Sent(), "# HELP up Up.\n# TYPE up gauge\nup 1\n");
}

TEST(MetricsTest, FailedGatheringAnswers500) {
  auto desc = exposition::testing::MakeDesc("dup", "Dup.", {"a"});
  auto registry = exposition::testing::RegistryWith([&](exposition::SampleSink& sink) {
    // Two samples with the same descriptor and the same label value "x" collide, which makes the
    // gathering fail even though their values differ.
    exposition::testing::SendRaw(sink, desc, exposition::MetricType::kGauge, 1, {"x"});
    exposition::testing::SendRaw(sink, desc, exposition::MetricType::kGauge, 2, {"x"});
  });
  HttpRequest req = Req("/metrics");
  // Asking for gzip gives the later check its point: the error answer must carry no
  // Content-Encoding even when compression was acceptable.
  req.set(boost::beast::http::field::accept_encoding, "gzip");
  ResponseWriter w;
  exposition::SharedScrapes scrapes(std::move(registry));
  ServeMetrics(scrapes, w, req);
  EXPECT_EQ(w.result_int(), 500u);
  EXPECT_EQ(w[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(w.count(boost::beast::http::field::content_encoding), 0u);
  EXPECT_EQ(w.body().Sent().rfind("An error has occurred while serving metrics:\n\n", 0), 0u);
}

}  // namespace
}  // namespace zorvane::http
