// The collection of a keepalived that runs no VRRP process: up at once, with nothing else of
// keepalived's, and no error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collection/keepalived_collector.h"
#include "support/collection_support.h"

namespace zorvane::collection {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace testing;  // the fakes

std::vector<std::string> Scrape(KeepalivedCollector& collector) {
  RecordingSink sink;
  collector.Collect(sink);
  std::vector<std::string> lines = sink.Lines();
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("keepalived_exporter_"); });
  return lines;
}

TEST(NoVRRPProcess, UpAtOnceWithNothingReadAndNoError) {
  for (bool use_json : {false, true}) {
    SCOPED_TRACE(use_json ? "JSON mode" : "text mode");
    auto access = std::make_shared<FakeAccess>();
    access->version = *Version::Parse("2.2.7");
    FakeTime time;
    FixedRandom random(0.5);
    // A check command, which has no address to check.
    KeepalivedCollector collector(use_json, "/bin/false", access,
                                  BackoffEnv{&time, &time, &random});
    // Whatever the dumps hold, they are not read: keepalived was not asked to write them.
    access->data = [] { return Error("keepalived.data is not there"); };
    access->json = [] { return Error("keepalived.json is not there"); };

    // A reload ends the VRRP process, and a later one starts it again; each scrape finds out.
    access->vrrp_process = false;
    LogCapture log;
    EXPECT_THAT(Scrape(collector),
                ElementsAre("keepalived_up 1", "keepalived_build_info{version=\"2.2.7\"} 1"));
    EXPECT_THAT(access->Calls(), ElementsAre("Refresh"));
    EXPECT_EQ(time.Sleeps(), 0);
    EXPECT_THAT(log.Stop(), Not(HasSubstr("level=error")));

    access->vrrp_process = true;
    EXPECT_EQ(Scrape(collector).front(), "keepalived_up 0");
    EXPECT_GT(access->CountCalls(use_json ? "JSONVrrps" : "DataVrrps"), 0);
  }
}

}  // namespace
}  // namespace zorvane::collection
