/*
 * Exercises the file reader on real files, links, FIFOs, devices and /proc entries, and compares
 * whole error texts, so a reworded message fails here too. The fixture gives each test a directory
 * of its own, and its helpers put the files there. The large table test sends each path through
 * ReadWithin, which runs ReadCheckedFile on another thread and reports a blocked read.
 * Expectations about ownership split on whether the tests run as root, since an ordinary user
 * cannot give a file away.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class CheckedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zorvane-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The FIFO writers stay open until here, so a reader in the test body still finds a writer and
    // data.
    for (int fd : held_) ::close(fd);
    std::filesystem::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The mode is set by chmod after creation because the umask would cut it: with umask 022 a
  // requested 0664 would become 0644, and the group-writable case would test nothing.
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
    const std::string path = Path(name);
    // The stream is a temporary, so the text is flushed and the file closed by the end of this
    // statement.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  // A FIFO; with `writer`, one end held open for writing (and a line in it) for the test.
  std::string Fifo(const std::string& name, bool writer) {
    const std::string path = Path(name);
    EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
    if (writer) {
      // Read-write: opening holds a writer without waiting for a reader.
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      EXPECT_GE(fd, 0);
      // Two bytes fit in the pipe's buffer, so the write returns although nobody reads.
      EXPECT_EQ(::write(fd, "x\n", 2), 2);
      held_.push_back(fd);
    }
    return path;
  }

  std::string dir_;
  std::vector<int> held_;
};

// Reads `path` in a thread of its own, so that a read that blocks fails the test instead of
// hanging it.
Result<std::string> ReadWithin(const std::string& path, const FileRules& rules) {
  // Shared with the thread, because after a timeout this function returns while the detached
  // reader may still have to set its result. The lambda copies the path and the rules for the same
  // reason.
  auto done = std::make_shared<std::promise<Result<std::string>>>();
  std::future<Result<std::string>> result = done->get_future();
  std::thread([=] { done->set_value(ReadCheckedFile(path, rules)); }).detach();
  if (result.wait_for(2s) != std::future_status::ready) {
    ADD_FAILURE() << "reading " << path << " blocked";
    // Unblock the reader: the test's FIFOs then see a writer come and go.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // Without a reader on the FIFO the non-blocking open fails instead of waiting, and there is
    // nothing to close.
    if (fd >= 0) ::close(fd);
    return Error("blocked");
  }
  return result.get();
}

// A tiny cap lets 16 and 17 bytes test the limit instead of files around 64 MiB.
FileRules Capped(std::size_t max_bytes, FileRules rules = DumpFileRules()) {
  rules.max_bytes = max_bytes;
  return rules;
}

TEST_F(CheckedFileTest, AcceptsOnlyWhatTheRulesAllowAndNamesWhatIsWrong) {
  const bool root = ::geteuid() == 0;
  const std::string dump = Write("dump", "dump\n");
  const std::string link = Path("link");
  ASSERT_EQ(::symlink(dump.c_str(), link.c_str()), 0);
  const std::string fifo_link = Path("fifo-link");
  // Settings rules follow the link, so the refusal must come from checking the opened file, not
  // the path's last component.
  ASSERT_EQ(::symlink(Fifo("fifo-behind-link", false).c_str(), fifo_link.c_str()), 0);
  const std::string linked = Write("linked", "dump\n");
  // The second name raises the link count of the file itself to 2, so opening it by its first name
  // is refused as well.
  ASSERT_EQ(::link(linked.c_str(), Path("second-name").c_str()), 0);
  const std::string foreign = Write("foreign", "dump\n");
  if (root) {
    // Only root may change the owner; otherwise the file stays the test user's and is not used
    // below.
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  const std::string directory = Path("directory");
  std::filesystem::create_directory(directory);

  // One row of the table: a set text means the read must succeed, an unset one that it must fail
  // with the given error. An empty text is still set, which is how the empty file counts as a
  // success.
  struct Case {
    std::string name;
    std::string path;
    FileRules rules;
    std::optional<std::string> text;  // what is read, or
    std::string error;                // the whole error
  };
  // The rows create their files while the list is built, from top to bottom. Rows that name a file
  // by Path alone, such as the settings FIFO, rely on an earlier row having made it, so keep that
  // order.
  const std::vector<Case> cases{
      {"regular file", dump, DumpFileRules(), "dump\n", ""},
      {"FIFO without a writer", Fifo("fifo", false), DumpFileRules(), std::nullopt,
       Path("fifo") + " is a FIFO, not a regular file"},
      {"FIFO with a writer and data", Fifo("fifo-held", true), DumpFileRules(), std::nullopt,
       Path("fifo-held") + " is a FIFO, not a regular file"},
      {"settings FIFO", Path("fifo"), SettingsFileRules(), std::nullopt,
       Path("fifo") + " is a FIFO, not a regular file"},
      {"symbolic link", link, DumpFileRules(), std::nullopt, link + " is a symbolic link"},
      {"symbolic link for settings", link, SettingsFileRules(), "dump\n", ""},
      {"settings link to a FIFO", fifo_link, SettingsFileRules(), std::nullopt,
       fifo_link + " is a FIFO, not a regular file"},
      {"directory", directory, DumpFileRules(), std::nullopt,
       directory + " is a directory, not a regular file"},
      {"settings directory", directory, SettingsFileRules(), std::nullopt,
       directory + " is a directory, not a regular file"},
      // An endless device is refused before a byte is read.
      {"character device", "/dev/zero", SettingsFileRules(), std::nullopt,
       "/dev/zero is a character device, not a regular file"},
      {"group-writable", Write("group", "dump\n", 0664), DumpFileRules(), std::nullopt,
       Path("group") + " is writable by group or others (mode 0664)"},
      {"other-writable", Write("other", "dump\n", 0606), DumpFileRules(), std::nullopt,
       Path("other") + " is writable by group or others (mode 0606)"},
      {"writable settings are an operator's business", Path("other"), SettingsFileRules(),
       "dump\n", ""},
      {"a second name", linked, DumpFileRules(), std::nullopt,
       linked + " has 2 hard links, not 1"},
      {"over the cap", Write("big", std::string(17, 'x')), Capped(16), std::nullopt,
       Path("big") + " is larger than 16 bytes"},
      {"right at the cap", Write("full", std::string(16, 'x')), Capped(16), std::string(16, 'x'),
       ""},
      {"empty", Write("empty", ""), DumpFileRules(), "", ""},
      {"missing", Path("missing"), DumpFileRules(), std::nullopt,
       "open " + Path("missing") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    Result<std::string> got = ReadWithin(c.path, c.rules);
    // Tighter than the 2s in ReadWithin, so a read that is merely slow fails too.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    if (c.text) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *c.text);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  if (root) {
    Result<std::string> got = ReadWithin(foreign, DumpFileRules());
    ASSERT_FALSE(got.ok());
    // As root the permitted owner is uid 0 itself, so the message ends at "not root" without
    // naming a second uid.
    EXPECT_EQ(got.error().message(), foreign + " is owned by uid 65534, not root");
    EXPECT_TRUE(ReadWithin(foreign, SettingsFileRules()).ok());
  }
  // Not root: the files of zorvane's own user are accepted, and the error says so.
  FileRules rules = DumpFileRules();
  // Root's files pass whatever owner the rules name, so the outcome depends on who runs the test:
  // for uid 1000 the error reads "owned by uid 1000, not root or uid 4242".
  rules.owner = 4242;
  Result<std::string> got = ReadWithin(dump, rules);
  if (root) {
    EXPECT_TRUE(got.ok()) << "root's own file";
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              fmt::format("{} is owned by uid {}, not root or uid 4242", dump, ::geteuid()));
  }
}

TEST_F(CheckedFileTest, AFileThatGrowsPastTheCapWhileBeingReadFails) {
  const std::string path = Write("growing", "0123456789");
  Result<CheckedFile> file = CheckedFile::Open(path, Capped(16));
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(file->size(), 10u);
  // The check at opening saw 10 bytes, within the cap of 16; now the file holds 1010, so only the
  // count kept by Read can stop it.
  std::ofstream(path, std::ios::binary | std::ios::app) << std::string(1000, 'y');
  char buffer[4];
  std::size_t total = 0;
  Result<std::size_t> n = file->Read(buffer, sizeof buffer);
  // Four reads of 4 bytes bring the count to 16, which is still allowed. The fifth asks for a
  // single byte, reaches 17 and fails, so total stays at 16.
  while (n.ok() && *n > 0) {
    total += *n;
    n = file->Read(buffer, sizeof buffer);
  }
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), path + " is larger than 16 bytes");
  EXPECT_LE(total, 16u) << "nothing past the cap is handed out";
  // A failed Read leaves the descriptor open, so closing still has work to do and succeeds.
  EXPECT_TRUE(file->Close().ok());
}

// The kernel's files tell a size of 0 and are read whole all the same; its links are refused.
TEST(KernelFileRules, ReadsTheKernelsOneLineFilesButNoLink) {
  Result<std::string> pid_max = ReadCheckedFile("/proc/sys/kernel/pid_max", KernelFileRules());
  ASSERT_TRUE(pid_max.ok()) << pid_max.error().message();
  // The expression must match the whole text, so a cut number or anything after the line feed
  // fails.
  EXPECT_THAT(*pid_max, ::testing::MatchesRegex("[0-9]+\n"));
  Result<std::string> comm = ReadCheckedFile("/proc/self/comm", KernelFileRules());
  ASSERT_TRUE(comm.ok()) << comm.error().message();
  EXPECT_FALSE(comm->empty());
  // This entry is a link to the running executable; the kernel rules refuse it at opening, before
  // its target is looked at.
  Result<std::string> exe = ReadCheckedFile("/proc/self/exe", KernelFileRules());
  ASSERT_FALSE(exe.ok());
  EXPECT_EQ(exe.error().message(), "/proc/self/exe is a symbolic link");
}

TEST(SizeText, WritesCapsAsTheDocumentationDoes) {
  EXPECT_EQ(SizeText(kMaxDumpBytes), "64 MiB");
  EXPECT_EQ(SizeText(kMaxSettingsBytes), "1 MiB");
  EXPECT_EQ(SizeText(kMaxPidFileBytes), "4 KiB");
  // Not a multiple of 1024, so it falls through to plain bytes rather than being rounded.
  EXPECT_EQ(SizeText(1000), "1000 bytes");
}

}  // namespace
}  // namespace zorvane
