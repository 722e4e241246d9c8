/*
 * Checks number formatting, escaping and whole expositions against literal expected text. The two
 * WriteText tests gather from the same varied registry: one compares the result byte for byte with
 * kVariedText, the other hands it to promtool where that is installed. A change to the samples or
 * to the layout therefore needs a matching change in kVariedText.
 */
#include "exposition/text_format.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "support/test_collectors.h"

namespace zorvane::exposition {
namespace {

using testing::MakeDesc;
using testing::RegistryWith;
using testing::SendRaw;

// Covers both ways AppendFloat prints a finite number. 1e15 goes through int64 and keeps its
// zeros, while 1e20 is past that range and takes the shortest form, 5 characters against 21
// written out.
TEST(FormatFloatTest, AsPrometheusReadsIt) {
  const std::pair<double, std::string_view> cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {1234567, "1234567"},
      {-42, "-42"},
      {1e15, "1000000000000000"},
      {9007199254740993.0, "9007199254740992"},  // 2^53 + 1 rounds to 2^53
      {9223372036854775807.0, "9223372036854775808"},  // 2^63: shortest form is still plain
      {-9223372036854775808.0, "-9223372036854775808"},
      {4611686018427387904.0, "4611686018427387904"},  // 2^62
      {1e20, "1e+20"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {1e-7, "1e-07"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(FormatFloat(value), text);
    // NaN compares unequal even to itself, so parsing back is tested for finite values only.
    if (std::isfinite(value)) {
      EXPECT_EQ(std::strtod(std::string(text).c_str(), nullptr), value == 0 ? 0.0 : value) << text;
    }
  }
}

TEST(EscapingTest, HelpAndLabelValues) {
  // Help and label expectations differ only where a double quote occurs. A backslash followed by
  // the letter n must come out as two backslashes and n, or a reader would take it for a line
  // feed. UTF-8 bytes pass unchanged; those literals are split before "e" because it is a hex
  // digit and would be swallowed by the \x9F escape.
  const struct {
    std::string_view in, help, label;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"line\nfeed", "line\\nfeed", "line\\nfeed"},
      {"say \"hi\"", "say \"hi\"", "say \\\"hi\\\""},
      {"\\n is not a feed", "\\\\n is not a feed", "\\\\n is not a feed"},
      {"tab\there", "tab\there", "tab\there"},
      {"Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    std::string help;
    AppendEscapedHelp(help, c.in);
    EXPECT_EQ(help, c.help);
    std::string label;
    AppendEscapedLabelValue(label, c.in);
    EXPECT_EQ(label, c.label);
  }
}

// A registry with a bit of everything the text format must get right.
std::unique_ptr<Registry> VariedRegistry() {
  // Families are sent out of name order, and label names are declared out of order too (path
  // before code, version before note), yet kVariedText has both sorted. WriteText keeps the order
  // it is given, so the sorting must be done by the time Gather returns.
  return RegistryWith([](SampleSink& sink) {
    const DescPtr requests = MakeDesc("http_requests_total", "Requests served.", {"path", "code"});
    const DescPtr temperature = MakeDesc("room_temperature_celsius",
                                         "Help with \\ backslash\nand line feed.", {"room"});
    const DescPtr build = MakeDesc("build_info", "Build facts.", {"version", "note"});
    const DescPtr up = MakeDesc("up", "Whether it is up.", {});
    const DescPtr big = MakeDesc("bytes_total", "Big counter.", {});
    // Label values follow the order of the names given to MakeDesc: "/b" is the path and "200" the
    // code.
    SendRaw(sink, requests, MetricType::kCounter, 1234567, {"/b", "200"});
    SendRaw(sink, requests, MetricType::kCounter, 0, {"/a", "500"});
    SendRaw(sink, temperature, MetricType::kGauge, -3.25, {"K\xC3\xBC" "che \"1\""});
    SendRaw(sink, temperature, MetricType::kGauge, std::nan(""), {"cellar\\store"});
    SendRaw(sink, temperature, MetricType::kGauge, std::numeric_limits<double>::infinity(),
            {"line\nfeed"});
    // An empty label value is still written, as note="".
    SendRaw(sink, build, MetricType::kGauge, 1, {"1.0", ""});
    SendRaw(sink, up, MetricType::kUntyped, 1);
    // Below 2^63 (about 9.22e18), so it prints as 19 plain digits instead of 9e+18.
    SendRaw(sink, big, MetricType::kCounter, 9.0e18);
  });
}

// These are C++ literals, so each backslash of the output is doubled again here: four in the
// source stand for the two that escape one backslash in the help text.
constexpr std::string_view kVariedText =
    "# HELP build_info Build facts.\n"
    "# TYPE build_info gauge\n"
    "build_info{note=\"\",version=\"1.0\"} 1\n"
    "# HELP bytes_total Big counter.\n"
    "# TYPE bytes_total counter\n"
    "bytes_total 9000000000000000000\n"
    "# HELP http_requests_total Requests served.\n"
    "# TYPE http_requests_total counter\n"
    "http_requests_total{code=\"200\",path=\"/b\"} 1234567\n"
    "http_requests_total{code=\"500\",path=\"/a\"} 0\n"
    "# HELP room_temperature_celsius Help with \\\\ backslash\\nand line feed.\n"
    "# TYPE room_temperature_celsius gauge\n"
    "room_temperature_celsius{room=\"K\xC3\xBC" "che \\\"1\\\"\"} -3.25\n"
    "room_temperature_celsius{room=\"cellar\\\\store\"} NaN\n"
    "room_temperature_celsius{room=\"line\\nfeed\"} +Inf\n"
    "# HELP up Whether it is up.\n"
    "# TYPE up untyped\n"
    "up 1\n";

TEST(WriteTextTest, WritesTheWholeExposition) {
  auto registry = VariedRegistry();
  Result<std::vector<MetricFamily>> families = registry->Gather();
  ASSERT_TRUE(families.ok()) << families.error().message();
  // Text already in the string must survive, which shows that WriteText appends and does not
  // overwrite.
  std::string out = "kept:";
  WriteText(*families, out);
  EXPECT_EQ(out, "kept:" + std::string(kVariedText));
  // Only a lower bound: an estimate that is too large passes, one smaller than the text fails.
  EXPECT_GE(EstimateTextSize(*families), kVariedText.size());
}

// promtool parses and lints our output as Prometheus would see it.
TEST(WriteTextTest, PromtoolFindsNothingToComplainAbout) {
  const char* promtool = "/usr/bin/promtool";
  // Where promtool is missing the test is skipped, not passed, so the byte comparison above is
  // then the only check of the full output.
  if (access(promtool, X_OK) != 0) GTEST_SKIP() << "promtool is not installed at " << promtool;
  auto registry = VariedRegistry();
  Result<std::vector<MetricFamily>> families = registry->Gather();
  ASSERT_TRUE(families.ok()) << families.error().message();
  std::string text;
  WriteText(*families, text);
  // The process id keeps test processes running at the same time from writing each other's file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("zorvane-promtool-" + std::to_string(getpid()));
  {
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before the shell opens it.
    std::ofstream(file) << text;
  }
  // popen reads only standard output, so 2>&1 is needed to capture messages sent to standard
  // error. The quotes keep a temporary directory with spaces in one piece.
  const std::string command =
      std::string(promtool) + " check metrics < '" + file.string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  // Waits for the command to end and returns its status. The loop above has read up to end of
  // file, so the command cannot be stuck on a full pipe.
  const int status = pclose(pipe);
  std::filesystem::remove(file);
  EXPECT_EQ(status, 0) << output;
  // A zero status is not enough: anything promtool prints fails the test as well, and is shown in
  // the failure message.
  EXPECT_EQ(output, "") << output;
}

}  // namespace
}  // namespace zorvane::exposition
