/*
 * Checks how a settings file becomes keepalived settings, a deadline for the check commands and a
 * choice between host and container access. Each test writes YAML to a temporary file, passes its
 * path to the loader under test and compares the result or the error text. The tests that build a
 * collector pass factories which store their arguments in a shared record and return a fake
 * access, so the record shows which access was chosen and with what values. Log lines are captured
 * around the build and compared as text, because the fallback to default values is reported only
 * there.
 */
#include "collection/keepalived_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "support/collection_support.h"

namespace zorvane::collection {
namespace {

using ::testing::HasSubstr;

// Holds one settings text in a file of its own for as long as the object lives. The destructor
// removes the file, so the object must stay in scope until the last load from its path.
class SettingsFile {
 public:
  explicit SettingsFile(const std::string& text) {
    // A writable array, because mkstemp replaces the six X characters in place; the finished name
    // is copied into path_ only after that call.
    char tmpl[] = "/tmp/zorvane-settings-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    ::close(fd);
    path_ = tmpl;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes it,
    // so the whole text is on disk before the constructor returns.
    std::ofstream(path_) << text;
  }
  ~SettingsFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(LoadConfig, DecodesTheFiveKeysAndIgnoresTheRest) {
  struct Case {
    std::string name;
    std::string yaml;
    std::optional<KeepalivedConfig> want;  // none: the load fails
  };
  // Missing and empty are different for the dump directory: a container file without the key gets
  // "/tmp", while one that sets it to "" keeps the empty text. For the pid path with host access
  // both end as the default path. The last five rows expect no settings at all, since one bad
  // value fails the load instead of being skipped.
  const Case cases[] = {
      {"all five, beside common keys",
       "address: 0.0.0.0\nport: 9000\nkeepalived_json: true\nkeepalived_pid: /run/k.pid\n"
       "keepalived_check_script: /usr/local/bin/check\nkeepalived_container_name: ka\n"
       "keepalived_container_tmp_dir: /srv/tmp\nlogging:\n  level: debug\n",
       KeepalivedConfig{true, "/run/k.pid", "/usr/local/bin/check", "ka", "/srv/tmp"}},
      // A file that names no pid file is read as the fallback: host access, the default pid
      // file, the dumps of a container in /tmp.
      {"none of them", "address: 127.0.0.1\nport: 9000\nlog:\n  level: info\n",
       FallbackKeepalivedConfig()},
      {"an empty file", "", FallbackKeepalivedConfig()},
      {"null values are keys left out",
       "keepalived_pid:\nkeepalived_json: ~\nkeepalived_container_tmp_dir:\n",
       FallbackKeepalivedConfig()},
      {"host access with an empty pid path", "keepalived_pid: \"\"\n", FallbackKeepalivedConfig()},
      // Container access without a pid file signals through the container kill.
      {"container without a pid file or a dump directory", "keepalived_container_name: ka\n",
       KeepalivedConfig{.KeepalivedContainerName = "ka", .KeepalivedContainerTmpDir = "/tmp"}},
      {"container with empty texts",
       "keepalived_container_name: ka\nkeepalived_pid: \"\"\nkeepalived_container_tmp_dir: \"\"\n",
       KeepalivedConfig{.KeepalivedContainerName = "ka"}},
      // The packaged file's empty texts: no check command, host access.
      {"empty check command and container name",
       "keepalived_check_script: \"\"\nkeepalived_container_name: \"\"\n",
       FallbackKeepalivedConfig()},
      {"YAML 1.1 words for booleans", "keepalived_json: yes\n",
       KeepalivedConfig{true, "/var/run/keepalived.pid", "", "", "/tmp"}},
      {"text where a boolean belongs", "keepalived_json: \"true\"\n", std::nullopt},
      {"a word that is no boolean", "keepalived_json: maybe\n", std::nullopt},
      {"a list where text belongs", "keepalived_pid: [a, b]\n", std::nullopt},
      {"not a mapping", "- keepalived_json\n", std::nullopt},
      {"not YAML", "keepalived_pid: [unclosed\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsFile file(c.yaml);
    Result<KeepalivedConfig> got = LoadConfig(file.path());
    // Stops the test on a mismatch, since the branches below read the value or the error according
    // to what was expected. The error message is read only from a result that failed.
    ASSERT_EQ(got.ok(), c.want.has_value()) << (got.ok() ? "" : got.error().message());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    } else {
      // Every error names the file.
      EXPECT_THAT(got.error().message(), ::testing::StartsWith(file.path() + ": "));
    }
  }
  // Checked apart from the table because this message starts with "open" and then the path, not
  // with the path and a colon as the decoding errors do.
  Result<KeepalivedConfig> missing = LoadConfig("/nonexistent/zorvane.yaml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open /nonexistent/zorvane.yaml: No such file or directory");
}

TEST(LoadConfig, ReadsTheFileThroughLinksButOnlyARegularFileOfAtMostOneMebibyte) {
  char tmpl[] = "/tmp/zorvane-settings-dir-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // A ConfigMap's files are links to links to the data.
  std::ofstream(dir + "/data.yaml") << "keepalived_json: true\n";
  // Two links in a row: zorvane.yaml points to ..data, which points to data.yaml. A loader that
  // refused links, or looked at the type of the link itself, would fail here.
  std::filesystem::create_symlink(dir + "/data.yaml", dir + "/..data");
  std::filesystem::create_symlink(dir + "/..data", dir + "/zorvane.yaml");
  Result<KeepalivedConfig> linked = LoadConfig(dir + "/zorvane.yaml");
  ASSERT_TRUE(linked.ok()) << linked.error().message();
  EXPECT_TRUE(linked->KeepalivedJSON);

  // Nothing ever writes to this FIFO. A plain blocking open for reading would wait for a writer
  // forever, so the test also shows that the load returns.
  ASSERT_EQ(::mkfifo((dir + "/fifo.yaml").c_str(), 0644), 0);
  // The first line is 22 bytes and the filler 1048576, so the file is 22 bytes over 1 MiB. The
  // filler is a YAML comment, which leaves the size as the only reason to refuse it.
  std::ofstream(dir + "/huge.yaml") << "keepalived_json: true\n" << std::string(1 << 20, '#');
  const struct {
    std::string path;
    std::string error;
  } refused[] = {
      {dir + "/fifo.yaml", dir + "/fifo.yaml is a FIFO, not a regular file"},
      {dir + "/huge.yaml", dir + "/huge.yaml is larger than 1 MiB"},
      {dir, dir + " is a directory, not a regular file"},
  };
  for (const auto& c : refused) {
    Result<KeepalivedConfig> got = LoadConfig(c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().message(), c.error);
  }
  std::filesystem::remove_all(dir);
}

// What the recording factories were called with. A member without a value means that its factory
// was not called, which is how the tests show that the other kind of access was left alone.
struct Built {
  std::optional<std::pair<bool, std::string>> host;
  std::optional<std::vector<std::string>> container;
};

// Both lambdas keep a reference to `built`, so it must outlive the returned factories. A second
// call to the same factory overwrites the first record.
AccessFactories Recording(Built& built) {
  return AccessFactories{
      .host =
          [&built](bool use_json, const std::string& pid) -> std::shared_ptr<access::Collector> {
        built.host = {use_json, pid};
        return std::make_shared<testing::FakeAccess>();
      },
      .container = [&built](bool use_json, const std::string& name, const std::string& dir,
                            const std::string& pid) -> std::shared_ptr<access::Collector> {
        // The flag is stored as "json" or "text" so that all four arguments fit in one list of
        // strings, in the order flag, container name, dump directory, pid path.
        built.container = {use_json ? "json" : "text", name, dir, pid};
        return std::make_shared<testing::FakeAccess>();
      },
  };
}

TEST(NewKeepalivedExporter, ChoosesTheAccessFromTheSettings) {
  {
    Built built;
    testing::LogCapture log;
    auto collector = NewKeepalivedExporter("/nonexistent/zorvane.yaml", Recording(built));
    const std::string text = log.Stop();
    ASSERT_TRUE(collector.ok());
    EXPECT_EQ(built.host, (std::pair<bool, std::string>{false, "/var/run/keepalived.pid"}));
    EXPECT_FALSE(built.container);
    EXPECT_EQ(testing::LogCapture::Count(text, "level=error msg=\"Error get BIND URI open "
                                      "/nonexistent/zorvane.yaml: No such file or directory\""),
              1)
        << text;
  }
  {
    // A wrong type fails the whole load: the fallback values, container name included.
    SettingsFile file("keepalived_container_name: ka\nkeepalived_json: 3\n");
    Built built;
    testing::LogCapture log;
    (void)NewKeepalivedExporter(file.path(), Recording(built));
    // The message is logged inside quotes, so the quotes around 3 appear with a backslash before
    // them; the doubled escapes in this literal produce exactly that.
    EXPECT_THAT(log.Stop(), HasSubstr("Error get BIND URI " + file.path() +
                                      ": line 2: \\\"3\\\" is not a boolean"));
    // The file does name a container on its first line, yet host access is built: nothing decoded
    // before the bad value is kept.
    EXPECT_EQ(built.host, (std::pair<bool, std::string>{false, "/var/run/keepalived.pid"}));
  }
  {
    // Broken YAML: yaml-cpp's words, after the file's name.
    SettingsFile file("keepalived_json: true\nkeepalived_pid: a: b\n");
    Built built;
    testing::LogCapture log;
    (void)NewKeepalivedExporter(file.path(), Recording(built));
    // Column 18 is the second colon of "keepalived_pid: a: b": the key takes 14 columns, its colon
    // is the 15th, then come a space, the "a" and the colon that is refused.
    EXPECT_THAT(log.Stop(), HasSubstr("msg=\"Error get BIND URI " + file.path() +
                                      ": yaml-cpp: error at line 2, column 18: illegal map value"));
  }
  {
    // A new user's file: no keepalived_pid. Host access reads the default pid file and says so.
    SettingsFile file("port: 9000\nlog:\n  level: info\nkeepalived_json: true\n");
    Built built;
    testing::LogCapture log;
    (void)NewKeepalivedExporter(file.path(), Recording(built));
    const std::string text = log.Stop();
    // Counts every level, so the notice about the default pid file must be the only line logged;
    // an added warning would fail here.
    EXPECT_EQ(testing::LogCapture::Count(text, "level="), 1) << text;
    EXPECT_EQ(testing::LogCapture::Count(
                  text, "level=info msg=\"" + file.path() +
                            ": keepalived_pid is not set: keepalived's pid is read from "
                            "/var/run/keepalived.pid\""),
              1)
        << text;
    EXPECT_EQ(built.host, (std::pair<bool, std::string>{true, "/var/run/keepalived.pid"}));
  }
  {
    SettingsFile file("keepalived_pid: /run/keepalived/keepalived.pid\n");
    Built built;
    testing::LogCapture log;
    (void)NewKeepalivedExporter(file.path(), Recording(built));
    // With the pid path given there is nothing to report, so the captured log must be completely
    // empty.
    EXPECT_EQ(log.Stop(), "");
    EXPECT_EQ(built.host, (std::pair<bool, std::string>{false, "/run/keepalived/keepalived.pid"}));
  }
  {
    SettingsFile file("keepalived_container_name: ka\nkeepalived_pid: /var/run/keepalived.pid\n");
    Built built;
    (void)NewKeepalivedExporter(file.path(), Recording(built));
    // The container name alone decides: the pid path is set as well, but it is handed to the
    // container factory and the host factory is not called.
    EXPECT_FALSE(built.host);
    EXPECT_EQ(built.container,
              (std::vector<std::string>{"text", "ka", "/tmp", "/var/run/keepalived.pid"}));
  }
  {
    // Container access without a pid file: nothing to say, the container kill is meant.
    SettingsFile file("keepalived_container_name: ka\n");
    Built built;
    testing::LogCapture log;
    (void)NewKeepalivedExporter(file.path(), Recording(built));
    EXPECT_EQ(log.Stop(), "");
    EXPECT_EQ(built.container, (std::vector<std::string>{"text", "ka", "/tmp", ""}));
  }
}

TEST(LoadCheckScriptTimeout, TwoSecondsUnlessAPositiveDurationIsGiven) {
  using namespace std::chrono_literals;
  struct Case {
    std::string yaml;
    std::optional<Duration> want;  // none: an error that names the key and the line
  };
  // The upper limit is inclusive: 1h is accepted, and one millisecond more is refused. 1m30s adds
  // up to 90 s. A bare 2 is refused for want of a unit, and a key without a value is an error
  // here, although the other keys treat null as left out.
  const Case cases[] = {
      {"keepalived_check_script: /bin/true\n", 2s},
      {"keepalived_check_script_timeout: 500ms\n", 500ms},
      {"keepalived_check_script_timeout: 1m30s\n", 90s},
      // A file that cannot be loaded falls back as a whole, this key included.
      {"keepalived_pid: [unclosed\n", 2s},
      {"- a list\n", 2s},
      {"keepalived_check_script_timeout: 0s\n", std::nullopt},
      {"keepalived_check_script_timeout: -1s\n", std::nullopt},
      {"keepalived_check_script_timeout: 2\n", std::nullopt},
      {"keepalived_check_script_timeout: soon\n", std::nullopt},
      {"keepalived_check_script_timeout:\n", std::nullopt},
      {"keepalived_check_script_timeout: [2s]\n", std::nullopt},
      {"keepalived_check_script_timeout: 1h\n", std::chrono::hours(1)},
      {"keepalived_check_script_timeout: 1h0m0.001s\n", std::nullopt},
      {"keepalived_check_script_timeout: 2562047h\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    SettingsFile file(c.yaml);
    Result<Duration> got = LoadCheckScriptTimeout(file.path());
    ASSERT_EQ(got.ok(), c.want.has_value()) << (got.ok() ? "" : got.error().message());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_THAT(got.error().message(), HasSubstr("line 1"));
      EXPECT_THAT(got.error().message(), HasSubstr("keepalived_check_script_timeout"));
    }
  }
  EXPECT_EQ(*LoadCheckScriptTimeout("/nonexistent/zorvane.yaml"), 2s);

  // The exporter is not built: start-up ends with this error, naming the file.
  SettingsFile wrong("keepalived_check_script_timeout: 0\n");
  Built built;
  Result<std::shared_ptr<KeepalivedCollector>> collector = NewKeepalivedExporter(wrong.path(), Recording(built));
  ASSERT_FALSE(collector.ok());
  EXPECT_EQ(collector.error().message(), "Invalid keepalived settings");
  // The message itself is fixed; the details travel in this single field, so the size is checked
  // before the field is read.
  ASSERT_EQ(collector.error().fields().size(), 1u);
  EXPECT_EQ(collector.error().fields()[0].name, "error");
  EXPECT_THAT(collector.error().fields()[0].value, HasSubstr(wrong.path() + ": line 1"));
  // The host factory was not reached, so a wrong deadline ends the build before any access exists.
  EXPECT_FALSE(built.host);

  // A file that does not load falls back as a whole: its deadline is not read.
  SettingsFile broken("keepalived_json: 3\nkeepalived_check_script_timeout: 0s\n");
  testing::LogCapture log;
  // The 0s deadline would be refused in a file that loads. Success here shows that the wrong type
  // on the first line is found first and that the 2 s fallback is used.
  EXPECT_TRUE(NewKeepalivedExporter(broken.path(), Recording(built)).ok());
  EXPECT_THAT(log.Stop(), HasSubstr("Error get BIND URI"));
}

}  // namespace
}  // namespace zorvane::collection
