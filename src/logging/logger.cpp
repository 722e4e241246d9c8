#include "logging/logger.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace zorvane::logging {
namespace {

std::mutex g_mu;
std::atomic<Level> g_level{Level::kInfo};

constexpr std::string_view LevelName(Level level) {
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

std::string ValueText(const FieldValue& value) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::chrono::system_clock::time_point t) const {
      return fmt::format("{}", t);
    }
    std::string operator()(const Error& e) const { return e.message(); }
    std::string operator()(const Opaque& o) const { return o.text; }
  };
  return std::visit(Visitor{}, value);
}

// Plain layout: level=... msg="..." name=value, fields sorted by name.
std::string PlainLine(Level level, std::string_view message, const Fields& fields) {
  std::vector<const Field*> sorted;
  sorted.reserve(fields.size());
  for (const auto& f : fields) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Field* a, const Field* b) { return a->name < b->name; });
  std::string line = fmt::format("level={} msg={:?}", LevelName(level), message);
  for (const Field* f : sorted) {
    line += fmt::format(" {}={:?}", f->name, ValueText(f->value));
  }
  line += '\n';
  return line;
}

}  // namespace

bool Enabled(Level level) { return level <= g_level.load(std::memory_order_relaxed); }

void Log(Level level, std::string_view message, const Fields& fields, const char* /*file*/,
         int /*line*/) {
  if (!Enabled(level)) return;
  std::string line = PlainLine(level, message, fields);
  std::lock_guard lock(g_mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void fatal(std::string_view message, const Fields& fields, const char* file, int line) {
  Log(Level::kFatal, message, fields, file, line);
  std::exit(1);
}

}  // namespace zorvane::logging
