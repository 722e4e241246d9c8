/*
 * Turns YAML text into the common settings and the scrape settings by writing over a record the
 * caller supplies, so whatever a file leaves out keeps its value. LoadConfig and Unpack read the
 * file and hand its text to DecodeConfig and DecodeSettings, which parse it, check the top level
 * and send each known key to a typed reader of Decoder. A reader writes its field only once the
 * value has passed its checks and otherwise notes a problem; the notes come back joined as one
 * error. OverrideFromCommandLine has to run after Unpack, or the file's scrape_uri would replace
 * the option.
 */
#include "process/config.h"

#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/yaml.h"
#include "collection/keepalived_settings.h"
#include "logging/logger.h"
#include "platform/files.h"

namespace zorvane::process {
namespace {

using yaml::IsText;
using yaml::Kind;

// Settings files may be links (a ConfigMap mounts them as links) and are capped in size, so
// that a wrong path (a FIFO, a device, a huge file) neither blocks start-up nor fills memory.
Result<std::string> ReadFile(const std::string& path) {
  return ReadCheckedFile(path, SettingsFileRules());
}

// Finds out whether the text holds a document at all, without building it.
class DocumentProbe : public YAML::EventHandler {
 public:
  // The handlers ignore their events: the answer is the return value of HandleNextDocument alone.
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// A null root cannot tell empty text from a bare "---", so the parser is asked directly: it
// answers false for "" or a lone comment and true for "---". What yaml-cpp throws on a syntax
// error becomes the returned error.
Result<bool> HasDocument(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    DocumentProbe probe;
    return parser.HandleNextDocument(probe);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

// Collects the problems of one decoding; each names the line and the key.
class Decoder {
 public:
  const std::vector<std::string>& problems() const { return problems_; }

  // Joins the problems in the order they were found, with "; " between them; no problems means
  // success.
  Status Result() const {
    if (problems_.empty()) return Ok();
    std::string text;
    for (const auto& p : problems_) {
      if (!text.empty()) text += "; ";
      text += p;
    }
    return Error(text);
  }

  void Problem(const YAML::Node& node, std::string_view key, std::string_view what) {
    problems_.push_back(yaml::KeyProblem(node, key, what).message());
  }

  // Calls `field(key, value)` for every entry of a mapping; a key given twice is a problem and
  // only its first value counts.
  template <typename F>
  void ForEachEntry(const YAML::Node& map, F&& field) {
    // The set belongs to one call, so the keys inside "log" are never taken for repeats of
    // top-level keys.
    std::set<std::string> seen;
    for (const auto& entry : map) {
      if (!entry.first.IsScalar()) continue;
      const std::string& key = entry.first.Scalar();
      // The key is recorded before its value is looked at, so a first value that is wrong still
      // uses it up: "port: x" then "port: 9200" gives two problems and leaves the port as it was.
      if (!seen.insert(key).second) {
        Problem(entry.first, key, "a key given twice");
        continue;
      }
      field(key, entry.second);
    }
  }

  // Whether a mapping (or nothing) was found where one is expected.
  bool Mapping(const YAML::Node& node, std::string_view key) {
    // Null passes as an empty mapping, so a caller that goes on to read entries has to test for it
    // separately.
    if (node.IsMap() || node.IsNull()) return true;
    Problem(node, key, fmt::format("{} where a mapping belongs", Kind(node)));
    return false;
  }

  void Text(const YAML::Node& node, std::string_view key, std::string& out) {
    // A key with no value, or with ~, counts as absent in all the typed readers: the field keeps
    // its value and no problem is noted.
    if (node.IsNull()) return;
    if (!node.IsScalar()) {
      Problem(node, key, fmt::format("{} where text belongs", Kind(node)));
      return;
    }
    // An unquoted number or boolean is taken by its spelling, so "level: 1" gives the text "1".
    out = node.Scalar();
  }

  void Integer(const YAML::Node& node, std::string_view key, int& out, std::int64_t min,
               std::int64_t max) {
    if (node.IsNull()) return;
    std::int64_t value = 0;
    // ParseInt sees only characters and would accept a quoted "9100"; IsText is what refuses it. A
    // number beyond 64 bits fails in ParseInt, so it is reported as no integer rather than as out
    // of range.
    if (!node.IsScalar() || IsText(node) || !ParseInt(node.Scalar(), value)) {
      Problem(node, key, fmt::format("{} is not an integer", Show(node)));
      return;
    }
    // The comparison is made in 64 bits, before the value is narrowed: 70000 is reported as
    // itself. The cast below keeps the value only while min and max both fit in an int.
    if (value < min || value > max) {
      Problem(node, key, fmt::format("{} is out of range ({} to {})", value, min, max));
      return;
    }
    out = static_cast<int>(value);
  }

  void Boolean(const YAML::Node& node, std::string_view key, bool& out) {
    if (node.IsNull()) return;
    if (const std::optional<bool> value = yaml::Boolean(node)) {
      out = *value;
      return;
    }
    Problem(node, key, fmt::format("{} is not a boolean", Show(node)));
  }

  // A duration text such as 168h, or a bare integer of nanoseconds.
  void DurationValue(const YAML::Node& node, std::string_view key, Duration& out) {
    if (node.IsNull()) return;
    if (!node.IsScalar()) {
      Problem(node, key, fmt::format("{} where a duration belongs", Kind(node)));
      return;
    }
    std::int64_t nanos = 0;
    // Only an unquoted integer is nanoseconds: 1000000000 is one second. A quoted one goes on to
    // ParseDuration, which rejects it for its missing unit, and so does 90m, because ParseInt
    // refuses trailing characters.
    if (!IsText(node) && ParseInt(node.Scalar(), nanos)) {
      out = Duration(nanos);
      return;
    }
    auto d = ParseDuration(node.Scalar());
    if (!d.ok()) {
      Problem(node, key, d.error().message());
      return;
    }
    out = *d;
  }

 private:
  static std::string Show(const YAML::Node& node) {
    if (!node.IsScalar()) return Kind(node);
    std::string text = node.Scalar();
    // The cut counts bytes and comes before the quoting below, so escapes added there do not
    // shorten what is shown.
    if (text.size() > 40) text = text.substr(0, 40) + "...";
    return fmt::format("{:?}", text);
  }

  // Decimal, 0x hexadecimal or 0o octal, with an optional sign; false beyond 64 bits.
  static bool ParseInt(std::string_view text, std::int64_t& out) {
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
      negative = text.front() == '-';
      text.remove_prefix(1);
    }
    int base = 10;
    // At least one character must follow the prefix: 0x1F90 is read in base 16 as 8080, while a
    // bare "0x" stays in base 10 and fails at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o')) {
      base = text[1] == 'x' ? 16 : 8;
      text.remove_prefix(2);
    }
    if (text.empty()) return false;
    std::uint64_t magnitude = 0;
    // For an unsigned target from_chars accepts no sign, so a second one, as in "--5" or "0x-5",
    // is refused. Comparing ptr with the end refuses trailing text, such as the m of 90m.
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (ec != std::errc() || ptr != text.data() + text.size()) return false;
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The negative range reaches one further: 9223372036854775808 is accepted only with a minus
    // sign.
    if (magnitude > limit + (negative ? 1 : 0)) return false;
    // Subtracting in unsigned arithmetic wraps instead of overflowing, so even the lowest 64-bit
    // value converts; a magnitude of 1 becomes 2^64 - 1, which is -1 as a signed number.
    out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
  }

  std::vector<std::string> problems_;
};

Status TopLevelMapping(const YAML::Node& root) {
  if (root.IsMap() || root.IsNull()) return Ok();
  // yaml-cpp counts lines from 0, messages from 1.
  return Errorf("line {}: the top level of the file is not a mapping", root.Mark().line + 1);
}

}  // namespace

Status DecodeConfig(std::string_view text, Config& config) {
  auto root = yaml::Parse(text);
  if (!root.ok()) return root.error();
  if (Status s = TopLevelMapping(*root); !s.ok()) return s;
  if (root->IsNull()) return Ok();
  Decoder d;
  try {
    d.ForEachEntry(*root, [&](const std::string& key, const YAML::Node& value) {
      if (key == "log") {
        // A bare "log:" ends here quietly and leaves the logging fields alone; any other
        // non-mapping has been noted by Mapping.
        if (!d.Mapping(value, key) || value.IsNull()) return;
        d.ForEachEntry(value, [&](const std::string& log_key, const YAML::Node& v) {
          if (log_key == "level") d.Text(v, log_key, config.logging.level);
          if (log_key == "log_path") d.Text(v, log_key, config.logging.log_path);
          if (log_key == "max_size") d.Text(v, log_key, config.logging.max_size);
          if (log_key == "max_age") d.DurationValue(v, log_key, config.logging.max_age);
        });
      } else if (key == "address") {
        d.Text(value, key, config.address);
      } else if (key == "port") {
        d.Integer(value, key, config.port, 0, 65535);
      } else if (key == "metricsPath") {
        // The path is stored unchecked, even when empty; CheckMetricsPath is a separate step.
        d.Text(value, key, config.metrics_path);
      }
    });
  } catch (const std::exception& e) {
    // Fields written before the exception stay written, and the problems noted so far give way to
    // this one error.
    return Error(e.what());
  }
  return d.Result();
}

Status DecodeSettings(std::string_view text, Settings& settings) {
  // This must precede the null test below, which lets a bare "---" through as success.
  auto has_document = HasDocument(text);
  if (!has_document.ok()) return has_document.error();
  if (!*has_document) return Error("EOF");
  auto root = yaml::Parse(text);
  if (!root.ok()) return root.error();
  if (Status s = TopLevelMapping(*root); !s.ok()) return s;
  if (root->IsNull()) return Ok();
  Decoder d;
  try {
    d.ForEachEntry(*root, [&](const std::string& key, const YAML::Node& value) {
      if (key == "scrape_uri") d.Text(value, key, settings.scrape_uri);
      if (key == "insecure") d.Boolean(value, key, settings.insecure);
    });
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return d.Result();
}

namespace {

// The top-level keys of `text` that begin with "keepalived_", in the file's order; none when
// the text is not a YAML mapping.
std::vector<std::string> KeepalivedKeys(std::string_view text) {
  std::vector<std::string> keys;
  auto root = yaml::Parse(text);
  // Text that does not parse yields no keys, so a file with a syntax error gets no warning about
  // them.
  if (!root.ok() || !root->IsMap()) return keys;
  for (const auto& entry : *root) {
    if (entry.first.IsScalar() && entry.first.Scalar().starts_with("keepalived_")) {
      keys.push_back(entry.first.Scalar());
    }
  }
  return keys;
}

// Whether the two paths lead to the same file (through links too); when one cannot be looked
// up, whether they are the same text.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  // The text comparison covers a keepalived file that does not exist: stat fails for it, yet the
  // same path given twice still counts as one file.
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return a == b;
  // An inode number is unique only within its device, so both must match.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

Config LoadConfig(const std::string& path, Config defaults, logging::Logger& log) {
  return LoadConfig(path, std::string(collection::kKeepalivedConfigPath), std::move(defaults), log);
}

Config LoadConfig(const std::string& path, const std::string& keepalived_path, Config defaults,
                  logging::Logger& log) {
  auto text = ReadFile(path);
  if (!text.ok()) {
    log.Error(fmt::format("Failed to read config file: {}", text.error().message()));
    log.Info("Use default config");
    // With no text there are no keys to look for, so this path skips the keepalived warning.
    return defaults;
  }
  // The keepalived settings come from their own path whatever file this is: keys of theirs
  // written here would otherwise be ignored without a word.
  auto warn_of_keepalived_keys = [&] {
    if (SameFile(path, keepalived_path)) return;
    const std::vector<std::string> keys = KeepalivedKeys(*text);
    if (keys.empty()) return;
    log.Warning(fmt::format("{}: {} not read from this file: the keepalived settings are read "
                         "from {} only",
                         path, fmt::join(keys, ", "), keepalived_path));
  };
  Config config = defaults;
  Status decoded = DecodeConfig(*text, config);
  if (!decoded.ok()) {
    log.Error(fmt::format("Failed to parse config file: {}: {}", path, decoded.error().message()));
    log.Info("Use default config");
    // The warning comes after the two lines above, just as it follows the two lines of a
    // successful load.
    warn_of_keepalived_keys();
    return config;  // a syntax error changed nothing; a wrong value changed only its own field
  }
  log.Info(fmt::format("Loaded config file from: {}", path));
  log.Info("CommonConfig file loaded");
  warn_of_keepalived_keys();
  return config;
}

Status Unpack(const std::string& path, Settings& settings, logging::Logger& log) {
  struct stat st {};
  // Looking the path up first separates a file that is not there, which is no error, from one that
  // is there but cannot be read, such as a directory.
  if (::stat(path.c_str(), &st) != 0) {
    log.Error(fmt::format("{} file not found", path));
    log.Debug("Use default config");
    return Ok();
  }
  auto text = ReadFile(path);
  if (!text.ok()) {
    log.Error("Failed to open config file: " + text.error().message());
    return text.error();
  }
  if (Status decoded = DecodeSettings(*text, settings); !decoded.ok()) {
    // A decoding error is returned without being logged here, and the valid keys of the file have
    // already been stored.
    return Errorf("{}: {}", path, decoded.error().message());
  }
  return Ok();
}

void OverrideFromCommandLine(Settings& settings, const std::string& scrape_uri_option,
                             logging::Logger& log) {
  log.Info("Using command-line parameters to override configuration parameters");
  settings.scrape_uri = scrape_uri_option;
}

Status CheckMetricsPath(std::string_view path) {
  // The empty test comes first because front() needs at least one character.
  if (path.empty() || path.front() != '/') {
    return Errorf("invalid metricsPath {:?}: it must begin with \"/\"", path);
  }
  // These are exact comparisons, so "/healthz/x" and "/metrics/" are allowed.
  if (path == "/") return Errorf("invalid metricsPath {:?}: the landing page uses it", path);
  if (path == "/healthz") {
    return Errorf("invalid metricsPath {:?}: the health endpoint uses it", path);
  }
  if (path == "/favicon.ico") return Errorf("invalid metricsPath {:?}: the icon uses it", path);
  return Ok();
}

}  // namespace zorvane::process
