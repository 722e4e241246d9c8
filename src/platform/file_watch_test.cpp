#include "platform/file_watch.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Long enough never to run out on a busy machine where the files are written; used only where
// the wait must succeed, so it costs nothing.
constexpr auto kEnough = 10s;
// Where the wait must fail, the time it may take to say so.
constexpr auto kShort = 30ms;

class FileWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zorvane-file-watch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto watch = FileWatch::Open(dir_);
    ASSERT_TRUE(watch.ok()) << watch.error().message();
    watch_ = std::move(*watch);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Opens (creating or truncating) a file for writing.
  int OpenForWriting(const std::string& name) const {
    return ::open(Path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  static void WriteAndClose(int fd, const std::string& text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  void WriteFile(const std::string& name, const std::string& text = "dump\n") const {
    WriteAndClose(OpenForWriting(name), text);
  }
  void Rename(const std::string& from, const std::string& to) const {
    ASSERT_EQ(std::rename(Path(from).c_str(), Path(to).c_str()), 0);
  }

  std::string dir_;
  std::unique_ptr<FileWatch> watch_;
};

TEST_F(FileWatchTest, CompleteWhenEveryFileIsClosedAfterWritingInAnyOrder) {
  for (bool data_first : {true, false}) {
    ASSERT_TRUE(watch_->Arm({"keepalived.stats", "keepalived.data"}).ok());
    WriteFile(data_first ? "keepalived.data" : "keepalived.stats");
    WriteFile(data_first ? "keepalived.stats" : "keepalived.data");
    Status done = watch_->Wait(kEnough);
    EXPECT_TRUE(done.ok()) << done.error().message();
  }
}

TEST_F(FileWatchTest, RenameThenWriteCompletesOnlyAtTheClose) {
  // keepalived's way: a fresh temporary file is renamed onto the name, then written and closed.
  ASSERT_TRUE(watch_->Arm({"keepalived.data"}).ok());
  WriteFile("keepalived.data", "old dump\n");  // earlier writes of the round count no more
  const int fd = OpenForWriting("keepalived.data.XXXX");
  Rename("keepalived.data.XXXX", "keepalived.data");
  Status early = watch_->Wait(kShort);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().message(),
            "timed out after 30ms waiting for keepalived.data to be written in " + dir_);
  WriteAndClose(fd, "new dump\n");
  Status done = watch_->Wait(kEnough);
  EXPECT_TRUE(done.ok()) << done.error().message();
}

TEST_F(FileWatchTest, WriteThenRenameCompletesAtTheRename) {
  ASSERT_TRUE(watch_->Arm({"keepalived.json"}).ok());
  WriteFile("keepalived.json.tmp");
  EXPECT_FALSE(watch_->Wait(kShort).ok());
  Rename("keepalived.json.tmp", "keepalived.json");
  Status done = watch_->Wait(kEnough);
  EXPECT_TRUE(done.ok()) << done.error().message();
}

TEST_F(FileWatchTest, EventsBeforeArmingDoNotCount) {
  ASSERT_TRUE(watch_->Arm({"keepalived.stats", "keepalived.data"}).ok());
  WriteFile("keepalived.stats");
  WriteFile("keepalived.data");
  // A new round starts before the old one was waited for: its writes are stale.
  ASSERT_TRUE(watch_->Arm({"keepalived.stats", "keepalived.data"}).ok());
  Status stale = watch_->Wait(kShort);
  ASSERT_FALSE(stale.ok());
  EXPECT_THAT(stale.error().message(), HasSubstr("keepalived.stats, keepalived.data"));
  WriteFile("keepalived.data");
  Status half = watch_->Wait(kShort);
  ASSERT_FALSE(half.ok());
  EXPECT_THAT(half.error().message(), HasSubstr("waiting for keepalived.stats to be written"));
}

TEST_F(FileWatchTest, OtherFilesAndUnfinishedRewritesDoNotCount) {
  ASSERT_TRUE(watch_->Arm({"keepalived.data"}).ok());
  WriteFile("keepalived_parent.data");
  WriteFile("keepalived.data.old");
  EXPECT_FALSE(watch_->Wait(kShort).ok());

  // Written, then opened again and being rewritten: not complete until closed again.
  WriteFile("keepalived.data");
  const int fd = OpenForWriting("keepalived.data");
  ASSERT_EQ(::write(fd, "x", 1), 1);
  EXPECT_FALSE(watch_->Wait(kShort).ok());
  ::close(fd);
  EXPECT_TRUE(watch_->Wait(kEnough).ok());

  // Removed after being written: not there to read.
  ASSERT_TRUE(watch_->Arm({"keepalived.data"}).ok());
  WriteFile("keepalived.data");
  ASSERT_EQ(::unlink(Path("keepalived.data").c_str()), 0);
  EXPECT_FALSE(watch_->Wait(kShort).ok());
}

TEST_F(FileWatchTest, WakesWhenAnotherThreadWritesAndServesManyRounds) {
  for (int round = 0; round < 50; ++round) {
    ASSERT_TRUE(watch_->Arm({"keepalived.stats", "keepalived.data"}).ok());
    std::thread writer([&] {
      WriteAndClose(OpenForWriting("keepalived.stats.tmp"), "stats\n");
      Rename("keepalived.stats.tmp", "keepalived.stats");
      const int fd = OpenForWriting("keepalived.data.tmp");
      Rename("keepalived.data.tmp", "keepalived.data");
      WriteAndClose(fd, "data\n");
    });
    Status done = watch_->Wait(kEnough);
    writer.join();
    ASSERT_TRUE(done.ok()) << "round " << round << ": " << done.error().message();
  }
}

TEST_F(FileWatchTest, DirectoryRemovedFailsTheWaitAndArmingWatchesItsSuccessor) {
  ASSERT_TRUE(watch_->Arm({"keepalived.data"}).ok());
  std::filesystem::remove_all(dir_);
  Status gone = watch_->Wait(kShort);
  ASSERT_FALSE(gone.ok());
  EXPECT_THAT(gone.error().message(), Not(HasSubstr("timed out")));

  EXPECT_FALSE(watch_->Arm({"keepalived.data"}).ok());  // nothing to watch yet
  ASSERT_TRUE(std::filesystem::create_directory(dir_));
  ASSERT_TRUE(watch_->Arm({"keepalived.data"}).ok());
  WriteFile("keepalived.data");
  EXPECT_TRUE(watch_->Wait(kEnough).ok());
}

TEST(FileWatch, OpenFailsForAMissingDirectory) {
  auto watch = FileWatch::Open("/nonexistent/zorvane");
  ASSERT_FALSE(watch.ok());
  EXPECT_THAT(watch.error().message(), HasSubstr("cannot watch /nonexistent/zorvane"));
}

}  // namespace
}  // namespace zorvane
