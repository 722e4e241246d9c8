/*
 * Checks scrapes from registry to response bytes, undoing compression and protobuf encoding with
 * zlib, zstd and protobuf directly. SmallRegistry supplies the samples for the success cases, and
 * ExpectedText gathers the same registry again to build the reference, which works because its
 * collector sends the same samples on each run. Gunzip and Unzstd carry their own expectations, so
 * a malformed stream fails the test that called them.
 */
#include "exposition/scrape.h"

#include <gmock/gmock.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <cmath>
#include <random>

#include "exposition/compression.h"
#include "exposition/exposition.pb.h"
#include "exposition/text_format.h"
#include "support/test_collectors.h"

namespace zorvane::exposition {
namespace {

using testing::MakeDesc;
using testing::RegistryWith;
using testing::SendRaw;

constexpr std::string_view kProtoAccept =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

// One family for each metric type, with the awkward content the formats must carry: backslashes,
// quotes and newlines, non-ASCII bytes, a negative value, a NaN and a metric without labels.
std::unique_ptr<Registry> SmallRegistry() {
  return RegistryWith([](SampleSink& sink) {
    const DescPtr requests = MakeDesc("requests_total", "Requests.", {"path", "code"});
    const DescPtr temp = MakeDesc("temperature_celsius", "Temp\\erature.\nSecond line.", {"room"});
    const DescPtr up = MakeDesc("up", "Up.", {});
    for (int i = 0; i < 50; ++i) {
      // Multiples of 1000.5 this small are exact in binary, so the decoded doubles can be compared
      // with EXPECT_EQ. The fifty similar lines also give the compressors something to shrink.
      SendRaw(sink, requests, MetricType::kCounter, i * 1000.5, {"/p" + std::to_string(i), "200"});
    }
    // The literal is split after \xBC because a hex escape takes every hex digit that follows, and
    // the "c" of "che" is one.
    SendRaw(sink, temp, MetricType::kGauge, -1.5, {"K\xC3\xBC" "che \"a\\b\"\n"});
    SendRaw(sink, temp, MetricType::kGauge, std::nan(""), {"cellar"});
    SendRaw(sink, up, MetricType::kUntyped, 1);
  });
}

// Dereferences the result of Gather unchecked, so it is only for registries whose gathering
// succeeds.
std::string ExpectedText(const Registry& registry) {
  std::string text;
  WriteText(*registry.Gather(), text);
  return text;
}

std::string Gunzip(std::string_view data) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);  // gzip wrapper only
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[4096];
  int rc;
  // inflate returns Z_OK while it makes progress. Truncated input ends in Z_BUF_ERROR instead of
  // looping forever, and the check for Z_STREAM_END then reports it.
  do {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    // Only the filled part of the buffer counts; avail_out is what inflate left unused.
    out.append(buffer, sizeof buffer - stream.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(stream.avail_in, 0u) << "bytes after the gzip member";
  inflateEnd(&stream);
  return out;
}

std::string Unzstd(std::string_view data) {
  // The output is sized from the frame header, so this helper works only for frames that state
  // their content size.
  const unsigned long long size = ZSTD_getFrameContentSize(data.data(), data.size());
  EXPECT_NE(size, ZSTD_CONTENTSIZE_ERROR);
  EXPECT_NE(size, ZSTD_CONTENTSIZE_UNKNOWN);
  std::string out(size, '\0');
  const std::size_t n = ZSTD_decompress(out.data(), out.size(), data.data(), data.size());
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  out.resize(n);
  return out;
}

TEST(ScrapeTest, TextUncompressedByDefault) {
  auto registry = SmallRegistry();
  const ScrapeResponse response = Scrape(*registry, "", "");
  EXPECT_EQ(response.status, 200);
  // Comparing the whole list also pins the header order and proves that no Content-Encoding is
  // sent.
  EXPECT_EQ(response.headers,
            (std::vector<std::pair<std::string, std::string>>{
                {"Content-Type", "text/plain; version=0.0.4; charset=utf-8"},
                {"Vary", "Accept-Encoding"}}));
  EXPECT_EQ(response.body, ExpectedText(*registry));
  // The leading newline ties the match to the start of a line, and the sample without labels is
  // expected to have no braces.
  EXPECT_THAT(response.body, ::testing::HasSubstr("\nup 1\n"));
}

TEST(ScrapeTest, CompressedBodiesDecodeWithTheLibrariesOwnDecoders) {
  auto registry = SmallRegistry();
  const std::string text = ExpectedText(*registry);

  const ScrapeResponse gzip = Scrape(*registry, "*/*", "gzip, deflate");
  EXPECT_EQ(gzip.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(gzip.Header("Vary"), "Accept-Encoding");
  EXPECT_LT(gzip.body.size(), text.size());
  EXPECT_EQ(Gunzip(gzip.body), text);

  // zstd needs the higher weight here, since a tie with gzip would go to gzip.
  const ScrapeResponse zstd = Scrape(*registry, "", "zstd;q=1, gzip;q=0.5");
  EXPECT_EQ(zstd.Header("Content-Encoding"), "zstd");
  EXPECT_EQ(Unzstd(zstd.body), text);

  EXPECT_EQ(Scrape(*registry, "", "identity").Header("Content-Encoding"), "");
}

// The gzip output starts small and grows as needed: input that does not shrink, or shrinks
// less than metric text, must come out whole all the same.
TEST(ScrapeTest, GzipOfAnyInputDecodesWhetherItShrinksOrNot) {
  // The fixed seed gives the same noise on every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string noise(300 * 1024, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  std::string text;
  while (text.size() < 1024 * 1024) text.append("keepalived_vrrp_state{iname=\"VI_1\"} 2\n");
  const struct {
    const char* what;
    std::string input;
  } cases[] = {{"empty", ""}, {"one byte", "x"}, {"metric text", text}, {"random bytes", noise}};
  // The empty input matters too: it must still give a complete gzip member, or Gunzip would not
  // reach Z_STREAM_END.
  for (const auto& c : cases) {
    Result<std::string> compressed = Compress(Encoding::kGzip, c.input);
    ASSERT_TRUE(compressed.ok()) << c.what;
    EXPECT_EQ(Gunzip(*compressed), c.input) << c.what;
  }
}

TEST(ScrapeTest, ProtobufDecodesToTheGatheredFamilies) {
  auto registry = SmallRegistry();
  for (const std::string_view encoding : {"identity", "gzip", "zstd"}) {
    const ScrapeResponse response = Scrape(*registry, kProtoAccept, encoding);
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.Header("Content-Type"),
              "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
              "encoding=delimited");
    std::string body = response.body;
    if (encoding == "gzip") body = Gunzip(body);
    if (encoding == "zstd") body = Unzstd(body);

    google::protobuf::io::ArrayInputStream stream(body.data(), static_cast<int>(body.size()));
    std::vector<io::prometheus::client::MetricFamily> decoded;
    for (;;) {
      io::prometheus::client::MetricFamily family;
      bool clean_eof = false;
      // The parser returns false both at the end of the data and on a bad message; only clean_eof
      // tells them apart, being true when the stream ended exactly between two messages.
      if (!google::protobuf::util::ParseDelimitedFromZeroCopyStream(&family, &stream,
                                                                    &clean_eof)) {
        EXPECT_TRUE(clean_eof) << "a truncated or corrupt message";
        break;
      }
      decoded.push_back(std::move(family));
    }
    // An ASSERT, because the indexing below would run out of bounds with fewer families.
    ASSERT_EQ(decoded.size(), 3u) << encoding;
    const auto& requests = decoded[0];
    EXPECT_EQ(requests.name(), "requests_total");
    EXPECT_EQ(requests.help(), "Requests.");
    EXPECT_EQ(requests.type(), io::prometheus::client::COUNTER);
    ASSERT_EQ(requests.metric_size(), 50);
    // SmallRegistry declares path before code, but the gathered labels come with code first.
    EXPECT_EQ(requests.metric(0).label(0).name(), "code");
    EXPECT_EQ(requests.metric(0).label(1).name(), "path");
    EXPECT_EQ(requests.metric(0).label(1).value(), "/p0");
    // "/p0" and "/p1" come first both in sending order and in string order, so these checks hold
    // under either.
    EXPECT_EQ(requests.metric(1).label(1).value(), "/p1");
    EXPECT_EQ(requests.metric(1).counter().value(), 1000.5);
    // Only the sub-message that fits the family's type may be set.
    EXPECT_FALSE(requests.metric(1).has_gauge());

    const auto& temp = decoded[1];
    EXPECT_EQ(temp.help(), "Temp\\erature.\nSecond line.");  // raw, no escaping in protobuf
    EXPECT_EQ(temp.type(), io::prometheus::client::GAUGE);
    EXPECT_EQ(temp.metric(0).label(0).value(), "K\xC3\xBC" "che \"a\\b\"\n");
    EXPECT_EQ(temp.metric(0).gauge().value(), -1.5);
    // NaN is unequal to itself, so EXPECT_EQ could not check this value.
    EXPECT_TRUE(std::isnan(temp.metric(1).gauge().value()));

    EXPECT_EQ(decoded[2].type(), io::prometheus::client::UNTYPED);
    EXPECT_EQ(decoded[2].metric(0).untyped().value(), 1);
    EXPECT_EQ(decoded[2].metric(0).label_size(), 0);
  }
}

TEST(ScrapeTest, GatheringFailureAnswers500WithTheErrorText) {
  // Declared before the registry because the collector captures it by reference and must find it
  // alive at every gathering. Sending the same label value twice is what makes gathering fail.
  const DescPtr desc = MakeDesc("x", "help", {"label"});
  auto registry = RegistryWith([&](SampleSink& sink) {
    SendRaw(sink, desc, MetricType::kGauge, 1, {"a"});
    SendRaw(sink, desc, MetricType::kGauge, 1, {"a"});
  });
  // Whatever was negotiated, the error goes out as plain, uncompressed text.
  const ScrapeResponse response = Scrape(*registry, kProtoAccept, "gzip");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.headers, (std::vector<std::pair<std::string, std::string>>{
                                  {"Content-Type", "text/plain; charset=utf-8"},
                                  {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(response.body,
            "An error has occurred while serving metrics:\n\n"
            "collected metric \"x\" { label:<name:\"label\" value:\"a\" > gauge:<value:1 > } was "
            "collected before with the same name and label values\n");
}

TEST(ScrapeTest, EmptyRegistryAnswersAnEmptyBody) {
  Registry registry;
  const ScrapeResponse text = Scrape(registry, "", "");
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.body, "");
  // An empty body is compressed like any other: the response carries a zstd frame that states a
  // content size of 0 and decodes to nothing.
  const ScrapeResponse zstd = Scrape(registry, kProtoAccept, "zstd");
  EXPECT_EQ(zstd.status, 200);
  EXPECT_EQ(Unzstd(zstd.body), "");
}

}  // namespace
}  // namespace zorvane::exposition
