/*
 * Turns a stats dump into a map from instance name to counters in one pass over the lines. Parse()
 * tells lines apart by their indentation: a header at the margin picks the record, an indented
 * line ending in a colon picks the sub-section, and other indented lines are counters, which
 * Store() converts and puts where Field() points. The current record and sub-section carry over
 * from line to line, so the order of the lines decides where a value lands. The first value that
 * does not convert ends the parse, and the records read so far are not returned.
 */
#include "dumps/stats.h"

#include <cstdint>
#include <optional>

#include "dumps/lines.h"
#include "dumps/text.h"
#include "logging/logger.h"

namespace zorvane::dumps {
namespace {

// kNone means that no sub-section is open, as for counters directly under the instance. kOther is
// a sub-section with an unlisted name: its counters must still be integers but are not stored.
enum class Section { kNone, kOther, kAdvertisements, kPacketErrors, kAuthErrors, kPriorityZero };

Section SectionOf(std::string_view name) {
  if (name == "Advertisements") return Section::kAdvertisements;
  if (name == "Packet Errors") return Section::kPacketErrors;
  if (name == "Authentication Errors") return Section::kAuthErrors;
  if (name == "Priority Zero") return Section::kPriorityZero;
  return Section::kOther;
}

// The field of a counter, or null for a pair the table does not list.
std::int64_t* Field(VRRPStats& s, Section section, std::string_view name) {
  // The section is part of the key because names repeat: "Invalid Type" is InvalidTypeRcvd under
  // packet errors but InvalidAuthType under authentication errors.
  switch (section) {
    case Section::kAdvertisements:
      if (name == "Received") return &s.AdvertRcvd;
      if (name == "Sent") return &s.AdvertSent;
      return nullptr;
    case Section::kPacketErrors:
      if (name == "Length") return &s.PacketLenErr;
      if (name == "TTL") return &s.IPTTLErr;
      if (name == "Invalid Type") return &s.InvalidTypeRcvd;
      if (name == "Advertisement Interval") return &s.AdvertIntervalErr;
      if (name == "Address List") return &s.AddrListErr;
      return nullptr;
    case Section::kAuthErrors:
      if (name == "Invalid Type") return &s.InvalidAuthType;
      if (name == "Type Mismatch") return &s.AuthTypeMismatch;
      if (name == "Failure") return &s.AuthFailure;
      return nullptr;
    case Section::kPriorityZero:
      if (name == "Received") return &s.PRIZeroRcvd;
      if (name == "Sent") return &s.PRIZeroSent;
      return nullptr;
    case Section::kNone:
      if (name == "Became master") return &s.BecomeMaster;
      if (name == "Released master") return &s.ReleaseMaster;
      return nullptr;
    case Section::kOther:
      return nullptr;
  }
  return nullptr;
}

// Both views point into the line they were cut from, so a Counter must be used up before the next
// line is read.
struct Counter {
  std::string_view name;
  std::string_view value;
};

// Name and value of a counter line; false for a line without a colon.
bool SplitCounter(std::string_view line, Counter& counter) {
  line = Trim(line);
  if (line.find(':') == std::string_view::npos) return false;
  // Text after a second colon is dropped: "Sent: 5: x" gives the value "5".
  TwoPieces pieces = FirstTwoPieces(line, ':');
  counter = {Trim(pieces.first), Trim(pieces.second)};
  return true;
}

// Converts and, when the pair is listed, stores the counter. Fails on a non-integer value.
Status Store(VRRPStats* current, Section section, const Counter& counter) {
  // Converted before anything else is looked at, so a bad value fails the parse even when the
  // counter is unlisted or has no record to go to.
  Result<std::int64_t> number = ParseInteger(counter.value);
  if (!number) {
    logging::error("Unknown metric value from keepalived.stats",
                   {{"key", std::string(counter.name)},
                    {"val", std::string(counter.value)},
                    {"error", number.error()}});
    return number.error();
  }
  if (current == nullptr) return Ok();
  if (std::int64_t* field = Field(*current, section, counter.name)) *field = *number;
  return Ok();
}

Result<VRRPStatsMap> Parse(LineReader& lines) {
  VRRPStatsMap result;
  // Points into result. Inserting into a std::map does not move its other elements, so the pointer
  // stays good as records are added.
  VRRPStats* current = nullptr;
  // Not reset by an instance header: a sub-section left open stays open for the next instance.
  Section section = Section::kNone;
  std::string_view line;
  while (lines.Next(line)) {
    if (line.starts_with("VRRP Instance")) {
      if (std::optional<std::string_view> name = HeaderName(line, ':')) {
        auto it = result.find(*name);
        if (it == result.end()) it = result.emplace(std::string(*name), VRRPStats{}).first;
        it->second = VRRPStats{};
        // Like the data dump's reader, a header without a name keeps its record but files
        // nothing under it.
        current = name->empty() ? nullptr : &it->second;
        continue;
      }
    }
    // Tested before the counters, so a name with nothing at all after its colon opens a
    // sub-section instead of failing as an empty number.
    if (line.starts_with("  ") && line.ends_with(':')) {
      section = SectionOf(Trim(FirstTwoPieces(Trim(line), ':').first));
      continue;
    }
    // Has to come before the two-blank test, which these lines would pass as well.
    if (line.starts_with("    ")) {
      Counter counter;
      // With no sub-section open the line is skipped unconverted, so its value need not be a
      // number.
      if (section == Section::kNone || !SplitCounter(line, counter)) continue;
      if (Status st = Store(current, section, counter); !st) return st.error();
      continue;
    }
    if (line.starts_with("  ")) {
      Counter counter;
      if (!SplitCounter(line, counter)) continue;
      // Looked up as a top-level counter whatever sub-section was open, which is then closed. A
      // line without a colon has already been skipped and leaves the sub-section open.
      if (Status st = Store(current, Section::kNone, counter); !st) return st.error();
      section = Section::kNone;
    }
  }
  return result;
}

}  // namespace

Result<VRRPStatsMap> ParseStats(std::string_view text) {
  LineReader lines(text);
  return Parse(lines);
}

Result<VRRPStatsMap> ParseStats(LineReader& lines) { return Parse(lines); }

}  // namespace zorvane::dumps
