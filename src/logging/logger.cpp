#include "logging/logger.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <system_error>

#include "base/ascii.h"

namespace zorvane::logging {
namespace {

// std::tm stops at whole seconds, so the rest travels beside it, from 0 to 999999999.
struct LocalTime {
  std::tm tm{};
  long nanos = 0;
};

LocalTime ToLocal(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // Rounding down keeps the remainder from going negative before 1970: half a second before the
  // epoch gives second -1 and 500000000 ns, where truncation would give 0 and -500000000.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  LocalTime out;
  out.nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  // The result goes into the caller's own struct, because the exposed time helpers run without the
  // logger's lock.
  localtime_r(&tt, &out.tm);
  return out;
}

std::string DateTime(const std::tm& tm, char separator) {
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, separator, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// ".5" for 500000000 ns; nothing for 0.
void AppendFraction(std::string& out, long nanos) {
  if (nanos <= 0) return;
  char digits[9];
  // Filling all nine places from the right keeps leading zeros: 5000000 ns becomes "005000000",
  // which is then trimmed to ".005".
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  // The trimming stops inside the array because a value from 1 to 999999999 has at least one digit
  // that is not zero.
  int len = 9;
  while (digits[len - 1] == '0') --len;
  out += '.';
  out.append(digits, static_cast<std::size_t>(len));
}

std::string Fraction(long nanos) {
  std::string out;
  AppendFraction(out, nanos);
  return out;
}

// "+08:00" (colon) or "+0800"; a zone that is not a whole minute keeps its seconds.
std::string Offset(long gmtoff, bool colon) {
  const char sign = gmtoff < 0 ? '-' : '+';
  // The sign is split off so that the divisions work on a positive number: -12600 s gives 3 hours
  // and 30 minutes, hence "-03:30".
  const long abs = gmtoff < 0 ? -gmtoff : gmtoff;
  std::string out = fmt::format("{}{:02}{}{:02}", sign, abs / 3600, colon ? ":" : "", abs / 60 % 60);
  if (abs % 60 != 0) out += fmt::format("{}{:02}", colon ? ":" : "", abs % 60);
  return out;
}

std::string Rfc3339(std::chrono::system_clock::time_point t, bool with_fraction) {
  const LocalTime local = ToLocal(t);
  std::string out = DateTime(local.tm, 'T');
  if (with_fraction) out += Fraction(local.nanos);
  out += local.tm.tm_gmtoff == 0 ? "Z" : Offset(local.tm.tm_gmtoff, true);
  return out;
}

void AppendUpperLevel(std::string& out, Level level) {
  // Holds only while LevelName returns nothing but lower-case ASCII letters.
  for (char c : LevelName(level)) out += static_cast<char>(c - 'a' + 'A');
}

std::string ValueText(const FieldValue& value) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::chrono::system_clock::time_point t) const {
      return FormatTimeLong(t);
    }
    std::string operator()(const Error& e) const { return e.message(); }
    std::string operator()(const Opaque& o) const { return o.text; }
  };
  // Every alternative of FieldValue needs a call operator above that accepts it, or this does not
  // compile.
  return std::visit(Visitor{}, value);
}

// Texts, 64-bit integers, booleans, times and errors; everything else is left out. An error
// is the reason for most lines that carry one, so it is printed too, always quoted, since its
// text often holds blanks and quotes of its own.
bool PrintedInFileLine(const FieldValue& value) { return !std::holds_alternative<Opaque>(value); }

// Written straight into the line: texts, numbers and booleans make no temporary.
void AppendFileLineValue(std::string& out, const FieldValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    AppendFieldText(out, *text);
  } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
    fmt::format_to(std::back_inserter(out), "{}", *number);
  } else if (const auto* flag = std::get_if<bool>(&value)) {
    out += *flag ? "true" : "false";
  } else if (const auto* err = std::get_if<Error>(&value)) {
    fmt::format_to(std::back_inserter(out), "{:?}", err->message());
  } else {
    AppendFieldText(out, ValueText(value));
  }
}

bool IsBareFieldText(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+' ||
           c == ':';
  });
}

// The bytes of the control character that `text` starts with: 1 for C0 and DEL, 2 for a C1
// control (U+0080 to U+009F, such as CSI, which is C2 9B in UTF-8); 0 when it starts with none.
std::size_t ControlLength(std::string_view text) {
  const auto c = static_cast<unsigned char>(text.front());
  if (c < 0x20 || c == 0x7f) return 1;
  if (c == 0xC2 && text.size() >= 2) {
    const auto next = static_cast<unsigned char>(text[1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

// The message of a file line: as it is, but for control characters, which are escaped as in a
// quoted value ("\n", "\r", "\x1b", "\x9b"), so that no text inside a message (a dump's, a
// command's, a peer's) can end the line and forge one of its own, or move the cursor of a
// terminal. A line feed at the very end stays: the line then ends in an empty one.
void AppendMessage(std::string& out, std::string_view message) {
  const bool final_line_feed = !message.empty() && message.back() == '\n';
  if (final_line_feed) message.remove_suffix(1);
  std::size_t plain = 0;  // bytes of `message` before `i` not yet appended
  for (std::size_t i = 0; i < message.size();) {
    const std::size_t control = ControlLength(message.substr(i));
    if (control == 0) {
      ++i;
      continue;
    }
    out.append(message.substr(plain, i - plain));
    // fmt's escapes of the one character, without the quotes around it.
    const std::string quoted = fmt::format("{:?}", message.substr(i, control));
    out.append(quoted, 1, quoted.size() - 2);
    i += control;
    plain = i;
  }
  out.append(message.substr(plain));
  if (final_line_feed) out += '\n';
}

}  // namespace

void AppendFieldText(std::string& out, std::string_view text) {
  if (IsBareFieldText(text)) {
    out += text;
  } else {
    fmt::format_to(std::back_inserter(out), "{:?}", text);
  }
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

std::string FormatRfc3339Local(std::chrono::system_clock::time_point t) { return Rfc3339(t, true); }

std::string FormatTimeLong(std::chrono::system_clock::time_point t) {
  const LocalTime local = ToLocal(t);
  std::string zone = local.tm.tm_zone != nullptr ? local.tm.tm_zone : "";
  const std::string offset = Offset(local.tm.tm_gmtoff, false);
  // A zone without an abbreviation shows its offset twice, as in "+0800 +0800".
  if (zone.empty()) zone = offset;
  return fmt::format("{}{} {} {}", DateTime(local.tm, ' '), Fraction(local.nanos), offset, zone);
}

Logger::Logger(Writer& standard_output, Writer& standard_error, Clock clock,
               std::chrono::milliseconds batch_delay)
    : stdout_(standard_output), stderr_(standard_error), clock_(std::move(clock)),
      batch_delay_(batch_delay), output_(&standard_error) {}

void Logger::AppendTime(std::string& out, std::chrono::system_clock::time_point now,
                        bool with_fraction) {
  // The date, the clock time and the zone change once a second at most: they are worked out
  // again only when the second changes, which saves a time zone conversion on every line.
  const auto since = now.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  // Comparing for inequality also refreshes the cache when the clock steps back. The flag is
  // needed because second 0 is a real time and would match the initial value.
  if (!time_cache_.valid || time_cache_.second != secs.count()) {
    const LocalTime local = ToLocal(now);
    time_cache_.date_time = DateTime(local.tm, 'T');
    time_cache_.zone = local.tm.tm_gmtoff == 0 ? "Z" : Offset(local.tm.tm_gmtoff, true);
    time_cache_.second = secs.count();
    time_cache_.valid = true;
  }
  out += time_cache_.date_time;
  if (with_fraction) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
    AppendFraction(out, static_cast<long>(nanos));
  }
  out += time_cache_.zone;
}

void Logger::Format(std::string& out, Level level, std::string_view message,
                    const Fields& fields, const char* file, int line) {
  const auto now = clock_();
  if (layout_ == Layout::kFileLine) {
    out += '[';
    AppendUpperLevel(out, level);
    out += "] ";
    AppendTime(out, now, true);
    out += "  ";
    if (report_caller_ && file != nullptr) {
      out += '[';
      out += file;
      out += ':';
      fmt::format_to(std::back_inserter(out), "{}", line);
      out += ']';
    }
    out += ": ";
    for (const Field& f : fields) {
      if (!PrintedInFileLine(f.value)) continue;
      out += f.name;
      out += '=';
      AppendFileLineValue(out, f.value);
      out += ' ';
    }
    out += ' ';
    AppendMessage(out, message);
    out += '\n';
    return;
  }

  if (layout_ == Layout::kPlainWithTime) {
    out += "time=\"";
    AppendTime(out, now, false);
    out += "\" ";
  }
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  out += "level=";
  out += LevelName(level);
  out += " msg=";
  AppendFieldText(out, message);
  std::vector<const Field*> sorted;
  sorted.reserve(fields.size());
  for (const auto& f : fields) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field* a, const Field* b) { return a->name < b->name; });
  for (const Field* f : sorted) {
    out += ' ';
    out += f->name;
    out += '=';
    AppendFieldText(out, ValueText(f->value));
  }
  out += '\n';
}

Logger::~Logger() {
  {
    std::lock_guard lock(mu_);
    FlushLocked();
    // Set under the lock so that the helper thread cannot miss it between testing ending_ and
    // going to sleep.
    ending_ = true;
  }
  kept_cv_.notify_all();
  // Joined after the lock is released, because the helper needs mu_ to wake up and leave its loop.
  if (flusher_.joinable()) flusher_.join();
}

bool Logger::BeginBatch() {
  std::lock_guard lock(mu_);
  if (unbatched_) return false;
  // Only the destructor joins the thread, so joinable means it is already running for an earlier
  // batch.
  if (!flusher_.joinable()) {
    try {
      flusher_ = std::thread([this] { FlushInTime(); });
    } catch (const std::system_error&) {
      return false;  // no thread to keep the 100 ms promise: no batch
    }
  }
  ++batches_;
  return true;
}

void Logger::EndBatch() {
  std::lock_guard lock(mu_);
  // With two batches open, the first to end takes the count from 2 to 1 and writes nothing; the
  // last one flushes.
  if (--batches_ == 0) FlushLocked();
}

void Logger::Flush() {
  std::lock_guard lock(mu_);
  FlushLocked();
}

void Logger::StopBatching() {
  std::lock_guard lock(mu_);
  FlushLocked();
  // The count of open batches is left alone, so a batch that is still open can end normally later.
  unbatched_ = true;
}

void Logger::FlushLocked() {
  if (kept_.empty()) return;
  auto written = output_->Write(kept_);
  if (!written.ok()) {
    (void)stderr_.Write(fmt::format("Failed to write to log, {}\n", written.error().message()));
  }
  // Emptied after a failed write too: those entries are dropped, not retried, so a failing output
  // cannot make the buffer grow.
  kept_.clear();
  // The buffer of a batch stays for the next one unless one entry made it very large.
  if (kept_.capacity() > 16 * kBatchBytes) std::string().swap(kept_);
}

void Logger::FlushInTime() {
  std::unique_lock lock(mu_);
  // Waiting releases mu_, and each wake-up tests everything again, so an early or needless one
  // does no harm.
  while (!ending_) {
    if (kept_.empty()) {
      kept_cv_.wait(lock);
      continue;
    }
    // Worked out anew on each turn, since another thread may have flushed meanwhile. With a delay
    // of 100 ms, a first entry at 0, a flush at 40 and a new entry at 60, the wake-up at 100 finds
    // the due time moved to 160.
    const auto due = kept_since_ + batch_delay_;
    if (std::chrono::steady_clock::now() >= due) {
      FlushLocked();
    } else {
      kept_cv_.wait_until(lock, due);
    }
  }
}

void Logger::Log(Level level, std::string_view message, const Fields& fields, const char* file,
                 int line) {
  // A disabled entry costs one atomic load, with no lock and no formatting.
  if (!Enabled(level)) return;
  std::lock_guard lock(mu_);
  if (batches_ > 0 && !unbatched_) {
    // Must be read before Format appends to the buffer.
    const bool first = kept_.empty();
    Format(kept_, level, message, fields, file, line);
    // Smaller levels are more severe, so this covers panic, fatal and error. The size is tested
    // after the append, so the buffer can pass the limit by part of an entry.
    if (level <= Level::kError || kept_.size() >= kBatchBytes) {
      FlushLocked();
    } else if (first) {
      // Only the entry that starts a buffer sets the time and wakes the helper; later ones share
      // its deadline.
      kept_since_ = std::chrono::steady_clock::now();
      kept_cv_.notify_one();
    }
    return;
  }
  // One buffer, kept between lines: a line costs no allocation once the buffer has grown to
  // the longest line seen. A very long line's buffer is not kept.
  line_.clear();
  // No kept entry can be overtaken here: the last EndBatch and StopBatching both flush before this
  // path is taken.
  Format(line_, level, message, fields, file, line);
  auto written = output_->Write(line_);
  if (!written.ok()) {
    (void)stderr_.Write(fmt::format("Failed to write to log, {}\n", written.error().message()));
  }
  if (line_.capacity() > kKeptLineCapacity) std::string().swap(line_);
}

void Logger::Init(std::unique_ptr<Writer> rotator, std::string_view level) {
  {
    std::lock_guard lock(mu_);
    FlushLocked();  // what was kept goes where it was logged for
    if (rotator) {
      report_caller_ = true;
      layout_ = Layout::kFileLine;
      auto tee = std::make_unique<TeeWriter>(std::vector<Writer*>{&stdout_, rotator.get()});
      // Output moves to the new tee before the old tee is freed, and the old rotator goes last, so
      // no pointer in use refers to a destroyed writer.
      output_ = tee.get();
      // The writers being replaced may still be in use only under this lock, which we hold.
      tee_ = std::move(tee);
      rotator_ = std::move(rotator);
    }
  }
  // The lock has been released by now, as Log takes mu_ itself and the mutex is not recursive.
  std::string lower(level);
  std::transform(lower.begin(), lower.end(), lower.begin(), AsciiLower);
  if (lower == "info") {
    SetLevel(Level::kInfo);
  } else if (lower == "warn") {
    SetLevel(Level::kWarning);
  } else if (lower == "debug") {
    SetLevel(Level::kDebug);
  } else {
    // Set before the two entries below so that they are enabled. "warning" ends up here too, since
    // only "warn" is recognised.
    SetLevel(Level::kWarning);
    Log(Level::kWarning, fmt::format("unknown log level: {}, use default level: warn", lower), {},
        __builtin_FILE(), __builtin_LINE());
    Log(Level::kWarning, "support level is [debug,info,warn]", {}, __builtin_FILE(),
        __builtin_LINE());
  }
}

void Logger::InitDefaultLog() {
  Init(nullptr, "info");
  // Taken only after Init has returned, because Init locks mu_ itself.
  std::lock_guard lock(mu_);
  layout_ = Layout::kPlain;
}

void Logger::LogOutput(std::string_view text, const char* file, int line) {
  {
    std::lock_guard lock(mu_);
    FlushLocked();  // entries logged before it come before it
    (void)stdout_.Write(text);
  }
  // Called outside the lock, so an entry of another thread may come between the text and this one.
  Log(Level::kInfo, text, {}, file, line);
}

Logger& Default() {
  // Never destroyed: threads may still log while the process ends.
  static auto* out = new FdWriter(1, "/dev/stdout");
  // Since the logger is never destroyed, its destructor does not flush at exit; kept entries need
  // Flush, StopBatching or the end of the batch.
  static auto* err = new FdWriter(2, "/dev/stderr");
  static auto* logger = new Logger(*out, *err);
  return *logger;
}

void Init(std::unique_ptr<Writer> rotator, std::string_view level) {
  Default().Init(std::move(rotator), level);
}
void Flush() { Default().Flush(); }
void StopBatching() { Default().StopBatching(); }
void InitDefaultLog() { Default().InitDefaultLog(); }
void LogOutput(std::string_view text, const char* file, int line) {
  Default().LogOutput(text, file, line);
}

bool Enabled(Level level) { return Default().Enabled(level); }

void Log(Level level, std::string_view message, const Fields& fields, const char* file, int line) {
  Default().Log(level, message, fields, file, line);
}

void Logger::Fatal(std::string_view message, const Fields& fields, const char* file, int line) {
  Log(Level::kFatal, message, fields, file, line);
  // Exiting does not unwind the stack, so open Batch objects never end; the fatal entry above has
  // already flushed what they kept.
  std::exit(1);
}

Fields FieldsOf(const Error& error) {
  Fields fields;
  fields.reserve(error.fields().size());
  for (const ErrorField& f : error.fields()) {
    if (f.failure) {
      // Wrapping the text as an Error makes the file layout print it quoted and escaped, while
      // other values go in as plain text.
      fields.emplace_back(f.name, Error(f.value));
    } else {
      fields.emplace_back(f.name, f.value);
    }
  }
  return fields;
}

void fatal(std::string_view message, const Fields& fields, const char* file, int line) {
  Default().Fatal(message, fields, file, line);
}

}  // namespace zorvane::logging
