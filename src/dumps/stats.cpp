#include "dumps/stats.h"

#include <fmt/format.h>

#include <cstdint>
#include <map>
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

// The record that counter lines are filed under: the instance of the last header, when that
// header named one that was not named before.
struct Current {
  std::string_view name;
  VRRPStats* stats = nullptr;
  bool* counted = nullptr;  // set once a counter of the table is stored
};

std::string_view SectionName(Section section) {
  switch (section) {
    case Section::kAdvertisements:
      return "Advertisements";
    case Section::kPacketErrors:
      return "Packet Errors";
    case Section::kAuthErrors:
      return "Authentication Errors";
    case Section::kPriorityZero:
      return "Priority Zero";
    case Section::kNone:
    case Section::kOther:
      break;
  }
  return {};
}

// Converts and, when the pair is listed, stores the counter. Fails on a non-integer value, and
// on a negative one that would be stored.
Status Store(const Current& current, Section section, const Counter& counter) {
  Result<std::int64_t> number = ParseInteger(counter.value);
  if (!number) {
    logging::error("Unknown metric value from keepalived.stats",
                   {{"key", std::string(counter.name)},
                    {"val", std::string(counter.value)},
                    {"error", number.error()}});
    return number.error();
  }
  if (current.stats == nullptr) return Ok();
  std::int64_t* field = Field(*current.stats, section, counter.name);
  if (field == nullptr) return Ok();
  if (*number < 0) {
    const std::string_view in = SectionName(section);
    Error err = NegativeValue(current.name, in.empty() ? std::string(counter.name)
                                                       : fmt::format("{}: {}", in, counter.name),
                              *number);
    logging::error("Negative counter in keepalived.stats", {{"error", err}});
    return err;
  }
  *field = *number;
  *current.counted = true;
  return Ok();
}

Result<VRRPStatsMap> Parse(LineReader& lines) {
  VRRPStatsMap result;
  // Per instance: whether a counter of the table was stored, and whether a second header of
  // its name was warned of. The keys view those of `result`.
  struct Seen {
    bool counted = false;
    bool repeated = false;
  };
  std::map<std::string_view, Seen> seen;
  Current current;
  Section section = Section::kNone;
  std::string_view line;
  while (lines.Next(line)) {
    if (line.starts_with("VRRP Instance")) {
      if (std::optional<std::string_view> name = HeaderName(line, ':')) {
        auto [it, added] = result.try_emplace(std::string(*name));
        Seen& instance = seen[it->first];
        current = Current{};
        if (!added) {
          // As in the data dump, only a forged dump names an instance twice: the first is
          // kept, the counters under the second go nowhere.
          if (!instance.repeated) {
            logging::warning("VRRP instance listed twice in the stats dump, the first is kept",
                             {{"iname", it->first}});
          }
          instance.repeated = true;
          continue;
        }
        it->second.emplace();
        // Like the data dump's reader, a header without a name keeps its record but files
        // nothing under it.
        if (!name->empty()) current = Current{it->first, &*it->second, &instance.counted};
        continue;
      }
    }
    if (line.starts_with("  ") && line.ends_with(':')) {
      section = SectionOf(Trim(FirstTwoPieces(Trim(line), ':').first));
      continue;
    }
    if (line.starts_with("    ")) {
      Counter counter;
      if (section == Section::kNone || !SplitCounter(line, counter)) continue;
      if (Status st = Store(current, section, counter); !st) return st.error();
      continue;
    }
    if (line.starts_with("  ")) {
      Counter counter;
      if (!SplitCounter(line, counter)) continue;
      if (Status st = Store(current, Section::kNone, counter); !st) return st.error();
      section = Section::kNone;
    }
  }
  if (lines.error()) return *lines.error();
  // An instance without a counter would show every counter 0, which keepalived did not write.
  for (const auto& [name, instance] : seen) {
    if (!instance.counted) result.find(name)->second.reset();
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
