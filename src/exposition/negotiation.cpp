/*
 * Chooses the exposition format and the compression that best suit two request headers. Both
 * negotiators cut their header at commas with SplitOutsideQuotes, have ParseEntry cut each part
 * again at semicolons into an Entry, and weigh that entry against fixed offers. The format side
 * ranks matches by specificity before weight; the encoding side keeps one weight per offer plus
 * one for the wildcard. No state survives a call, and Entry.value is a view into the caller's
 * header.
 */
#include "exposition/negotiation.h"

#include <array>
#include <charconv>
#include <optional>
#include <string>

#include "base/ascii.h"

namespace zorvane::exposition {
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view Trim(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(kBlanks);
  // Text made only of blanks ends here; otherwise substr would get npos as its start and throw
  // std::out_of_range.
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kBlanks) - begin + 1);
}

// Calls visit(part) for each part of text between separators that lie outside double quotes.
template <typename Visit>
void SplitOutsideQuotes(std::string_view text, char separator, Visit visit) {
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Inside quotes a backslash hides the next character, so \" does not close the string. A
    // backslash at the very end moves i past the size, which just ends the loop.
    if (quoted && c == '\\') {
      ++i;  // the escaped character, whatever it is
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == separator && !quoted) {
      visit(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // Runs even when nothing is left: n separators give n + 1 parts, and empty text gives one empty
  // part, so visitors must cope with empty ones. After an unclosed quote, the rest is a single
  // part.
  visit(text.substr(start));
}

// A parameter value without its quotes and escapes.
std::string Unquote(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  std::string out;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    // The bound keeps the closing quote from being consumed as an escaped character: in "a\" the
    // backslash itself is kept.
    if (value[i] == '\\' && i + 2 < value.size()) ++i;
    out.push_back(value[i]);
  }
  return out;
}

// A q-value between 0 and 1, or nothing when the text is not one.
std::optional<double> ParseQuality(std::string_view text) {
  text = Trim(text);
  double q = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), q);
  // The whole text must be consumed, so "0.5x" is rejected. The range test is written as a
  // negation so that a parsed NaN, which fails every comparison, is rejected too.
  if (error != std::errc() || end != text.data() + text.size() || !(q >= 0 && q <= 1)) {
    return std::nullopt;
  }
  return q;
}

// One entry of a header: the value before the first ';', its parameters and its weight.
struct Entry {
  std::string_view value;
  std::string version;
  std::string proto;
  std::string encoding;
  double q = 1;
  // Cleared by an unusable q; both negotiators then drop the whole entry instead of assuming a
  // weight.
  bool valid = true;
};

Entry ParseEntry(std::string_view text) {
  Entry entry;
  bool first = true;
  bool after_q = false;
  SplitOutsideQuotes(text, ';', [&](std::string_view part) {
    part = Trim(part);
    if (first) {
      entry.value = part;
      first = false;
      return;
    }
    const std::size_t equals = part.find('=');
    if (equals == std::string_view::npos || after_q) return;  // after q come extensions only
    const std::string_view name = Trim(part.substr(0, equals));
    const std::string_view value = Trim(part.substr(equals + 1));
    if (EqualsIgnoringCase(name, "q")) {
      const std::optional<double> q = ParseQuality(value);
      if (q) {
        entry.q = *q;
      } else {
        entry.valid = false;
      }
      after_q = true;
    } else if (EqualsIgnoringCase(name, "version")) {
      entry.version = Unquote(value);
    } else if (EqualsIgnoringCase(name, "proto")) {
      entry.proto = Unquote(value);
    } else if (EqualsIgnoringCase(name, "encoding")) {
      entry.encoding = Unquote(value);
    }
  });
  return entry;
}

// The best match of one offer so far: how specific the matching range is, and its weight.
struct Match {
  int specificity = -1;  // -1: no range matched
  double q = 0;

  void Offer(int s, double weight) {
    if (s > specificity || (s == specificity && weight > q)) {
      specificity = s;
      q = weight;
    }
  }
};

}  // namespace

Format NegotiateFormat(std::string_view accept) {
  Match text;
  Match proto;
  SplitOutsideQuotes(accept, ',', [&](std::string_view part) {
    const Entry entry = ParseEntry(part);
    if (!entry.valid || entry.value.empty()) return;
    std::string_view type = entry.value;
    std::string_view subtype = "*";
    if (const std::size_t slash = type.find('/'); slash != std::string_view::npos) {
      subtype = Trim(type.substr(slash + 1));
      type = Trim(type.substr(0, slash));
    } else if (type != "*") {
      return;
    }
    if (type == "*" && subtype == "*") {
      text.Offer(0, entry.q);
    } else if (EqualsIgnoringCase(type, "text") && subtype == "*") {
      text.Offer(1, entry.q);
    } else if (EqualsIgnoringCase(type, "text") && EqualsIgnoringCase(subtype, "plain")) {
      // Any other version, such as 1.0.0, makes no offer at all, so such an entry leaves the text
      // weight untouched.
      if (entry.version.empty()) {
        text.Offer(2, entry.q);
      } else if (entry.version == "0.0.4") {
        text.Offer(3, entry.q);
      }
    } else if (EqualsIgnoringCase(type, "application") &&
               EqualsIgnoringCase(subtype, "vnd.google.protobuf") &&
               EqualsIgnoringCase(entry.proto, "io.prometheus.client.MetricFamily") &&
               EqualsIgnoringCase(entry.encoding, "delimited")) {
      proto.Offer(3, entry.q);
    }
  });
  // The weight test matters when text has no match: "q=0" on the protobuf range would otherwise
  // tie at 0 and win on specificity, 3 against -1.
  if (proto.specificity < 0 || proto.q <= 0) return Format::kText;
  if (proto.q > text.q || (proto.q == text.q && proto.specificity > text.specificity)) {
    return Format::kProtoDelimited;
  }
  return Format::kText;
}

Encoding NegotiateEncoding(std::string_view accept_encoding) {
  constexpr std::array<std::pair<std::string_view, Encoding>, 3> kOffers{{
      {"identity", Encoding::kIdentity},
      {"gzip", Encoding::kGzip},
      {"zstd", Encoding::kZstd},
  }};
  // -1 means no entry named the offer, which must stay distinct from 0, an explicit refusal.
  std::array<double, kOffers.size()> explicit_q;
  explicit_q.fill(-1);
  double wildcard_q = -1;
  SplitOutsideQuotes(accept_encoding, ',', [&](std::string_view part) {
    const Entry entry = ParseEntry(part);
    if (!entry.valid) return;
    if (entry.value == "*") {
      wildcard_q = std::max(wildcard_q, entry.q);
      return;
    }
    for (std::size_t i = 0; i < kOffers.size(); ++i) {
      if (EqualsIgnoringCase(entry.value, kOffers[i].first)) {
        explicit_q[i] = std::max(explicit_q[i], entry.q);
      }
    }
  });
  Encoding best = Encoding::kIdentity;
  double best_q = 0;
  for (std::size_t i = 0; i < kOffers.size(); ++i) {
    // For "identity;q=0, *" the weights become 0, 1 and 1: identity's own 0 hides the wildcard,
    // and the strict comparison below keeps gzip over zstd. An offer with neither entry weighs -1
    // and cannot win.
    const double q = explicit_q[i] >= 0 ? explicit_q[i] : wildcard_q;
    if (q > best_q) {
      best_q = q;
      best = kOffers[i].second;
    }
  }
  return best;
}

std::string_view EncodingToken(Encoding encoding) {
  switch (encoding) {
    case Encoding::kGzip: return "gzip";
    case Encoding::kZstd: return "zstd";
    case Encoding::kIdentity: break;
  }
  return "identity";
}

}  // namespace zorvane::exposition
