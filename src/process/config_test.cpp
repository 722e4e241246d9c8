/*
 * Checks decoding, loading and the metrics path rule mostly through tables of input and expected
 * outcome. The first two tests pass YAML text straight to the decoders and compare the whole
 * record, also when an error is expected, so a rejected value has to leave its field alone. The
 * ConfigLoading tests create real files, links and a FIFO in a directory of their own and compare
 * the captured log text, in most cases exactly, so the wording and order of the messages are part
 * of what is tested.
 */
#include "process/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/test_writers.h"

namespace zorvane::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Builds an expected record from the built-in defaults plus the changes named, so a row states
// only what differs. The parameter is a plain function pointer, which means the lambdas passed in
// cannot capture anything.
Config With(void (*change)(Config&)) {
  Config c;
  change(c);
  return c;
}

// Pairs each text with the full record it must produce and, where it has mistakes, a part of the
// error. Several rows hold one bad and one good key, to show that the good one still applies; the
// syntax error row shows the opposite, since there even the valid address is dropped.
TEST(ConfigFile, DecodesOverTheDefaults) {
  const struct {
    const char* name;
    const char* yaml;
    Config want;
    const char* error;  // part of the error, or nullptr
  } cases[] = {
      {"empty", "", Config{}, nullptr},
      {"comment only", "# nothing here\n", Config{}, nullptr},
      {"port only", "port: 9100\n", With([](Config& c) { c.port = 9100; }), nullptr},
      {"everything",
       "log:\n  level: INFO\n  log_path: /tmp/x.log\n  max_size: 1MiB\n  max_age: 90m\n"
       "address: 0.0.0.0\nport: 9165\nmetricsPath: /m\nscrape_uri: ignored\n"
       "keepalived_json: true\nunknown: [1, 2]\n",
       With([](Config& c) {
         // All four logging fields are given in declaration order; the 90m of the text arrives as
         // 90 minutes.
         c.logging = {"INFO", "/tmp/x.log", "1MiB", 90min};
         c.address = "0.0.0.0";
         c.port = 9165;
         c.metrics_path = "/m";
       }),
       nullptr},
      {"age in nanoseconds", "log:\n  max_age: 1000000000\n",
       With([](Config& c) { c.logging.max_age = 1s; }), nullptr},
      {"age with days", "log:\n  max_age: 7d\n  level: info\nport: 9100\n",
       With([](Config& c) {
         // The level follows the rejected max_age inside the same mapping, so this shows that
         // decoding goes on after a problem there as well as at the top level.
         c.logging.level = "info";
         c.port = 9100;
       }),
       R"(line 2: unknown unit "d" in duration "7d" for key "max_age")"},
      {"quoted age without unit", "log:\n  max_age: \"1000000000\"\n", Config{},
       "missing unit"},
      {"age as a list", "log:\n  max_age: [1h]\n", Config{}, "a sequence where a duration belongs"},
      {"port as text", "port: abc\naddress: ::1\n", With([](Config& c) { c.address = "::1"; }),
       R"(line 1: "abc" is not an integer for key "port")"},
      {"quoted port", "port: \"9100\"\n", Config{}, "is not an integer"},
      {"negative port", "port: -1\n", Config{}, "-1 is out of range (0 to 65535)"},
      {"port 70000", "port: 70000\n", Config{}, "70000 is out of range (0 to 65535)"},
      {"huge port", "port: 99999999999999999999\n", Config{}, "is not an integer"},
      {"port zero", "port: 0\n", With([](Config& c) { c.port = 0; }), nullptr},
      {"hexadecimal port", "port: 0x1F90\n", With([](Config& c) { c.port = 8080; }), nullptr},
      {"null port", "port: ~\n", Config{}, nullptr},
      {"port given twice", "port: 9100\nport: 9200\n", With([](Config& c) { c.port = 9100; }),
       R"(line 2: a key given twice for key "port")"},
      {"log not a mapping", "log: 5\nport: 9100\n", With([](Config& c) { c.port = 9100; }),
       "a scalar where a mapping belongs"},
      {"address as a mapping", "address: {a: 1}\n", Config{}, "a mapping where text belongs"},
      {"number as text", "log:\n  level: 1\n", With([](Config& c) { c.logging.level = "1"; }),
       nullptr},
      {"empty metrics path", "metricsPath: \"\"\n", With([](Config& c) { c.metrics_path = ""; }),
       nullptr},
      {"syntax error changes nothing", "address: 10.0.0.1\nport: [9100\n", Config{}, "yaml-cpp"},
      {"top level a list", "- port: 9100\n", Config{}, "the top level of the file is not a mapping"},
      {"top level a scalar", "hello\n", Config{}, "the top level of the file is not a mapping"},
      {"first document only", "port: 9100\n---\nport: [\n", With([](Config& c) { c.port = 9100; }),
       nullptr},
  };
  for (const auto& c : cases) {
    Config got;
    Status s = DecodeConfig(c.yaml, got);
    // Compared before the status is looked at, so rows with an error check the record too.
    EXPECT_EQ(got, c.want) << c.name;
    if (c.error == nullptr) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.error().message();
    } else {
      // An assertion rather than an expectation, because the next line reads the error, which only
      // a failed status has. It also ends the test, leaving the later rows unchecked.
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_THAT(s.error().message(), HasSubstr(c.error)) << c.name;
    }
  }
}

// The first three rows mark the difference from DecodeConfig: text without a document is "EOF"
// here, while a bare "---" is a document and succeeds with nothing changed. Keys of the common
// settings, such as port, are passed over, and a quoted "true" is text, not a boolean.
TEST(ConfigFile, DecodesTheScrapeSettings) {
  const struct {
    const char* yaml;
    Settings want;
    const char* error;
  } cases[] = {
      {"", Settings{}, "EOF"},
      {"# only a comment\n", Settings{}, "EOF"},
      {"---\n", Settings{}, nullptr},
      {"port: 9100\n", Settings{}, nullptr},
      {"scrape_uri: http://h/\ninsecure: true\n", Settings{"http://h/", true}, nullptr},
      {"insecure: yes\n", Settings{"", true}, nullptr},
      {"insecure: maybe\nscrape_uri: u\n", Settings{"u", false},
       R"(line 1: "maybe" is not a boolean for key "insecure")"},
      {"insecure: \"true\"\n", Settings{}, "is not a boolean"},
      {"[1, 2]\n", Settings{}, "not a mapping"},
      {"a: [\n", Settings{}, "yaml-cpp"},
  };
  for (const auto& c : cases) {
    Settings got;
    Status s = DecodeSettings(c.yaml, got);
    // A wrong "insecure" must not keep the scrape_uri after it from being stored, which the row
    // with "maybe" checks here.
    EXPECT_EQ(got, c.want) << c.yaml;
    if (c.error == nullptr) {
      EXPECT_TRUE(s.ok()) << c.yaml << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s.ok()) << c.yaml;
      EXPECT_THAT(s.error().message(), HasSubstr(c.error)) << c.yaml;
    }
  }
}

// Gives each test an empty directory and a logger that writes into strings. The helpers create an
// entry in that directory and return its path, so they can be called right inside a table of
// cases.
class ConfigLoading : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate
    // directories.
    dir = fs::temp_directory_path() /
          ("config-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left; mkfifo and
    // create_symlink fail when the name already exists.
    fs::remove_all(dir);
    fs::create_directories(dir);
    log.InitDefaultLog();
    // Unpack writes one of its expected lines at debug level, which a higher level would hide.
    log.SetLevel(logging::Level::kDebug);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string File(const std::string& name, std::string_view text) {
    const fs::path p = dir / name;
    // The temporary stream is destroyed at the end of this statement, so the text is in the file
    // before the path is returned. Reusing a name replaces the earlier content.
    std::ofstream(p) << text;
    return p.string();
  }
  // No writer ever opens the FIFO, so a plain blocking open for reading would hang the test
  // instead of failing it.
  std::string Fifo(const std::string& name) {
    const fs::path p = dir / name;
    EXPECT_EQ(::mkfifo(p.c_str(), 0644), 0);
    return p.string();
  }
  // A relative target would be resolved from the directory of the link, not from the working
  // directory; the callers pass the full paths that File returns.
  std::string Link(const std::string& name, const std::string& target) {
    const fs::path p = dir / name;
    fs::create_symlink(target, p);
    return p.string();
  }

  fs::path dir;
  logging::StringWriter out;
  // The messages the tests compare all arrive here, the info lines included. Text accumulates
  // until clear(), so each check of a whole text needs a clear before it.
  logging::StringWriter err;
  // Has to stay below the two writers: members are initialised in the order they are declared, and
  // the logger is built from both.
  logging::Logger log{out, err};
};

// Covers files that cannot be read, files that load and one that loads in part. The huge file is
// 11 bytes of valid settings followed by 1048576 comment characters, so it passes the 1 MiB limit
// by those 11 bytes and its port must not be used. The file with 7d logs "Use default config" and
// yet yields port 9100, because only max_age was refused.
TEST_F(ConfigLoading, MessagesOfLoadConfig) {
  const std::string missing = (dir / "missing.yaml").string();
  // The files are created while this table is initialised, before the loop loads the first of
  // them.
  const struct {
    std::string path;
    Config want;
    std::string messages;
  } cases[] = {
      {missing, Config{},
       "level=error msg=\"Failed to read config file: open " + missing +
           ": No such file or directory\"\nlevel=info msg=\"Use default config\"\n"},
      {dir.string(), Config{},
       "level=error msg=\"Failed to read config file: " + dir.string() +
           " is a directory, not a regular file\"\nlevel=info msg=\"Use default config\"\n"},
      // Read before any limit applies: a FIFO (which would block start-up) or a huge file is
      // refused with the reason.
      {Fifo("fifo.yaml"), Config{},
       "level=error msg=\"Failed to read config file: " + (dir / "fifo.yaml").string() +
           " is a FIFO, not a regular file\"\nlevel=info msg=\"Use default config\"\n"},
      {File("huge.yaml", "port: 9100\n" + std::string(1 << 20, '#')), Config{},
       "level=error msg=\"Failed to read config file: " + (dir / "huge.yaml").string() +
           " is larger than 1 MiB\"\nlevel=info msg=\"Use default config\"\n"},
      // A ConfigMap mounts its files as links.
      {Link("linked.yaml", File("target.yaml", "port: 9100\n")),
       With([](Config& c) { c.port = 9100; }),
       "level=info msg=\"Loaded config file from: " + (dir / "linked.yaml").string() +
           "\"\nlevel=info msg=\"CommonConfig file loaded\"\n"},
      {File("port.yaml", "port: 9100\n"), With([](Config& c) { c.port = 9100; }),
       "level=info msg=\"Loaded config file from: " + (dir / "port.yaml").string() +
           "\"\nlevel=info msg=\"CommonConfig file loaded\"\n"},
      {File("empty.yaml", ""), Config{},
       "level=info msg=\"Loaded config file from: " + (dir / "empty.yaml").string() +
           "\"\nlevel=info msg=\"CommonConfig file loaded\"\n"},
      {File("days.yaml", "log:\n  max_age: 7d\nport: 9100\n"),
       With([](Config& c) { c.port = 9100; }),
       "level=error msg=\"Failed to parse config file: " + (dir / "days.yaml").string() +
           ": line 2: unknown unit \\\"d\\\" in duration \\\"7d\\\" for key \\\"max_age\\\"\"\n"
           "level=info msg=\"Use default config\"\n"},
  };
  for (const auto& c : cases) {
    err.clear();
    EXPECT_EQ(LoadConfig(c.path, Config{}, log), c.want) << c.path;
    // The whole text is compared, so an additional line, such as a keepalived warning, would fail
    // the row.
    EXPECT_EQ(err.text(), c.messages);
  }
  // A broken file keeps what the caller passed in.
  err.clear();
  Config custom;
  // A port other than the built-in 8080 shows that the caller's record is returned and not a fresh
  // Config.
  custom.port = 1234;
  EXPECT_EQ(LoadConfig(File("broken.yaml", "port: [\n"), custom, log), custom);
  EXPECT_THAT(err.text(), HasSubstr("level=error msg=\"Failed to parse config file: " +
                                    (dir / "broken.yaml").string() + ": yaml-cpp: error at line"));
}

// The keepalived settings are read from their own file only; keys of theirs in another file
// that -c names are named in one warning, whether or not the rest of that file decodes.
TEST_F(ConfigLoading, KeepalivedKeysOfAnotherFileAreNamed) {
  // This file has a keepalived key of its own, so the silence expected for it and for the link to
  // it comes from SameFile and not from a lack of keys.
  const std::string own = File("keepalived.yaml", "port: 9100\nkeepalived_json: true\n");
  const std::string warning = " not read from this file: the keepalived settings are read from " +
                              own + " only\"\n";
  // The file with "port: x" does not decode but is still warned about, and "keepalived" without
  // the underscore is not one of the keys looked for. Keys are expected in the order of the file.
  const struct {
    std::string path;
    std::string messages;  // after the two lines of a file loaded, or of one that is not
  } cases[] = {
      {File("other.yaml", "keepalived_pid: /run/k.pid\nport: 9100\nkeepalived_json: true\n"),
       "level=warning msg=\"" + (dir / "other.yaml").string() +
           ": keepalived_pid, keepalived_json" + warning},
      {File("wrong.yaml", "port: x\nkeepalived_check_script: /bin/true\n"),
       "level=warning msg=\"" + (dir / "wrong.yaml").string() + ": keepalived_check_script" +
           warning},
      {File("plain.yaml", "port: 9100\nkeepalived: 1\n"), ""},
      {own, ""},
      {Link("linked.yaml", own), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    err.clear();
    LoadConfig(c.path, own, Config{}, log);
    const std::string text = err.text();
    // Finds the end of the second line: the inner search stops at the first newline and the outer
    // one starts just after it. Both a load and a failed decoding log exactly two lines before the
    // warning, so one rule serves all rows.
    const std::size_t second = text.find('\n', text.find('\n') + 1);
    // Without this check a missing second line would go unnoticed: npos + 1 wraps to 0 and substr
    // would return the whole text.
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_EQ(text.substr(second + 1), c.messages);
  }
  // By default the path they are read from is the fixed one.
  err.clear();
  // Uses other.yaml left by the table above. The fixed path need not exist on the machine:
  // SameFile then compares the two paths as text, and they differ.
  LoadConfig((dir / "other.yaml").string(), Config{}, log);
  EXPECT_THAT(err.text(), HasSubstr("the keepalived settings are read from "
                                    "/etc/tamsa-exporter/zorvane.yaml only"));
}

TEST_F(ConfigLoading, MessagesOfUnpack) {
  const std::string missing = (dir / "missing.yaml").string();
  // Values unlike the defaults, so that a reset to Settings{} would show up as a change.
  Settings settings{"keep", true};
  EXPECT_TRUE(Unpack(missing, settings, log).ok());
  EXPECT_EQ(settings, (Settings{"keep", true}));
  EXPECT_EQ(err.text(), "level=error msg=\"" + missing +
                            " file not found\"\nlevel=debug msg=\"Use default config\"\n");

  err.clear();
  // A directory passes the lookup by stat and is refused only on reading, which makes it an error
  // where the missing file was none.
  Status unreadable = Unpack(dir.string(), settings, log);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(err.text(), "level=error msg=\"Failed to open config file: " + dir.string() +
                            " is a directory, not a regular file\"\n");

  err.clear();
  Status empty = Unpack(File("empty.yaml", ""), settings, log);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), (dir / "empty.yaml").string() + ": EOF");
  Status wrong = Unpack(File("wrong.yaml", "insecure: maybe\n"), settings, log);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(),
            (dir / "wrong.yaml").string() + ": line 1: \"maybe\" is not a boolean for key \"insecure\"");
  // Nothing has been cleared since before the empty file, so this covers both decoding failures:
  // they are returned with the path in front and not logged.
  EXPECT_EQ(err.text(), "");

  Settings fresh;
  ASSERT_TRUE(Unpack(File("s.yaml", "scrape_uri: http://h/\n"), fresh, log).ok());
  EXPECT_EQ(fresh.scrape_uri, "http://h/");

  // The option always wins, even when it was not given.
  OverrideFromCommandLine(fresh, "", log);
  EXPECT_EQ(fresh.scrape_uri, "");
  EXPECT_THAT(err.text(),
              HasSubstr("msg=\"Using command-line parameters to override configuration parameters\""));
}

TEST(MetricsPath, CollisionsAndMissingSlash) {
  // The last two show that the reserved paths are compared whole: a trailing slash or a longer
  // path below "/healthz" is no collision.
  for (const char* good : {"/metrics", "/m", "/metrics/", "/healthz/x"}) {
    EXPECT_TRUE(CheckMetricsPath(good).ok()) << good;
  }
  const struct {
    const char* path;
    const char* message;
  } cases[] = {
      {"", R"(invalid metricsPath "": it must begin with "/")"},
      {"metrics", R"(invalid metricsPath "metrics": it must begin with "/")"},
      {"/", R"(invalid metricsPath "/": the landing page uses it)"},
      {"/healthz", R"(invalid metricsPath "/healthz": the health endpoint uses it)"},
      {"/favicon.ico", R"(invalid metricsPath "/favicon.ico": the icon uses it)"},
  };
  for (const auto& c : cases) {
    Status s = CheckMetricsPath(c.path);
    ASSERT_FALSE(s.ok()) << c.path;
    // The full message is compared; for the empty path the quotes around nothing are what makes
    // the value visible.
    EXPECT_EQ(s.error().message(), c.message);
  }
}

}  // namespace
}  // namespace zorvane::process
