#include "dumps/json.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/ascii.h"
#include "base/excerpt.h"
#include "dumps/text.h"
#include "logging/logger.h"

namespace zorvane::dumps {
namespace {

using Json = nlohmann::json;

// Where the next value goes.
enum class Slot {
  kTop,         // the document: an array or null
  kElement,     // an element of the top array: an object or null
  kData,        // "data": an object or null
  kStats,       // "stats": an object or null
  kText,        // a text field
  kInteger,     // an integer field
  kSeconds,     // "last_transition": a number of seconds, with or without a fraction
  kTextList,    // "vips", "evips": an array of strings or null
  kListEntry,   // an entry of such an array: a string or null
  kSkip,        // the value of an unknown key: anything
};

// Objects and arrays being read.
enum class Frame { kList, kElement, kData, kStats, kTextList, kSkip };

// Pairs a key with the member its value lands in. The structs below do the same for other member
// types, since a pointer to member is tied to its type. key() does not stop at a match, so the
// keys accepted within one object must differ by more than case.
struct TextField {
  std::string_view key;
  std::string VRRPData::*field;
};
constexpr std::array kTextFields{
    TextField{"iname", &VRRPData::IName},
    TextField{"ifp_ifname", &VRRPData::Intf},
};

struct IntegerField {
  std::string_view key;
  std::int64_t VRRPData::*field;
};
constexpr std::array kDataIntegers{
    IntegerField{"garp_delay", &VRRPData::GArpDelay},
};

// Integer fields the dump may lack: left empty when absent or null.
struct OptionalIntegerField {
  std::string_view key;
  std::optional<std::int64_t> VRRPData::*field;
};
constexpr std::array kOptionalIntegers{
    OptionalIntegerField{"state", &VRRPData::State},
    OptionalIntegerField{"vrid", &VRRPData::VRID},
    OptionalIntegerField{"wantstate", &VRRPData::WantState},
    OptionalIntegerField{"base_priority", &VRRPData::BasePriority},
    OptionalIntegerField{"effective_priority", &VRRPData::EffectivePriority},
};

struct ListField {
  std::string_view key;
  std::vector<std::string> VRRPData::*field;
};
constexpr std::array kListFields{
    ListField{"vips", &VRRPData::VIPs},
    ListField{"evips", &VRRPData::ExcludedVIPs},
};

struct CounterField {
  std::string_view key;
  std::int64_t VRRPStats::*field;
};
constexpr std::array kCounters{
    CounterField{"advert_rcvd", &VRRPStats::AdvertRcvd},
    CounterField{"advert_sent", &VRRPStats::AdvertSent},
    CounterField{"become_master", &VRRPStats::BecomeMaster},
    CounterField{"release_master", &VRRPStats::ReleaseMaster},
    CounterField{"packet_len_err", &VRRPStats::PacketLenErr},
    CounterField{"advert_interval_err", &VRRPStats::AdvertIntervalErr},
    CounterField{"ip_ttl_err", &VRRPStats::IPTTLErr},
    CounterField{"invalid_type_rcvd", &VRRPStats::InvalidTypeRcvd},
    CounterField{"addr_list_err", &VRRPStats::AddrListErr},
    CounterField{"invalid_authtype", &VRRPStats::InvalidAuthType},
    CounterField{"authtype_mismatch", &VRRPStats::AuthTypeMismatch},
    CounterField{"auth_failure", &VRRPStats::AuthFailure},
    CounterField{"pri_zero_rcvd", &VRRPStats::PRIZeroRcvd},
    CounterField{"pri_zero_sent", &VRRPStats::PRIZeroSent},
};

// Builds the records straight from the parser's events, so unknown values are never stored
// and nesting costs no recursion.
class Reader final : public nlohmann::json_sax<Json> {
 public:
  std::vector<VRRP> records;
  std::optional<Error> error;

  bool null() override { return Scalar("null"); }
  bool boolean(bool) override { return Scalar("boolean"); }
  bool number_integer(number_integer_t n) override { return Integer(n, "number"); }
  // The largest signed value, 9223372036854775807, fits. One more is passed on as nullopt instead
  // of failing at once, because under an unknown key any such number is still accepted.
  bool number_unsigned(number_unsigned_t n) override {
    if (n > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return Integer(std::nullopt, "number beyond the 64-bit range");
    }
    return Integer(static_cast<std::int64_t>(n), "number");
  }
  // 1.0 and 1e3 arrive here as well, so an integer field refuses them although their values are
  // whole.
  bool number_float(number_float_t n, const string_t&) override {
    if (slot_ == Slot::kSeconds) return Seconds(n);
    return Integer(std::nullopt, "number with a fraction or exponent");
  }
  bool string(string_t& s) override {
    switch (slot_) {
      case Slot::kText:
        CurrentData().*text_ = std::move(s);
        return Next();
      // The slot stays kListEntry, as another entry or the end of the array follows.
      case Slot::kListEntry:
        (CurrentData().*list_).push_back(std::move(s));
        return true;
      case Slot::kSkip:
        return Next();
      default:
        return Fail("string");
    }
  }
  bool binary(binary_t&) override { return Fail("binary value"); }

  bool start_object(std::size_t) override {
    switch (slot_) {
      case Slot::kElement:
        return Push(Frame::kElement);
      case Slot::kData:
        return Push(Frame::kData);
      case Slot::kStats:
        return Push(Frame::kStats);
      case Slot::kSkip:
        return Push(Frame::kSkip);
      default:
        return Fail("object");
    }
  }
  bool start_array(std::size_t) override {
    switch (slot_) {
      case Slot::kTop:
        return Push(Frame::kList);
      // A repeated key starts its list over: ["a","b"] followed by ["c"] leaves only "c".
      case Slot::kTextList:
        (CurrentData().*list_).clear();
        return Push(Frame::kTextList);
      case Slot::kSkip:
        return Push(Frame::kSkip);
      default:
        return Fail("array");
    }
  }
  bool end_object() override { return Pop(); }
  bool end_array() override { return Pop(); }

  // Starts from kSkip, so the value of an unknown key is ignored, and so is any key inside a
  // skipped object: the "vrid" in an unknown "o":{"vrid":9} does not reach the record.
  bool key(string_t& k) override {
    slot_ = Slot::kSkip;
    switch (frames_.back()) {
      case Frame::kElement:
        if (EqualsIgnoringCase(k, "data")) slot_ = Slot::kData;
        if (EqualsIgnoringCase(k, "stats")) slot_ = Slot::kStats;
        break;
      case Frame::kData:
        for (const TextField& f : kTextFields) {
          if (EqualsIgnoringCase(k, f.key)) Expect(Slot::kText, f.field);
        }
        for (const IntegerField& f : kDataIntegers) {
          if (EqualsIgnoringCase(k, f.key)) ExpectData(f.field);
        }
        for (const OptionalIntegerField& f : kOptionalIntegers) {
          if (EqualsIgnoringCase(k, f.key)) ExpectData(f.field);
        }
        if (EqualsIgnoringCase(k, "last_transition")) slot_ = Slot::kSeconds;
        for (const ListField& f : kListFields) {
          if (EqualsIgnoringCase(k, f.key)) Expect(Slot::kTextList, f.field);
        }
        break;
      case Frame::kStats:
        for (const CounterField& f : kCounters) {
          if (EqualsIgnoringCase(k, f.key)) ExpectStats(f.field);
        }
        break;
      default:
        break;
    }
    // Moved only now, because the lookups above still read k. The dump's own spelling is kept for
    // Fail.
    key_ = std::move(k);
    return true;
  }

  // The parser's message quotes the whole token it stopped at, which a forged dump can make
  // as long as itself.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = Error(QuotedExcerpt(ex.what()));
    return false;
  }

 private:
  // Needs a record to exist: the slots that lead here arise only inside a kElement frame, and Push
  // appended the record when it opened that frame.
  VRRPData& CurrentData() { return records.back().Data; }

  void Expect(Slot slot, std::string VRRPData::*field) {
    slot_ = slot;
    text_ = field;
  }
  void Expect(Slot slot, std::vector<std::string> VRRPData::*field) {
    slot_ = slot;
    list_ = field;
  }
  // This overload and the two functions below each leave exactly one of the three integer pointers
  // set. Integer() takes the first that is not null, so a data_int_ left over from "vrid" would
  // swallow a later "advert_sent".
  void ExpectData(std::int64_t VRRPData::*field) {
    slot_ = Slot::kInteger;
    data_int_ = field;
    data_optional_ = nullptr;
    stats_int_ = nullptr;
  }
  void ExpectData(std::optional<std::int64_t> VRRPData::*field) {
    slot_ = Slot::kInteger;
    data_optional_ = field;
    data_int_ = nullptr;
    stats_int_ = nullptr;
  }
  void ExpectStats(std::int64_t VRRPStats::*field) {
    slot_ = Slot::kInteger;
    stats_int_ = field;
    data_int_ = nullptr;
    data_optional_ = nullptr;
  }

  // What the next value of the innermost container is.
  bool Next() {
    if (frames_.empty()) {
      slot_ = Slot::kSkip;  // the document is complete; the parser stops here
      return true;
    }
    switch (frames_.back()) {
      case Frame::kList:
        slot_ = Slot::kElement;
        break;
      case Frame::kTextList:
        slot_ = Slot::kListEntry;
        break;
      default:
        slot_ = Slot::kSkip;  // objects: set by the next key
        break;
    }
    return true;
  }

  // Opens a container and sets the slot for its content. The record is added for the element, not
  // for "data", so a second "data" object in one element fills the same record.
  bool Push(Frame frame) {
    if (frame == Frame::kElement) records.emplace_back();
    if (frame == Frame::kSkip) {
      // Unknown values of any depth: count them, keep no frames.
      if (!frames_.empty() && frames_.back() == Frame::kSkip) {
        ++skip_depth_;
        return true;
      }
      skip_depth_ = 1;
    }
    frames_.push_back(frame);
    return Next();
  }

  bool Pop() {
    if (frames_.back() == Frame::kSkip && --skip_depth_ > 0) return true;
    const Frame ended = frames_.back();
    frames_.pop_back();
    if (ended == Frame::kElement && !EndElement()) return false;
    return Next();
  }

  // An element read whole: its values are checked (the instance's name may come after them),
  // and a second record of a name is dropped. keepalived refuses a configuration with two
  // instances of one name, so only a forged dump has one: the first is kept, as in the text
  // dumps, and a warning names it once.
  bool EndElement() {
    const VRRP& record = records.back();
    if (std::optional<Error> wrong = WrongValue(record)) {
      error = wrong->Wrap("cannot read JSON dump");
      return false;
    }
    auto [it, added] = names_.try_emplace(record.Data.IName, false);
    if (!added) {
      if (!it->second) {
        logging::warning("VRRP instance listed twice in the JSON dump, the first is kept",
                         {{"iname", it->first}});
      }
      it->second = true;
      records.pop_back();
    }
    return true;
  }

  // What keepalived never writes: a state outside 0 to 3, a negative counter or delay.
  static std::optional<Error> WrongValue(const VRRP& record) {
    const VRRPData& data = record.Data;
    const auto state = [&](std::string_view key,
                           const std::optional<std::int64_t>& value) -> std::optional<Error> {
      if (!value || !StateWord(*value).empty()) return std::nullopt;
      return Errorf("instance {:?}: {:?} is {}, not a VRRP state (0 to 3)", data.IName, key,
                    *value);
    };
    if (std::optional<Error> wrong = state("state", data.State)) return wrong;
    if (std::optional<Error> wrong = state("wantstate", data.WantState)) return wrong;
    if (data.GArpDelay < 0) return NegativeValue(data.IName, "garp_delay", data.GArpDelay);
    for (const CounterField& f : kCounters) {
      if (record.Stats.*f.field < 0) return NegativeValue(data.IName, f.key, record.Stats.*f.field);
    }
    return std::nullopt;
  }

  bool Scalar(const char* kind) {
    switch (slot_) {
      case Slot::kTop:
      case Slot::kData:
      case Slot::kStats:
      case Slot::kText:
      case Slot::kInteger:
      case Slot::kSeconds:
        if (std::string_view(kind) == "null") return Next();
        return Fail(kind);
      case Slot::kElement:
        if (std::string_view(kind) != "null") return Fail(kind);
        records.emplace_back();
        if (!EndElement()) return false;
        return Next();
      case Slot::kTextList:
        if (std::string_view(kind) != "null") return Fail(kind);
        (CurrentData().*list_).clear();
        return Next();
      case Slot::kListEntry:
        if (std::string_view(kind) != "null") return Fail(kind);
        (CurrentData().*list_).emplace_back();
        return true;
      case Slot::kSkip:
        return Next();
    }
    return Fail(kind);
  }

  // The order of the tests matters. kSkip comes first so that a number without a usable value
  // still passes under an unknown key; after the third test n holds a value and one of the
  // pointers is set.
  bool Integer(std::optional<std::int64_t> n, const char* kind) {
    if (slot_ == Slot::kSkip) return Next();
    if (slot_ == Slot::kSeconds && n) return Seconds(static_cast<double>(*n));
    if (slot_ != Slot::kInteger || !n) return Fail(kind);
    if (data_int_ != nullptr) {
      CurrentData().*data_int_ = *n;
    } else if (data_optional_ != nullptr) {
      CurrentData().*data_optional_ = *n;
    } else {
      records.back().Stats.*stats_int_ = *n;
    }
    return Next();
  }

  // A Unix time in seconds: finite, not negative, not past kMaxTimestampSeconds.
  bool Seconds(double seconds) {
    // NaN would pass both comparisons, hence isfinite. Zero and the upper bound itself are
    // accepted. The message spells the bound out, so it has to change along with
    // kMaxTimestampSeconds.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > kMaxTimestampSeconds) {
      return Fail("a number outside 0 to 1e11");
    }
    CurrentData().LastTransition = seconds;
    return Next();
  }

  // Words the error from slot_, so it must run before Next() moves the slot on. A string under
  // "State" finds kInteger there and reads: key "State" holds string, not a 64-bit integer. The
  // false it returns tells the parser to stop.
  bool Fail(std::string_view found) {
    std::string_view wanted;
    switch (slot_) {
      case Slot::kTop:
        wanted = "an array of instances";
        break;
      case Slot::kElement:
        wanted = "an instance object";
        break;
      case Slot::kData:
      case Slot::kStats:
        wanted = "an object";
        break;
      case Slot::kText:
      case Slot::kListEntry:
        wanted = "a string";
        break;
      case Slot::kInteger:
        wanted = "a 64-bit integer";
        break;
      case Slot::kSeconds:
        wanted = "a number of seconds";
        break;
      case Slot::kTextList:
        wanted = "an array of strings";
        break;
      case Slot::kSkip:
        wanted = "any value";
        break;
    }
    if (frames_.empty()) {
      error = Errorf("cannot read JSON dump: found {} where {} belongs", found, wanted);
    } else {
      error = Errorf("cannot read JSON dump: key {:?} holds {}, not {}", key_, found, wanted);
    }
    return false;
  }

  std::vector<Frame> frames_;
  std::size_t skip_depth_ = 0;
  std::map<std::string, bool, std::less<>> names_;  // instance names read; whether warned of twice
  Slot slot_ = Slot::kTop;
  std::string key_;
  std::string VRRPData::*text_ = nullptr;
  std::vector<std::string> VRRPData::*list_ = nullptr;
  std::int64_t VRRPData::*data_int_ = nullptr;
  std::optional<std::int64_t> VRRPData::*data_optional_ = nullptr;
  std::int64_t VRRPStats::*stats_int_ = nullptr;
};

template <typename Input>
Result<std::vector<VRRP>> Run(Input&& input) {
  Reader reader;
  try {
    // Not strict: the parser stops after the first value and leaves the rest unread.
    if (!Json::sax_parse(std::forward<Input>(input), &reader, Json::input_format_t::json,
                         /*strict=*/false)) {
      return reader.error.value_or(Error("cannot read JSON dump"));
    }
  } catch (const std::exception& ex) {
    return Errorf("cannot read JSON dump: {}", QuotedExcerpt(ex.what()));
  }
  return std::move(reader.records);
}

}  // namespace

Result<std::vector<VRRP>> JSONParser::Parse(std::string_view text) const {
  return Run(text);
}

Result<std::vector<VRRP>> JSONParser::Parse(std::istream& in) const { return Run(in); }

}  // namespace zorvane::dumps
