// The process logger: levels, named fields, caller reporting and one lock that serialises
// every line. Any thread may log at any time.
//
//   logging::error("Failed to open file", {{"path", path}, {"error", err}});
//
// Messages are formatted by the caller (fmt::format); fields are name/value pairs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace zorvane::logging {

// From most to least severe.
enum class Level { kPanic, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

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

// Writes one entry if `level` is enabled. A fatal entry ends the process with status 1.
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
// Logs at fatal level and ends the process with status 1. Start-up only.
[[noreturn]] void fatal(std::string_view message, const Fields& fields = {},
                        const char* file = __builtin_FILE(), int line = __builtin_LINE());

}  // namespace zorvane::logging
