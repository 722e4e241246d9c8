// Content negotiation of a scrape: the exposition format from the Accept header and the
// compression from Accept-Encoding, both with q-values. Tokens are case-insensitive, blanks
// around separators are ignored, malformed entries are skipped, and neither parser ever fails:
// a header that accepts nothing we offer gets the default.
#pragma once

#include <string_view>

namespace zorvane::exposition {

enum class Format { kText, kProtoDelimited };

// Offers, in order: the text format 0.0.4 ("text/plain" with version 0.0.4 or none, "text/*",
// "*/*"), then "application/vnd.google.protobuf" with proto=io.prometheus.client.MetricFamily
// and encoding=delimited. Each offer weighs the q of its most specific matching media range
// (the protobuf offer only matches its own, explicit range). The heavier offer wins; on equal
// weight the one matched by the more specific range, and then text. No header, or one that
// accepts neither, gives text.
Format NegotiateFormat(std::string_view accept);

enum class Encoding { kIdentity, kGzip, kZstd };

// Offers, in order: "identity", "gzip", "zstd". An offer weighs the q of its own entry, or else
// that of "*"; q=0 excludes it. The heaviest offer with a weight above 0 wins, the earlier offer
// on a tie. Unknown codings are ignored. No header, or one that excludes every offer (even
// "identity;q=0"), gives identity: the body then goes out uncompressed rather than not at all.
Encoding NegotiateEncoding(std::string_view accept_encoding);

// "gzip", "zstd", or "identity".
std::string_view EncodingToken(Encoding encoding);

}  // namespace zorvane::exposition
