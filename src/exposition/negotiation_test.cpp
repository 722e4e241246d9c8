#include "exposition/negotiation.h"

#include <gtest/gtest.h>

namespace zorvane::exposition {
namespace {

constexpr std::string_view kProto =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

TEST(NegotiateFormatTest, Table) {
  const std::string proto(kProto);
  const std::pair<std::string, Format> cases[] = {
      {"", Format::kText},
      {"*/*", Format::kText},
      {"text/plain", Format::kText},
      {"application/json", Format::kText},  // nothing acceptable: text anyway
      {proto, Format::kProtoDelimited},
      // What Prometheus sends with native histograms enabled, and without.
      {proto + ";q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.2", Format::kProtoDelimited},
      {"application/openmetrics-text;version=1.0.0;q=0.5,application/openmetrics-text;"
       "version=0.0.1;q=0.4,text/plain;version=0.0.4;q=0.3,*/*;q=0.2",
       Format::kText},
      // Weights decide, then the more specific range, then text.
      {"text/plain;version=0.0.4;q=0.8, " + proto + ";q=0.5", Format::kText},
      {proto + ";q=0.5, */*;q=0.6", Format::kText},
      {proto + ", */*", Format::kProtoDelimited},
      {proto + ", text/plain;version=0.0.4", Format::kText},
      {"text/plain;version=0.0.4, " + proto, Format::kText},
      {"text/plain;q=0, " + proto + ";q=0.1", Format::kProtoDelimited},
      {proto + ";q=0", Format::kText},
      {"text/plain;version=1.0.0, " + proto + ";q=0.1", Format::kProtoDelimited},
      // The protobuf range needs both parameters, with these values.
      {"application/vnd.google.protobuf", Format::kText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily", Format::kText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
       Format::kText},
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited", Format::kText},
      {"application/*", Format::kText},
      // Case, blanks and quotes are tolerated.
      {"  APPLICATION/Vnd.Google.Protobuf ; Proto=\"io.prometheus.client.MetricFamily\" ; "
       "ENCODING = delimited ; Q = 0.9 , text/plain ; q=0.5",
       Format::kProtoDelimited},
      // Malformed entries are skipped, never fatal.
      {proto + ";q=abc, text/plain;q=0.1", Format::kText},
      {proto + ";q=2", Format::kText},
      {",,;;,=,/;q=,", Format::kText},
      {"text/plain;version=\"a,b\"," + proto, Format::kProtoDelimited},
  };
  for (const auto& [accept, expected] : cases) {
    EXPECT_EQ(NegotiateFormat(accept), expected) << "Accept: " << accept;
  }
}

TEST(NegotiateEncodingTest, Table) {
  const std::pair<std::string_view, Encoding> cases[] = {
      {"", Encoding::kIdentity},
      {"gzip", Encoding::kGzip},
      {"zstd", Encoding::kZstd},
      {"gzip, deflate, br", Encoding::kGzip},
      {"deflate, br", Encoding::kIdentity},  // unknown codings are ignored
      {"gzip, zstd", Encoding::kGzip},       // equal weight: the earlier offer
      {"zstd, gzip", Encoding::kGzip},       // offer order, not header order
      {"gzip;q=0.5, zstd", Encoding::kZstd},
      {"gzip;q=0.5, zstd;q=0.8, identity;q=0.9", Encoding::kIdentity},
      {"*", Encoding::kIdentity},            // "*" matches every offer: identity comes first
      {"identity;q=0, *", Encoding::kGzip},
      {"identity;q=0, gzip;q=0, *;q=0.3", Encoding::kZstd},
      {"gzip;q=0, *", Encoding::kIdentity},  // an explicit q=0 beats "*"
      {"*;q=0, zstd", Encoding::kZstd},
      {"gzip;q=0", Encoding::kIdentity},
      {"identity;q=0", Encoding::kIdentity},  // nothing acceptable: uncompressed anyway
      {"*;q=0", Encoding::kIdentity},
      {"GZIP", Encoding::kGzip},
      {"  zstd ; Q=1.0 ,gzip;q=0.999", Encoding::kZstd},
      {"gzip;q=1.5, zstd;q=0.1", Encoding::kZstd},  // an invalid q drops the entry
      {"gzip;q=, zstd;q=0.1", Encoding::kZstd},
      {"gzip;level=9;q=0.2, zstd;q=0.1", Encoding::kGzip},
      {"x-gzip, compress", Encoding::kIdentity},
      {",;,", Encoding::kIdentity},
  };
  for (const auto& [header, expected] : cases) {
    EXPECT_EQ(NegotiateEncoding(header), expected) << "Accept-Encoding: " << header;
  }
}

}  // namespace
}  // namespace zorvane::exposition
