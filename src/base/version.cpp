/*
 * Turns version text into numbers, a pre-release part and metadata, writes it back in one
 * canonical form, and orders versions. Parse consumes a shrinking view from the left for the
 * numbers, then cuts the metadata off the end, and what remains must be the pre-release part.
 * Comparison looks at the numbers first and reaches ComparePrerelease only when they are equal and
 * both sides have a pre-release part.
 */
#include "base/version.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/excerpt.h"

namespace zorvane {
namespace {

// Plain ASCII ranges: the result does not depend on the locale, and bytes of multi-byte characters
// are refused.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsIdentChar(char c) { return IsDigit(c) || IsLetter(c) || c == '-' || c == '~'; }

// Dot-separated, non-empty identifiers of [0-9A-Za-z-~], the whole of `text`.
bool IsIdentifierList(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // The empty check is needed because all_of is true for an empty range; it is what refuses
    // "rc..1" and a trailing dot.
    if (part.empty() || !std::all_of(part.begin(), part.end(), IsIdentChar)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The parts are views into `text`, which must outlive them. There is at least one part, even for
// an empty text.
std::vector<std::string_view> SplitDots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsDigit);
}

// Pre-release parts compare identifier by identifier: numeric ones by value (shorter digit
// strings first, so no overflow), numeric below alphanumeric, others as text; a shorter list
// that is a prefix of the other is lower.
std::strong_ordering ComparePrerelease(std::string_view a, std::string_view b) {
  auto pa = SplitDots(a);
  auto pb = SplitDots(b);
  for (std::size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    bool na = AllDigits(pa[i]);
    bool nb = AllDigits(pb[i]);
    if (na && nb) {
      // Without leading zeros, the longer digit string is the larger number: 2 against 10 is
      // decided by length 1 against 2. A part of zeros only finds no other digit, so min turns
      // npos into the size and leaves an empty string, lower than any other number.
      auto ta = pa[i].substr(std::min(pa[i].find_first_not_of('0'), pa[i].size()));
      auto tb = pb[i].substr(std::min(pb[i].find_first_not_of('0'), pb[i].size()));
      if (ta.size() != tb.size()) return ta.size() <=> tb.size();
      if (auto c = ta.compare(tb); c != 0) return c <=> 0;
    } else if (na != nb) {
      return na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = pa[i].compare(pb[i]); c != 0) {
      // Text compares byte by byte, so capitals come before small letters: "RC" is lower than
      // "beta".
      return c <=> 0;
    }
  }
  return pa.size() <=> pb.size();
}

}  // namespace

Result<Version> Version::Parse(std::string_view text) {
  Version v;
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);

  // The numbers.
  while (true) {
    if (rest.empty() || !IsDigit(rest.front())) {
      return Errorf("malformed version: {:?}", QuotedExcerpt(text));
    }
    std::uint64_t n = 0;
    while (!rest.empty() && IsDigit(rest.front())) {
      const std::uint64_t digit = static_cast<std::uint64_t>(rest.front() - '0');
      // Tested before multiplying, since unsigned overflow would wrap silently. The maximum ends
      // in ...1615: with n at ...161, a digit 5 still fits, while 6 lowers the bound to ...160 and
      // is refused.
      if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        return Errorf("version number out of range: {:?}", QuotedExcerpt(text));
      }
      n = n * 10 + digit;
      rest.remove_prefix(1);
    }
    v.segments_.push_back(n);
    // The dot is consumed only when a digit follows. In "2.2." it stays in `rest` and is refused
    // below as neither "-" nor a letter.
    if (rest.size() >= 2 && rest.front() == '.' && IsDigit(rest[1])) {
      rest.remove_prefix(1);
      continue;
    }
    break;
  }

  // Build metadata, then the pre-release part before it.
  std::string_view metadata;
  // Metadata goes first, or the pre-release check would meet the "+" and fail. The cut is at the
  // first "+"; a second one, as in "1.2+a+b", is no identifier character.
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    metadata = rest.substr(plus + 1);
    if (!IsIdentifierList(metadata)) return Errorf("malformed version: {:?}", QuotedExcerpt(text));
    rest = rest.substr(0, plus);
  }
  if (!rest.empty()) {
    std::string_view pre;
    if (rest.front() == '-') {
      pre = rest.substr(1);
    } else if (IsLetter(rest.front())) {
      // "2.0beta" keeps the letter as part of the pre-release text, so it equals "2.0-beta" and
      // String writes it that way.
      pre = rest;
    } else {
      return Errorf("malformed version: {:?}", QuotedExcerpt(text));
    }
    if (!IsIdentifierList(pre)) return Errorf("malformed version: {:?}", QuotedExcerpt(text));
    v.prerelease_ = std::string(pre);
  }
  v.metadata_ = std::string(metadata);
  return v;
}

std::string Version::String() const {
  // Numbers are printed from their values, so a leading "v" and leading zeros are gone: "v007.01"
  // gives "7.1".
  std::string out = fmt::format("{}", fmt::join(segments_, "."));
  if (!prerelease_.empty()) out += "-" + prerelease_;
  if (!metadata_.empty()) out += "+" + metadata_;
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  const std::size_t n = std::max(a.segments_.size(), b.segments_.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t x = i < a.segments_.size() ? a.segments_[i] : 0;
    std::uint64_t y = i < b.segments_.size() ? b.segments_[i] : 0;
    if (x != y) return x <=> y;
  }
  const bool pa = !a.prerelease_.empty();
  const bool pb = !b.prerelease_.empty();
  // Only one side has a pre-release part, and that side is the lower: 1.4.0-rc1 comes before
  // 1.4.0.
  if (pa != pb) return pa ? std::strong_ordering::less : std::strong_ordering::greater;
  if (!pa) return std::strong_ordering::equal;
  return ComparePrerelease(a.prerelease_, b.prerelease_);
}

}  // namespace zorvane
