// The process logger: levels, named fields, caller reporting and one lock that serialises
// every line. Any thread may log at any time.
//
//   logging::error("Failed to open file", {{"path", path}, {"error", err}});
//
// Messages are formatted by the caller (fmt::format); fields are name/value pairs.
//
// The process logger goes through three stages:
//   start-up          standard error, level info, plain layout with a timestamp
//   InitDefaultLog()  standard error, level info, plain layout without a timestamp
//   Init(rotator, l)  standard output then the rotating file, level from `l`, file line layout
//                     with the caller's file and line
//
// Entries are written as they are logged, one write per destination, except while a Batch is
// open (a collection opens one: at debug it logs tens of thousands of entries). Then entries
// are kept, whole and in order, and written together: when the last Batch closes, at once when
// an entry at error level or above arrives, when 64 KiB are kept, and at least every 100 ms.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/result.h"
#include "logging/writer.h"

namespace zorvane::logging {

// From most to least severe.
enum class Level { kPanic, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

// A field value the file layout does not print (records, other number types, ...), kept with
// its text for the plain layout.
struct Opaque {
  std::string text;
};

using FieldValue = std::variant<std::string, std::int64_t, bool,
                                std::chrono::system_clock::time_point, Error, Opaque>;

struct Field {
  template <typename T>
  Field(std::string field_name, T&& v) : name(std::move(field_name)), value(ToValue(std::forward<T>(v))) {}

  std::string name;
  FieldValue value;

 private:
  template <typename T>
  static FieldValue ToValue(T&& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      return v;
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      return static_cast<std::int64_t>(v);
    } else if constexpr (std::is_arithmetic_v<U>) {
      return Opaque{std::to_string(v)};
    } else if constexpr (std::is_same_v<U, Error> || std::is_same_v<U, Opaque> ||
                         std::is_same_v<U, std::chrono::system_clock::time_point>) {
      return std::forward<T>(v);
    } else {
      return std::string(std::forward<T>(v));
    }
  }
};

using Fields = std::vector<Field>;

enum class Layout {
  kPlainWithTime,  // time="..." level=info msg="..." name=value ... (fields sorted by name)
  kPlain,          // the same without the time
  kFileLine,       // [INFO] 2024-05-01T10:20:30.5+08:00  [file.cpp:12]: name=value  message
};

// A levelled logger. The process has one (Default()); tests make their own with their own
// writers and clock.
class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Starts in the start-up stage: level info, plain layout with timestamp, on `standard_error`.
  // The writers must outlive the logger.
  // `batch_delay` is how long entries of a Batch may be kept (tests choose their own).
  Logger(Writer& standard_output, Writer& standard_error,
         Clock clock = &std::chrono::system_clock::now,
         std::chrono::milliseconds batch_delay = std::chrono::milliseconds(100));
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  // Writes what is kept and ends the thread that writes kept entries in time.
  ~Logger();

  // While at least one Batch is open, entries are kept and written together (see above).
  // Batches may nest and may be open on several threads; entries of every thread go into the
  // same buffer, so their order stays the order they were logged in.
  // BeginBatch is false, and opens no batch, when the thread that writes kept entries in time
  // cannot be started: entries are then written at once. Only a true BeginBatch is ended.
  bool BeginBatch();
  void EndBatch();
  // Writes the entries kept so far now.
  void Flush();
  // Writes what is kept, and from now on every entry at once, Batches or not: for the end of
  // the process, when work still running may log after the last chance to flush.
  void StopBatching();

  // The configured stage. With a rotator: caller reporting on, file line layout, every line to
  // standard output and then to the rotator (which the logger keeps from now on). Without one
  // the output stays as it is. Then the level: "info", "warn" or "debug" in any letter case;
  // anything else sets warning and logs two warnings that say so.
  void Init(std::unique_ptr<Writer> rotator, std::string_view level);

  // Init without a rotator at level info, then the plain layout without timestamp.
  void InitDefaultLog();

  // Prints `text` on standard output as it is, then logs it at info level.
  void LogOutput(std::string_view text, const char* file = __builtin_FILE(),
                 int line = __builtin_LINE());

  // Writes one entry if `level` is enabled. A failed write is reported on standard error as
  // "Failed to write to log, <error>" and the logger goes on. In the configured stage each
  // destination gets the entry whatever the other did, and a destination that fails is
  // reported once, and again only after it took a line and failed anew (TeeWriter).
  void Log(Level level, std::string_view message, const Fields& fields, const char* file,
           int line);

  // Shorthands of Log that take the caller's file and line.
  void Error(std::string_view message, const Fields& fields = {},
             const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    Log(Level::kError, message, fields, file, line);
  }
  void Warning(std::string_view message, const Fields& fields = {},
               const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    Log(Level::kWarning, message, fields, file, line);
  }
  void Info(std::string_view message, const Fields& fields = {},
            const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    Log(Level::kInfo, message, fields, file, line);
  }
  void Debug(std::string_view message, const Fields& fields = {},
             const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    Log(Level::kDebug, message, fields, file, line);
  }

  // Logs at fatal level and ends the process with status 1. Start-up only.
  [[noreturn]] void Fatal(std::string_view message, const Fields& fields = {},
                          const char* file = __builtin_FILE(), int line = __builtin_LINE());

  bool Enabled(Level level) const {
    return level <= level_.load(std::memory_order_relaxed);
  }
  void SetLevel(Level level) { level_.store(level, std::memory_order_relaxed); }
  Level level() const { return level_.load(std::memory_order_relaxed); }

 private:
  // Appends the line of an entry to `out`. Under mu_.
  void Format(std::string& out, Level level, std::string_view message, const Fields& fields,
              const char* file, int line);
  // Appends the RFC 3339 local time of `now`, with or without its fraction. Under mu_.
  void AppendTime(std::string& out, std::chrono::system_clock::time_point now,
                  bool with_fraction);

  // Writes `kept_` and empties it. Under mu_.
  void FlushLocked();
  // The thread that writes kept entries once they are 100 ms old.
  void FlushInTime();

  static constexpr std::size_t kKeptLineCapacity = 64 * 1024;
  static constexpr std::size_t kBatchBytes = 64 * 1024;

  Writer& stdout_;
  Writer& stderr_;
  Clock clock_;
  const std::chrono::milliseconds batch_delay_;
  std::atomic<Level> level_{Level::kInfo};

  std::mutex mu_;  // serialises every line; guards the fields below
  Writer* output_;
  Layout layout_ = Layout::kPlainWithTime;
  bool report_caller_ = false;
  std::unique_ptr<Writer> rotator_;
  std::unique_ptr<Writer> tee_;
  std::string line_;  // the line being written
  int batches_ = 0;   // Batches open
  std::string kept_;  // entries kept while a Batch is open
  std::chrono::steady_clock::time_point kept_since_;  // when the first of them was logged
  std::condition_variable kept_cv_;  // kept_ became non-empty, or the logger ends
  bool ending_ = false;
  bool unbatched_ = false;  // StopBatching was called
  std::thread flusher_;  // runs FlushInTime; started with the first Batch
  struct {
    bool valid = false;
    std::int64_t second = 0;  // since the epoch
    std::string date_time;    // "2024-05-01T10:20:30"
    std::string zone;         // "+08:00" or "Z"
  } time_cache_;
};

// The process logger, writing to file descriptors 1 and 2.
Logger& Default();

// A Batch of the process logger for the scope it lives in.
class Batch {
 public:
  Batch() : open_(Default().BeginBatch()) {}
  ~Batch() {
    if (open_) Default().EndBatch();
  }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

 private:
  bool open_;
};

// Writes what the process logger keeps now.
void Flush();
// Logger::StopBatching of the process logger: before the process ends.
void StopBatching();

// The stages of the process logger; see Logger.
void Init(std::unique_ptr<Writer> rotator, std::string_view level);
void InitDefaultLog();
void LogOutput(std::string_view text, const char* file = __builtin_FILE(),
               int line = __builtin_LINE());

// Logging through the process logger.
void Log(Level level, std::string_view message, const Fields& fields, const char* file, int line);

bool Enabled(Level level);

inline void error(std::string_view message, const Fields& fields = {},
                  const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  Log(Level::kError, message, fields, file, line);
}
inline void warning(std::string_view message, const Fields& fields = {},
                    const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  Log(Level::kWarning, message, fields, file, line);
}
inline void info(std::string_view message, const Fields& fields = {},
                 const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  Log(Level::kInfo, message, fields, file, line);
}
inline void debug(std::string_view message, const Fields& fields = {},
                  const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  Log(Level::kDebug, message, fields, file, line);
}
inline void trace(std::string_view message, const Fields& fields = {},
                  const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  Log(Level::kTrace, message, fields, file, line);
}
// The named values of an error as log fields, in the error's order: a failure's text as an
// error, the others as texts.
Fields FieldsOf(const Error& error);

// Logs at fatal level and ends the process with status 1. Start-up only.
[[noreturn]] void fatal(std::string_view message, const Fields& fields = {},
                        const char* file = __builtin_FILE(), int line = __builtin_LINE());

// How both layouts write a text value: bare when it is not empty and holds only letters, digits
// and - . _ / @ ^ + :, otherwise quoted, with quotes, backslashes and control characters
// escaped ("\"two words\"", "\"a\\nb\""). So no value (a dump's, a command's output, a
// peer's answer) can end the line or pass for another field. Lines that quote texts of their
// own in a message (the collector's debug records) use it too.
void AppendFieldText(std::string& out, std::string_view text);

// Layout helpers, exposed for tests.
// RFC 3339 in local time with up to nine fraction digits, trailing zeros dropped:
// "2024-05-01T10:20:30.5+08:00", or "...Z" at offset zero.
std::string FormatRfc3339Local(std::chrono::system_clock::time_point t);
// The long form of a time field: "2024-05-01 10:20:30.5 +0800 CST".
std::string FormatTimeLong(std::chrono::system_clock::time_point t);

}  // namespace zorvane::logging
