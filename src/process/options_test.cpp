/*
 * Checks what a caller gets back for given arguments. Parse puts a fixed program path in front of
 * them and passes a fixed version line; the tests then look at which alternative of the variant
 * came back. Accepted command lines are compared as whole Options, endings by their status,
 * message and stream. The last test skips parsing and hands Options built in place to
 * SetupRateLimiter, with a logger that writes to memory.
 */
#include "process/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "support/test_writers.h"

namespace zorvane::process {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::EndsWith;

std::variant<Options, CommandLineExit> Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "/usr/local/bin/zorvane");
  // The vector has no closing null pointer, unlike the argv of main; that is enough because
  // ParseCommandLine goes by argc alone.
  return ParseCommandLine(static_cast<int>(args.size()), args.data(),
                          "zorvane 1.2.3 (revision 0123456789ab)");
}

// Each case states its difference from the defaults. The cases cover short and long names, a value
// after "=" or as the next argument, and a "--no-" form taking back the flag before it. Durations
// may combine units: 1m30s is 60 + 30 = 90 seconds.
TEST(CommandLine, Values) {
  const auto with = [](auto change) {
    Options o;
    change(o);
    return o;
  };
  const struct {
    std::vector<const char*> args;
    Options want;
  } cases[] = {
      {{}, Options{}},
      {{"-c", "/x.yaml"}, with([](Options& o) { o.config = "/x.yaml"; })},
      {{"--config=/x.yaml"}, with([](Options& o) { o.config = "/x.yaml"; })},
      {{"--config", "/x.yaml"}, with([](Options& o) { o.config = "/x.yaml"; })},
      {{"-s", "http://h/"}, with([](Options& o) { o.scrape_uri = "http://h/"; })},
      {{"--scrape_uri=http://h/"}, with([](Options& o) { o.scrape_uri = "http://h/"; })},
      {{"--insecure"}, with([](Options& o) { o.insecure = true; })},
      {{"--insecure", "--no-insecure"}, Options{}},
      {{"--rate_limit_interval=1m30s"}, with([](Options& o) { o.rate_limit_interval = 90s; })},
      {{"--rate_limit_interval", "250ms"},
       with([](Options& o) { o.rate_limit_interval = 250ms; })},
      {{"--use_ratelimit", "--rate_limit_size=5"}, with([](Options& o) {
         o.use_ratelimit = true;
         o.rate_limit_size = 5;
       })},
      {{"--no-use_ratelimit"}, Options{}},
      {{"--web.config.file=/etc/web.yml"},
       with([](Options& o) { o.web_config_file = "/etc/web.yml"; })},
      {{"--web.config.file", "web.yml"}, with([](Options& o) { o.web_config_file = "web.yml"; })},
      {{"--rate_limit_size=-3", "--rate_limit_interval=0"}, with([](Options& o) {
         o.rate_limit_size = -3;  // accepted here; only the limiter refuses it
         // A bare 0 needs no unit, whereas "10" is refused in the next test for lacking one.
         o.rate_limit_interval = 0s;
       })},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.args);
    // The streamed message is evaluated only when the assertion fails, and then got holds a
    // CommandLineExit; on success this std::get would throw.
    ASSERT_TRUE(std::holds_alternative<Options>(got))
        << (c.args.empty() ? "" : c.args[0]) << ": " << std::get<CommandLineExit>(got).message;
    // Equality covers every field, so an option that also changed a second field would fail here.
    EXPECT_EQ(std::get<Options>(got), c.want) << (c.args.empty() ? "" : c.args[0]);
  }
}

// Only a fragment of each problem is compared, since much of the wording is CLI11's. The last two
// fragments are ParseDuration's own text, which the validator passes on.
TEST(CommandLine, WrongCommandLineEndsWithStatusOne) {
  const struct {
    std::vector<const char*> args;
    const char* names;  // part of the problem's description
  } cases[] = {
      {{"--port=9100"}, "--port"},
      {{"-p"}, "-p"},
      {{"stray"}, "stray"},
      {{"--config"}, "--config"},
      {{"--rate_limit_size=abc"}, "abc"},
      {{"--rate_limit_size=1.5"}, "1.5"},
      {{"--rate_limit_interval=7d"}, "unknown unit \"d\" in duration \"7d\""},
      {{"--rate_limit_interval=10"}, "missing unit"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.args);
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(got)) << c.args[0];
    const auto& exit = std::get<CommandLineExit>(got);
    EXPECT_EQ(exit.status, 1);
    EXPECT_THAT(exit.message, StartsWith("zorvane: error: "));
    EXPECT_THAT(exit.message, EndsWith(", try --help\n"));
    EXPECT_THAT(exit.message, HasSubstr(c.names));
    // The one line feed is the closing one, so the problem's text must not break the line itself.
    EXPECT_EQ(std::count(exit.message.begin(), exit.message.end(), '\n'), 1) << exit.message;
  }
}

TEST(CommandLine, HelpListsEveryOptionAndEndsWithStatusZero) {
  for (const char* flag : {"--help", "-h"}) {
    auto got = Parse({flag});
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(got));
    const auto& exit = std::get<CommandLineExit>(got);
    EXPECT_EQ(exit.status, 0);
    // The pieces are searched for one by one, so neither their order nor the column layout is
    // fixed. The "--[no-]" names appear only through UsageFormatter.
    for (const char* text :
         {"zorvane", "-h,--help", "-c,--config", "/etc/tamsa-exporter/zorvane.yaml",
          "Configuration file", "-s,--scrape_uri", "Scrape URI", "--[no-]insecure",
          "Ignore server certificate if using https, Default: false.",
          "--rate_limit_interval", "1s", "rate limit interval", "--rate_limit_size", "100",
          "rate limit size", "--[no-]use_ratelimit", "use rate limit", "--web.config.file",
          "web configuration file"}) {
      EXPECT_THAT(exit.message, HasSubstr(text)) << flag;
    }
  }
}

TEST(CommandLine, VersionGoesToStandardOutputWithStatusZero) {
  // The first element spells out its type because the list's element type cannot be deduced from
  // bare braces. The second case shows that an ordinary option before --version does not prevent
  // it.
  for (std::vector<const char*> args :
       {std::vector<const char*>{"--version"}, {"--config=/x.yaml", "--version"}}) {
    auto got = Parse(args);
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(got)) << args.back();
    const auto& exit = std::get<CommandLineExit>(got);
    EXPECT_EQ(exit.status, 0);
    EXPECT_TRUE(exit.to_stdout);
    EXPECT_EQ(exit.message, "zorvane 1.2.3 (revision 0123456789ab)\n");
  }
  auto help = Parse({"--help"});
  ASSERT_TRUE(std::holds_alternative<CommandLineExit>(help));
  EXPECT_THAT(std::get<CommandLineExit>(help).message, HasSubstr("--version"));
  EXPECT_FALSE(std::get<CommandLineExit>(help).to_stdout);
}

TEST(CommandLine, RateLimiterOnlyWhenAskedFor) {
  logging::StringWriter out, err;
  logging::Logger log(out, err);

  Options off;
  // A size of 0 would matter only if the options were looked at, so success with null shows that
  // the switch is tested first.
  off.rate_limit_size = 0;  // ignored, and no message, while rate limiting is off
  auto none = SetupRateLimiter(off, log);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(err.text(), "");

  Options on;
  on.use_ratelimit = true;
  on.rate_limit_size = 5;
  auto limiter = SetupRateLimiter(on, log);
  ASSERT_TRUE(limiter.ok());
  ASSERT_NE(*limiter, nullptr);
  EXPECT_EQ((*limiter)->limit(), 1s);
  // The size is the number of calls that pass at once: five succeed and the sixth is refused, as
  // the loop is expected to finish well within the 1s interval.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE((*limiter)->Get().ok());
  EXPECT_FALSE((*limiter)->Get().ok());

  // Only the size differs from the working case. The parser accepts a negative size, so this is
  // where it is stopped, with the error both returned and logged.
  on.rate_limit_size = -1;
  auto bad = SetupRateLimiter(on, log);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(err.text(),
              HasSubstr("msg=\"ratelimit middleware init error: limit must be greater than zero\""));
}

}  // namespace
}  // namespace zorvane::process
