#include "logging/file_rotator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "logging/logger.h"
#include "support/test_writers.h"

namespace zorvane::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Put(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

class FileRotatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("rotator-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    base = dir / "exporter.log";
  }
  void TearDown() override { fs::remove_all(dir); }

  std::unique_ptr<FileRotator> Make(std::int64_t max_size, Duration max_age = 168h) {
    return std::make_unique<FileRotator>(base.string(), max_size, max_age, [this] {
      auto t = now;
      now += step;
      return t;
    });
  }

  // The files on disk, by name, with their contents.
  std::map<std::string, std::string> Files() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      out[e.path().filename().string()] = e.is_regular_file() ? Read(e.path()) : "<dir>";
    }
    return out;
  }

  fs::path dir;
  fs::path base;
  std::chrono::system_clock::time_point now =
      std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 10h;
  Duration step = 0ns;  // how far the clock moves on each reading
};

using FileMap = std::map<std::string, std::string>;

TEST_F(FileRotatorTest, SizeLimitIsExceededByOneWriteThenRotated) {
  auto r = Make(10);
  ASSERT_TRUE(r->Write("12345").ok());
  ASSERT_TRUE(r->Write("67890").ok());  // exactly the limit: no rotation yet
  ASSERT_TRUE(r->Write("a").ok());      // still written: the test is on what came before
  EXPECT_EQ(Files(), (FileMap{{"exporter.log", "1234567890a"}}));
  auto n = r->Write("next");             // one byte over: rotate first
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(Files(), (FileMap{{"exporter.log", "next"}, {"exporter.log.1", "1234567890a"}}));
}

TEST_F(FileRotatorTest, ExistingFileIsAppendedOrRotatedByItsAge) {
  Put(base, "old\n");
  const auto mtime = now - 2h;
  const timespec times[2] = {{0, UTIME_OMIT},
                             {std::chrono::system_clock::to_time_t(mtime), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, base.c_str(), times, 0), 0);

  auto young = Make(1000, 3h);
  ASSERT_TRUE(young->Write("new\n").ok());
  EXPECT_EQ(Files(), (FileMap{{"exporter.log", "old\nnew\n"}}));
  young.reset();

  ASSERT_EQ(::utimensat(AT_FDCWD, base.c_str(), times, 0), 0);
  auto old = Make(1000, 1h);
  ASSERT_TRUE(old->Write("fresh\n").ok());
  EXPECT_EQ(Files(), (FileMap{{"exporter.log", "fresh\n"}, {"exporter.log.1", "old\nnew\n"}}));
}

TEST_F(FileRotatorTest, AgeZeroRotatesWhenAnyTimeHasPassed) {
  auto still = Make(1000, 0ns);
  ASSERT_TRUE(still->Write("a").ok());
  ASSERT_TRUE(still->Write("b").ok());
  EXPECT_EQ(Files(), (FileMap{{"exporter.log", "ab"}}));  // the clock did not move
  still.reset();
  fs::remove(base);

  step = 1ns;
  auto moving = Make(1000, 0ns);
  ASSERT_TRUE(moving->Write("a").ok());  // the very first write rotates the new, empty file
  ASSERT_TRUE(moving->Write("b").ok());
  EXPECT_EQ(Files(), (FileMap{{"exporter.log", "b"}, {"exporter.log.1", "a"}, {"exporter.log.2", ""}}));
}

TEST_F(FileRotatorTest, KeepsFiveFilesAndNeverTouchesFiveAndUp) {
  Put(dir / "exporter.log.5", "five");
  Put(dir / "exporter.log.7", "seven");
  auto r = Make(0);  // every write after the first rotates
  for (int i = 1; i <= 7; ++i) ASSERT_TRUE(r->Write("L" + std::to_string(i)).ok());
  EXPECT_EQ(Files(), (FileMap{{"exporter.log", "L7"},
                              {"exporter.log.1", "L6"},
                              {"exporter.log.2", "L5"},
                              {"exporter.log.3", "L4"},
                              {"exporter.log.4", "L3"},
                              {"exporter.log.5", "five"},
                              {"exporter.log.7", "seven"}}));
}

TEST_F(FileRotatorTest, GapsMoveUpWithTheNumberedFiles) {
  Put(base, "current");
  Put(dir / "exporter.log.1", "one");
  Put(dir / "exporter.log.3", "three");
  auto r = Make(1);
  ASSERT_TRUE(r->Write("new").ok());
  EXPECT_EQ(Files(), (FileMap{{"exporter.log", "new"},
                              {"exporter.log.1", "current"},
                              {"exporter.log.2", "one"},
                              {"exporter.log.4", "three"}}));
}

TEST_F(FileRotatorTest, CreatesTheDirectoryWithItsParents) {
  base = dir / "a" / "b" / "c" / "x.log";
  auto r = Make(100);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a" / "b" / "c").c_str(), &st), 0);  // before any write
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  ASSERT_TRUE(r->Write("x").ok());
  EXPECT_EQ(Read(base), "x");
}

TEST_F(FileRotatorTest, UnusableDirectoryFailsEveryWrite) {
  Put(dir / "plain", "a regular file where a directory should be");
  base = dir / "plain" / "sub" / "x.log";
  auto r = Make(100);
  for (int i = 0; i < 2; ++i) {
    auto n = r->Write("line\n");
    ASSERT_FALSE(n.ok());
    EXPECT_THAT(n.error().message(), HasSubstr(base.string()));
    EXPECT_THAT(n.error().message(), HasSubstr("Not a directory"));
  }
  EXPECT_TRUE(r->Close().ok());
}

TEST_F(FileRotatorTest, NewFilesAreCreatedWithMode0640) {
  auto r = Make(10);
  ASSERT_TRUE(r->Write("first window\n").ok());
  ASSERT_TRUE(r->Write("rotated\n").ok());
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const char* name : {"exporter.log", "exporter.log.1"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0640 & ~mask) << name;
  }
}

// What a local user may plant at the log's name: nothing is written through it, nothing it
// leads to is created, changed or truncated, no write blocks, and the error names the file.
TEST_F(FileRotatorTest, PlantedLinksFifosAndDirectoriesAreRefused) {
  const fs::path victim = dir / "victim";
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string message;
  };
  std::vector<Case> cases = {
      {"link to a file", [&] { fs::create_symlink(victim, base); }, "is a symbolic link"},
      {"dangling link", [&] { fs::create_symlink(dir / "created", base); }, "is a symbolic link"},
      {"FIFO without a reader", [&] { ASSERT_EQ(::mkfifo(base.c_str(), 0600), 0); }, base.string()},
      {"directory", [&] { fs::create_directory(base); }, base.string()},
      {"hard link to a file", [&] { fs::create_hard_link(victim, base); }, "has 2 hard links"},
  };
  if (::geteuid() == 0) {  // only root can give a file away
    cases.push_back({"another user's file",
                     [&] {
                       Put(base, "");
                       ASSERT_EQ(::chown(base.c_str(), 65534, static_cast<gid_t>(-1)), 0);
                     },
                     "is owned by uid 65534"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base);
    Put(victim, "precious\n");
    c.plant();
    auto r = Make(100);
    for (int i = 0; i < 2; ++i) {
      auto n = r->Write("line\n");
      ASSERT_FALSE(n.ok());
      EXPECT_THAT(n.error().message(), HasSubstr(base.string()));
      EXPECT_THAT(n.error().message(), HasSubstr(c.message));
    }
    EXPECT_EQ(Read(victim), "precious\n");
    EXPECT_FALSE(fs::exists(dir / "created"));
  }
  // A FIFO with a reader opens, but is still no log file.
  fs::remove_all(base);
  ASSERT_EQ(::mkfifo(base.c_str(), 0600), 0);
  const int reader = ::open(base.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto r = Make(100);
  auto n = r->Write("line\n");
  ::close(reader);
  ASSERT_FALSE(n.ok());
  EXPECT_THAT(n.error().message(), HasSubstr(base.string() + ": not a regular file"));
}

TEST_F(FileRotatorTest, RotationNeverOpensAFileThroughALink) {
  auto r = Make(10);
  ASSERT_TRUE(r->Write("first window\n").ok());
  // While the file is open, its name is made a link that leads nowhere yet, and ".1" another
  // name of that same link: ".1" seems not to exist, so nothing moves it away, and the rename
  // of the rotation leaves the link in place. Opening the new file (creating, truncating)
  // through it would create the file it leads to.
  const fs::path target = dir / "target";
  fs::remove(base);
  fs::create_symlink(target, base);
  ASSERT_EQ(::linkat(AT_FDCWD, base.c_str(), AT_FDCWD, (dir / "exporter.log.1").c_str(), 0), 0);
  for (int i = 0; i < 2; ++i) {
    auto n = r->Write("rotated\n");
    ASSERT_FALSE(n.ok());
    EXPECT_THAT(n.error().message(), HasSubstr(base.string() + ": is a symbolic link"));
  }
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(FileRotatorTest, FailedRotationDoesNotLoseTheLinesThatFollow) {
  Put(base, "before the failure\n");
  fs::create_directories(dir / "exporter.log.4" / "busy");  // cannot be removed
  Put(dir / "exporter.log.1", "one");
  auto r = Make(10);
  auto failed = r->Write("lost\n");
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), HasSubstr("remove " + (dir / "exporter.log.4").string()));

  ASSERT_TRUE(r->Write("kept 1\n").ok());
  ASSERT_TRUE(r->Write("kept 2\n").ok());  // a new window: 7 bytes, within the limit
  EXPECT_EQ(Read(base), "before the failure\nkept 1\nkept 2\n");

  // Once the obstacle is gone, the next rotation that is due succeeds.
  fs::remove_all(dir / "exporter.log.4");
  ASSERT_TRUE(r->Write("rotated\n").ok());
  EXPECT_EQ(Files(), (FileMap{{"exporter.log", "rotated\n"},
                              {"exporter.log.1", "before the failure\nkept 1\nkept 2\n"},
                              {"exporter.log.2", "one"}}));
}

// Many threads log through one logger into one rotating file: every line arrives whole, once.
TEST_F(FileRotatorTest, ConcurrentLoggingKeepsLinesWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 250;
  StringWriter out;
  StringWriter err;
  Logger logger(out, err);
  logger.Init(std::make_unique<FileRotator>(base.string(), 60'000, 168h), "info");

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kLines; ++i) {
        logger.Log(Level::kInfo, "line of a busy thread", {{"thread", t}, {"i", i}},
                   "/src/x.cpp", 7);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(err.text(), "");

  const std::regex whole(
      R"(\[INFO\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))"
      R"(  \[/src/x\.cpp:7\]: thread=(\d+) i=(\d+)  line of a busy thread)");
  std::set<std::pair<int, int>> seen;
  int files = 0;
  for (const auto& [name, text] : Files()) {
    ++files;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, whole)) << name << ": " << line;
      EXPECT_TRUE(seen.emplace(std::stoi(m[3]), std::stoi(m[4])).second) << line;
    }
  }
  EXPECT_GT(files, 1);
  EXPECT_LE(files, 5);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace zorvane::logging
