#include "collection/keepalived_collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "collection/registry.h"
#include "exposition/shared_scrapes.h"
#include "exposition/text_format.h"
#include "platform/subprocess.h"
#include "support/collection_support.h"
#include "support/hold.h"

namespace zorvane::collection {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace testing;  // the fakes

// A collector wired to a fake access object and fake time.
struct Rig {
  explicit Rig(bool use_json = false, std::string script = "", double random = 0.5,
               CheckCommandLimits limits = {})
      : access(std::make_shared<FakeAccess>()),
        random_source(random),
        collector(use_json, std::move(script), access,
                  BackoffEnv{&time, &time, &random_source}, limits) {
    auto registry = std::make_shared<Registry>();
    registry->Register(std::shared_ptr<Metric>(std::shared_ptr<void>(), &collector));
    auto gatherer = std::make_shared<exposition::Registry>();
    EXPECT_TRUE(RegisterPrometheus(*gatherer, registry).ok());
    scrapes = std::make_unique<exposition::SharedScrapes>(std::move(gatherer), time);
  }

  // The samples of one scrape, less the exporter's own account of the collection (its
  // duration and failure count), which tests of their own check.
  std::vector<std::string> Scrape() {
    std::vector<std::string> lines = ScrapeAll();
    std::erase_if(lines, [](const std::string& l) {
      return l.starts_with("keepalived_exporter_collection_");
    });
    return lines;
  }
  std::vector<std::string> ScrapeAll() {
    RecordingSink sink;
    collector.Collect(sink);
    return sink.Lines();
  }
  // The sample lines of a scrape as the exporter answers it, in a round shared with the
  // scrapes that arrive together (text format, sorted; the exporter's own account included).
  std::vector<std::string> SharedScrape() {
    exposition::SharedAnswer answer =
        scrapes->Scrape(exposition::Format::kText, exposition::Encoding::kIdentity);
    std::vector<std::string> lines;
    if (answer.status != 200) {
      lines.push_back(fmt::format("status {}", answer.status));
      return lines;
    }
    std::istringstream in(*answer.body);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("#")) lines.push_back(line);
    }
    return lines;
  }

  std::shared_ptr<FakeAccess> access;
  FakeTime time;
  FixedRandom random_source;
  KeepalivedCollector collector;
  std::unique_ptr<exposition::SharedScrapes> scrapes;
};

// The optional fields (priorities, wanted state, last transition) stay unset, so a record made
// here yields no gauge for them unless the test fills them in. The instance interface is always
// eth0; addresses on another device show that their samples take the interface from the address
// description.
dumps::VRRPData Data(std::string name, std::int64_t vrid, std::int64_t state,
                     std::vector<std::string> vips = {}, std::vector<std::string> excluded = {}) {
  dumps::VRRPData d;
  d.IName = std::move(name);
  d.Intf = "eth0";
  d.VRID = vrid;
  d.State = state;
  d.GArpDelay = 5;
  d.VIPs = std::move(vips);
  d.ExcludedVIPs = std::move(excluded);
  return d;
}

// Gives each counter its own value, rising by one in the order of the array: Stats(100) has
// AdvertRcvd 100, AdvertSent 101 and so on up to PRIZeroSent 113. The array follows the order in
// which sendInstance sends the counters, so a swapped pair would show up as wrong numbers.
dumps::VRRPStats Stats(std::int64_t base) {
  dumps::VRRPStats s;
  std::int64_t* fields[] = {&s.AdvertRcvd,      &s.AdvertSent,      &s.BecomeMaster,
                            &s.ReleaseMaster,   &s.PacketLenErr,    &s.AdvertIntervalErr,
                            &s.IPTTLErr,        &s.InvalidTypeRcvd, &s.AddrListErr,
                            &s.InvalidAuthType, &s.AuthTypeMismatch, &s.AuthFailure,
                            &s.PRIZeroRcvd,     &s.PRIZeroSent};
  for (std::int64_t* f : fields) *f = base++;
  return s;
}

const std::vector<std::string> kUpZero = {"keepalived_up 0"};

TEST(KeepalivedCollector, UnreachableKeepalivedRetriesForTwoSecondsThenReportsDown) {
  // A value near 0 gives the shortest waits and so the most attempts; a value near 1 gives the
  // longest waits and the fewest.
  for (double random : {0.0001, 0.5, 0.9999}) {
    Rig rig(false, "", random);
    rig.access->refresh = [] { return Error("Failed to send STATS signal to keepalived"); };
    LogCapture log;
    EXPECT_EQ(rig.Scrape(), kUpZero);
    const std::string text = log.Stop();

    // The number of attempts depends on the random value, so it is taken from the recorded calls,
    // and the log and sleep counts below are compared with it.
    const int attempts = rig.access->CountCalls("Refresh");
    // Random draws land in 11 to 13 attempts; these extremes bound them.
    EXPECT_GE(attempts, random < 0.01 ? 13 : 11) << random;
    EXPECT_LE(attempts, random < 0.01 ? 14 : 13) << random;
    EXPECT_EQ(LogCapture::Count(text, "Retrying..."), attempts);
    EXPECT_EQ(LogCapture::Count(text, {"level=debug", "msg=Retrying...", "error=\"Failed to send STATS"}),
              attempts);
    // The last failed attempt is logged like the others but is not followed by a sleep, hence one
    // sleep fewer than attempts.
    EXPECT_EQ(rig.time.Sleeps(), attempts - 1);
    // No dump is read after a failed refresh.
    EXPECT_EQ(rig.access->Calls().size(), static_cast<std::size_t>(attempts));
  }
}

TEST(KeepalivedCollector, BrokenDumpsEndInKeepalivedUpZero) {
  struct Case {
    std::string name;
    // An empty function marks the JSON case: the loop below then builds the Rig in JSON mode and
    // makes the JSON read fail.
    std::function<void(FakeAccess&)> setup;
    std::string logged;  // once per attempt
  };
  const std::vector<Case> cases = {
      {"not synced",
       [](FakeAccess& a) {
         // Three data records against two stats records: the size comparison fails before any
         // instance is looked up.
         a.data = [] {
           return dumps::VRRPDataMap{
               {"VI_1", Data("VI_1", 1, 2)}, {"VI_2", Data("VI_2", 2, 1)}, {"VI_3", Data("VI_3", 3, 1)}};
         };
         a.stats = [] { return dumps::VRRPStatsMap{{"VI_1", Stats(0)}, {"VI_2", Stats(0)}}; };
       },
       "level=error msg=\"keepalived.data and keepalived.stats datas are not synced\""},
      {"missing stats",
       [](FakeAccess& a) {
         a.data = [] {
           return dumps::VRRPDataMap{{"VI_1", Data("VI_1", 1, 2)}, {"VI_2", Data("VI_2", 2, 1)}};
         };
         // Two records on both sides, so the size comparison passes and the failure comes from the
         // lookup of VI_2. That VI_1 has its stats does not help: an attempt yields the whole join
         // or an error.
         a.stats = [] { return dumps::VRRPStatsMap{{"VI_1", Stats(0)}, {"VI_9", Stats(0)}}; };
       },
       "level=error msg=\"There is no stats found for instance\""},
      {"stats unreadable",
       [](FakeAccess& a) { a.stats = [] { return Error("no such file"); }; }, "error=\"no such file\""},
      {"data unreadable",
       [](FakeAccess& a) { a.data = [] { return Error("bad VRID"); }; }, "error=\"bad VRID\""},
      {"JSON unreadable", nullptr, "error=\"unexpected end of input\""},
  };
  for (const Case& c : cases) {
    Rig rig(c.setup == nullptr);
    if (c.setup) {
      c.setup(*rig.access);
    } else {
      rig.access->json = [] { return Error("unexpected end of input"); };
    }
    LogCapture log;
    EXPECT_EQ(rig.Scrape(), kUpZero) << c.name;
    const std::string text = log.Stop();
    const int attempts = rig.access->CountCalls("Refresh");
    // With waits of 10 ms growing by 1.5, eleven waits add up to about 1.71 s; a twelfth of about
    // 0.86 s would pass the 2 s limit. Eleven waits separate twelve attempts.
    EXPECT_EQ(attempts, 12) << c.name;  // the mean waits
    EXPECT_EQ(LogCapture::Count(text, c.logged), attempts) << c.name << "\n" << text;
  }
}

TEST(KeepalivedCollector, ReadsOnlyAfterASuccessfulRefreshAndRetriesUntilOne) {
  Rig rig;
  int refreshes = 0;
  // The first two refreshes give up waiting for complete dumps.
  rig.access->refresh = [&]() -> Status {
    // Calls 1 and 2 return the error and call 3 succeeds, so exactly two retries are needed.
    return ++refreshes <= 2 ? Status(Error("dumps not written in time")) : Ok();
  };
  // The fake's dumps are empty here, which is a valid state: zero data records match zero stats
  // records, and the collection succeeds with no instances.
  EXPECT_EQ(rig.Scrape(), std::vector<std::string>{"keepalived_up 1"});
  // The three reads appear once, after the third refresh. A read after a failed refresh would
  // return the dumps of an earlier attempt.
  EXPECT_THAT(rig.access->Calls(), ElementsAre("Refresh", "Refresh", "Refresh", "ScriptVrrps",
                                               "StatsVrrps", "DataVrrps"));
}

TEST(KeepalivedCollector, TextModeSamplesInWorkOrder) {
  Rig rig;
  rig.access->data = [] {
    // VI_1 mixes two readable descriptions with one that ends after "dev". VI_2 has no addresses
    // and so gets a single vrrp_state on its own interface with an empty ip_address. That fallback
    // looks at the raw description list, which is why VI_3, whose one description cannot be read,
    // does not get it.
    return dumps::VRRPDataMap{
        {"VI_1", Data("VI_1", 51, 2,
                      {"10.0.0.1/24 dev eth1 scope global set", "10.0.0.2 dev eth2 scope global label x",
                       "10.0.0.3 dev"},
                      {"10.0.0.9 dev eth3 scope global"})},
        {"VI_2", Data("VI_2", 52, 3)},
        // Every description skipped: no vrrp_state at all for this one.
        {"VI_3", Data("VI_3", 53, 1, {"broken"})},
    };
  };
  rig.access->stats = [] {
    return dumps::VRRPStatsMap{{"VI_1", Stats(100)}, {"VI_2", Stats(200)}, {"VI_3", Stats(300)}};
  };
  rig.access->scripts = [] {
    // The first four cover the known status and state words. The last one has neither: "good"
    // fails because the case must match, and "UP, RUNNING" is not a known state, so it sends no
    // sample and causes one warning for each field.
    return std::vector<dumps::VRRPScript>{
        {"chk_ok", "GOOD", "idle"},
        {"chk_bad", "BAD", "running"},
        {"chk_stop", "GOOD", "requested termination"},
        {"chk_kill", "BAD", "forcing termination"},
        {"chk_odd", "good", "UP, RUNNING"},
    };
  };

  LogCapture log;
  const std::vector<std::string> lines = rig.Scrape();
  const std::string text = log.Stop();

  // Builds the fifteen counter lines of one instance. The value grows with each name just as in
  // Stats, so base 100 ends with priority_zero_sent at 113; the ARP delay comes from the data
  // record and is passed separately.
  auto counters = [](std::string labels, int base, int garp) {
    std::vector<std::string> out;
    const char* names[] = {"advertisements_received", "advertisements_sent", "become_master",
                           "release_master", "packet_length_errors",
                           "advertisements_interval_errors", "ip_ttl_errors",
                           "invalid_type_received", "address_list_errors",
                           "authentication_invalid", "authentication_mismatch",
                           "authentication_failure", "priority_zero_received",
                           "priority_zero_sent"};
    for (const char* n : names) out.push_back(fmt::format("keepalived_{}_total{} {}", n, labels, base++));
    out.push_back(fmt::format("keepalived_gratuitous_arp_delay_total{} {}", labels, garp));
    return out;
  };
  std::vector<std::string> want = {"keepalived_up 1"};
  auto append = [&](const std::vector<std::string>& more) { want.insert(want.end(), more.begin(), more.end()); };
  // Each instance is written out completely, counters before addresses, before the next one
  // starts; the scripts follow after the last instance.
  append(counters(R"({iname="VI_1",intf="eth0",vrid="51"})", 100, 5));
  append({
      R"(keepalived_vrrp_state{iname="VI_1",intf="eth1",vrid="51",ip_address="10.0.0.1/24"} 2)",
      R"(keepalived_vrrp_vip_installed{iname="VI_1",intf="eth1",vrid="51",ip_address="10.0.0.1/24"} 1)",
      R"(keepalived_vrrp_state{iname="VI_1",intf="eth2",vrid="51",ip_address="10.0.0.2"} 2)",
      R"(keepalived_vrrp_vip_installed{iname="VI_1",intf="eth2",vrid="51",ip_address="10.0.0.2"} 0)",
      R"(keepalived_vrrp_excluded_state{iname="VI_1",intf="eth3",vrid="51",ip_address="10.0.0.9"} 2)",
  });
  append(counters(R"({iname="VI_2",intf="eth0",vrid="52"})", 200, 5));
  append({R"(keepalived_vrrp_state{iname="VI_2",intf="eth0",vrid="52",ip_address=""} 3)"});
  append(counters(R"({iname="VI_3",intf="eth0",vrid="53"})", 300, 5));
  append({
      R"(keepalived_script_status{name="chk_ok"} 1)",
      R"(keepalived_script_state{name="chk_ok"} 0)",
      R"(keepalived_script_status{name="chk_bad"} 0)",
      R"(keepalived_script_state{name="chk_bad"} 1)",
      R"(keepalived_script_status{name="chk_stop"} 1)",
      R"(keepalived_script_state{name="chk_stop"} 2)",
      R"(keepalived_script_status{name="chk_kill"} 0)",
      R"(keepalived_script_state{name="chk_kill"} 3)",
  });
  // The comparison includes the order, so moving a newConstMetric call in the collector breaks
  // this test even when the set of samples stays the same.
  EXPECT_THAT(lines, ElementsAreArray(want));

  EXPECT_EQ(LogCapture::Count(text, "Invalid VIP format"), 2);
  EXPECT_EQ(LogCapture::Count(text, "level=warning msg=\"Unknown status\" name=chk_odd status=good"), 1);
  EXPECT_EQ(LogCapture::Count(text, "msg=\"Unknown state\""), 1);
  EXPECT_THAT(text, HasSubstr("state=\"UP, RUNNING\""));
  // The success path writes its dump of the records at debug level, and nothing at error level.
  EXPECT_EQ(LogCapture::Count(text, "level=debug msg=\"len vrrpdata 3 vrrpstats 3\""), 1);
  EXPECT_EQ(LogCapture::Count(text, "level=debug msg=\"vrrpdata map["), 1);
  EXPECT_EQ(LogCapture::Count(text, "level=debug msg=\"vrrpstats map["), 1);
  EXPECT_EQ(LogCapture::Count(text, "level=error"), 2) << text;  // the two invalid VIPs
  EXPECT_EQ(LogCapture::Count(text, "Retrying..."), 0);
}

TEST(KeepalivedCollector, ARefusedSampleIsLeftOutAndTheOthersAreSent) {
  Rig rig;
  // A label value that is not valid UTF-8.
  rig.access->data = [] {
    // The space after \xff ends the hexadecimal escape. The bad byte is part of the address, so it
    // reaches the ip_address label, while the second address is an ordinary one to compare with.
    return dumps::VRRPDataMap{{"VI_1", Data("VI_1", 1, 2, {"10.0.0.\xff dev eth0 scope global",
                                                            "10.0.0.2 dev eth0 scope global"})}};
  };
  rig.access->stats = [] { return dumps::VRRPStatsMap{{"VI_1", Stats(0)}}; };
  LogCapture log;
  const std::vector<std::string> lines = rig.Scrape();
  const std::string text = log.Stop();
  // One keepalived_up, fifteen counters, and the state and installed samples of the second
  // address. Both samples of the first address are refused, since they carry the same label value.
  ASSERT_EQ(lines.size(), 1u + 15u + 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            R"(keepalived_vrrp_state{iname="VI_1",intf="eth0",vrid="1",ip_address="10.0.0.2"} 2)");
  EXPECT_EQ(lines.back(),
            R"(keepalived_vrrp_vip_installed{iname="VI_1",intf="eth0",vrid="1",ip_address="10.0.0.2"} 0)");
  EXPECT_EQ(LogCapture::Count(text, {"level=error", R"(Failed to register \"vrrp_state\" metric)"}), 1)
      << text;
  // The record's text in the log: plain addresses quoted as they are, the other one escaped
  // (the log's own quoting escapes both once more).
  EXPECT_THAT(text, HasSubstr(R"(VIPs:[\"10.0.0.\\xff dev eth0 scope global\" )"
                              R"(\"10.0.0.2 dev eth0 scope global\"] ExcludedVIPs:[]})"));
}

// Names from the dump are quoted in the debug records when they are not plain words, so a name
// cannot pass for another field of the record.
TEST(KeepalivedCollector, RecordLinesQuoteNamesThatAreNotPlainWords) {
  Rig rig;
  const std::string name = "VI_1 Intf:eth9";
  rig.access->data = [&] {
    dumps::VRRPData d = Data(name, 1, 2);
    d.Intf = "eth0 GArpDelay:0";
    return dumps::VRRPDataMap{{name, d}};
  };
  rig.access->stats = [&] { return dumps::VRRPStatsMap{{name, Stats(0)}}; };
  LogCapture log;
  rig.Scrape();
  const std::string text = log.Stop();
  EXPECT_EQ(LogCapture::Count(text, R"(vrrpdata map[\"VI_1 Intf:eth9\":{IName:\"VI_1 Intf:eth9\" )"),
            1) << text;
  EXPECT_EQ(LogCapture::Count(text, R"(Intf:\"eth0 GArpDelay:0\" GArpDelay:5)"), 2) << text;
  EXPECT_EQ(LogCapture::Count(text, R"(vrrpstats map[\"VI_1 Intf:eth9\":{AdvertRcvd:)"), 1) << text;
}

TEST(KeepalivedCollector, NoStateSupportSendsNoScriptStateAndNoWarning) {
  Rig rig;
  rig.access->script_state_support = false;
  rig.access->scripts = [] {
    return std::vector<dumps::VRRPScript>{{"chk_ok", "GOOD", "idle"}, {"chk_x", "BAD", "???"}};
  };
  LogCapture log;
  EXPECT_THAT(rig.Scrape(), ElementsAre("keepalived_up 1", R"(keepalived_script_status{name="chk_ok"} 1)",
                                        R"(keepalived_script_status{name="chk_x"} 0)"));
  EXPECT_EQ(LogCapture::Count(log.Stop(), "Unknown state"), 0);
}

TEST(KeepalivedCollector, JsonModeReadsOnlyTheJsonDumpAndHasNoScripts) {
  Rig rig(/*use_json=*/true);
  dumps::VRRP vrrp{Data("VI_1", 7, 1, {"192.168.1.1 dev ens3 scope global"}), Stats(0)};
  rig.access->json = [vrrp] { return std::vector<dumps::VRRP>{vrrp}; };
  // The fake has a script ready, so a script sample would appear if JSON mode read the scripts
  // after all.
  rig.access->scripts = [] { return std::vector<dumps::VRRPScript>{{"chk", "GOOD", "idle"}}; };
  const std::vector<std::string> lines = rig.Scrape();
  ASSERT_EQ(lines.size(), 1u + 15u + 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            R"(keepalived_vrrp_state{iname="VI_1",intf="ens3",vrid="7",ip_address="192.168.1.1"} 1)");
  for (const std::string& l : lines) EXPECT_THAT(l, ::testing::Not(HasSubstr("script")));
  // Exactly one read follows the refresh; the stats and data dumps are not touched in this mode.
  EXPECT_THAT(rig.access->Calls(), ElementsAre("Refresh", "JSONVrrps"));
}

TEST(KeepalivedCollector, NothingConfiguredGivesOnlyUp) {
  // Neither instances, scripts, a version nor a check command: success still has to be reported,
  // as 1 and not as a lack of samples.
  Rig rig;
  EXPECT_EQ(rig.Scrape(), std::vector<std::string>{"keepalived_up 1"});
}

// A failed collection sends keepalived_up 0 and, of all the other families, only the
// exporter's own account: how long the collection took and how many have failed so far.
TEST(KeepalivedCollector, AFailedCollectionSendsOnlyUpZeroAndTheExportersOwnAccount) {
  Rig rig;
  // The version is known from the start, yet the failing scrapes must not send it: build_info is
  // sent only once the dumps have been fetched.
  rig.access->version = *Version::Parse("2.2.7");
  bool reachable = false;
  rig.access->refresh = [&]() -> Status {
    return reachable ? Ok() : Status(Error("Failed to send STATS signal to keepalived"));
  };
  rig.access->data = [] {
    dumps::VRRPData d = Data("VI_1", 1, 2, {"10.0.0.1 dev eth0 scope global set"});
    d.BasePriority = 100;
    return dumps::VRRPDataMap{{"VI_1", d}};
  };
  rig.access->stats = [] { return dumps::VRRPStatsMap{{"VI_1", Stats(0)}}; };
  LogCapture quiet;

  // The same collector is scraped twice, so the count has to go 1, 2: one per failed collection,
  // not one per failed attempt.
  for (int failures = 1; failures <= 2; ++failures) {
    const std::vector<std::string> lines = rig.ScrapeAll();
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "keepalived_up 0");
    // The retries' waits, on the fake clock: they stop before the two-second budget.
    const std::string duration = "keepalived_exporter_collection_duration_seconds ";
    ASSERT_TRUE(lines[1].starts_with(duration)) << lines[1];
    const double took = std::stod(lines[1].substr(duration.size()));
    // With mean waits the fake clock advances about 1.71 s in total, which lies between the two
    // bounds.
    EXPECT_GT(took, 1.0);
    EXPECT_LE(took, 2.0);
    EXPECT_EQ(lines[2], fmt::format("keepalived_exporter_collection_failures_total {}", failures));
  }

  // A collection that succeeds counts no failure, takes no time on the fake clock and sends
  // keepalived's version.
  reachable = true;
  const std::vector<std::string> lines = rig.ScrapeAll();
  EXPECT_EQ(lines.front(), "keepalived_up 1");
  EXPECT_THAT(lines, ::testing::Contains(R"(keepalived_build_info{version="2.2.7"} 1)"));
  EXPECT_THAT(lines, ::testing::Contains(R"(keepalived_vrrp_base_priority{iname="VI_1",intf="eth0",vrid="1"} 100)"));
  ASSERT_GE(lines.size(), 2u);
  // The exporter's own two samples come last on success as well as on failure. The failure count
  // stays at 2, because a success does not reset it.
  EXPECT_EQ(lines[lines.size() - 2], "keepalived_exporter_collection_duration_seconds 0");
  EXPECT_EQ(lines.back(), "keepalived_exporter_collection_failures_total 2");
}

// Priorities, the wanted state, the last transition and whether each address is installed, in
// both modes; an instance whose dump lacks a field has no sample of it, and a keepalived of
// unknown version no build information.
TEST(KeepalivedCollector, PrioritiesWantedStateTransitionAndInstalledAddresses) {
  dumps::VRRPData full = Data("VI_1", 51, 2,
                              {"10.0.0.1 dev eth1 scope global set", "10.0.0.2 dev eth1 scope global"},
                              {"10.0.0.9 dev eth1 scope global set"});
  // Only this record has the optional fields. The other keeps them unset, so a gauge sent for it,
  // for example with value 0, would add a line that the expected list does not have.
  full.BasePriority = 200;
  full.EffectivePriority = 190;
  full.WantState = dumps::kStateMaster;
  full.LastTransition = 1797348820.921348;
  const dumps::VRRPData bare = Data("VI_2", 52, 1);
  const std::vector<std::string> want = {
      R"(keepalived_vrrp_base_priority{iname="VI_1",intf="eth0",vrid="51"} 200)",
      R"(keepalived_vrrp_effective_priority{iname="VI_1",intf="eth0",vrid="51"} 190)",
      R"(keepalived_vrrp_wanted_state{iname="VI_1",intf="eth0",vrid="51"} 2)",
      R"(keepalived_vrrp_last_transition_timestamp_seconds{iname="VI_1",intf="eth0",vrid="51"} 1797348820.921348)",
      R"(keepalived_vrrp_vip_installed{iname="VI_1",intf="eth1",vrid="51",ip_address="10.0.0.1"} 1)",
      R"(keepalived_vrrp_vip_installed{iname="VI_1",intf="eth1",vrid="51",ip_address="10.0.0.2"} 0)",
  };
  // Both modes must give the same lines, since sendInstance works on joined records and does not
  // know which dump they came from.
  for (bool use_json : {false, true}) {
    SCOPED_TRACE(use_json ? "JSON" : "text");
    Rig rig(use_json);
    rig.access->data = [&] { return dumps::VRRPDataMap{{"VI_1", full}, {"VI_2", bare}}; };
    rig.access->stats = [] {
      return dumps::VRRPStatsMap{{"VI_1", Stats(0)}, {"VI_2", Stats(0)}};
    };
    rig.access->json = [&] {
      return std::vector<dumps::VRRP>{{full, Stats(0)}, {bare, Stats(0)}};
    };
    std::vector<std::string> added;
    for (const std::string& l : rig.Scrape()) {
      // The brace in "priority{" matches the base and effective priority gauges but not the
      // priority_zero counters, where an underscore follows the word. "build_info" is searched for
      // although none is expected, so that an unwanted one makes the comparison fail.
      for (const char* name : {"priority{", "wanted_state", "last_transition", "vip_installed",
                               "build_info"}) {
        if (l.find(name) != std::string::npos) added.push_back(l);
      }
    }
    EXPECT_THAT(added, ElementsAreArray(want));
  }
}

// Holds the first collection inside its refresh until released. Each refresh makes a new
// dump: its counters show which refresh a read belongs to (1000, 2000, ...).
class HeldFirstRefresh {
 public:
  explicit HeldFirstRefresh(FakeAccess& access) {
    access.refresh = [this]() -> Status {
      int generation = 0;
      {
        std::lock_guard lock(mu_);
        generation = ++generation_;
      }
      if (generation == 1) hold_.Stop();
      return Ok();
    };
    access.data = [] { return dumps::VRRPDataMap{{"VI_1", Data("VI_1", 1, 2)}}; };
    access.stats = [this] {
      std::lock_guard lock(mu_);
      return dumps::VRRPStatsMap{{"VI_1", Stats(generation_ * 1000)}};
    };
  }
  void WaitInside() { hold_.WaitStopped(); }
  void Release() { hold_.Release(); }

 private:
  zorvane::testing::Hold hold_;
  std::mutex mu_;
  int generation_ = 0;
};

TEST(KeepalivedCollector, ConcurrentScrapesTakeTurnsAndEachRefreshes) {
  Rig rig;
  HeldFirstRefresh held(*rig.access);

  std::vector<std::string> first, second;
  std::thread a([&] { first = rig.Scrape(); });
  // Starting b before this point could let b run the first collection, and the expected values
  // would change places.
  held.WaitInside();
  std::thread b([&] { second = rig.Scrape(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let b reach the lock
  EXPECT_EQ(rig.access->CountCalls("Refresh"), 1);              // b is waiting, not refreshing
  // The result does not depend on how far b got: whether it is already waiting or arrives after
  // the release, it needs a refresh of its own.
  held.Release();
  a.join();
  b.join();

  EXPECT_EQ(rig.access->CountCalls("Refresh"), 2);
  EXPECT_EQ(rig.access->MaxConcurrent(), 1);
  // Index 1 is the first counter, right after keepalived_up. A list that is too short gives an
  // empty string, so the comparison fails instead of reading past the end.
  auto received = [](const std::vector<std::string>& lines) {
    return lines.size() > 1 ? lines[1] : std::string();
  };
  EXPECT_EQ(received(first),
            R"(keepalived_advertisements_received_total{iname="VI_1",intf="eth0",vrid="1"} 1000)");
  EXPECT_EQ(received(second),
            R"(keepalived_advertisements_received_total{iname="VI_1",intf="eth0",vrid="1"} 2000)");
}

TEST(KeepalivedCollector, AnInstanceWithoutStatsIsNamedInTheLogAndTheError) {
  Rig rig;
  rig.access->data = [] { return dumps::VRRPDataMap{{"VI_2", Data("VI_2", 2, 1)}}; };
  // One record on each side but under different names, so the sizes agree and the lookup by name
  // is what fails.
  rig.access->stats = [] { return dumps::VRRPStatsMap{{"VI_9", Stats(0)}}; };
  LogCapture log;
  EXPECT_EQ(rig.Scrape(), kUpZero);
  const std::string text = log.Stop();
  const int attempts = rig.access->CountCalls("Refresh");
  EXPECT_EQ(LogCapture::Count(text, {"level=error msg=\"There is no stats found for instance\"",
                                     "iname=VI_2"}),
            attempts)
      << text;
  // The error quotes the name and the log escapes those quotes once more, hence the backslashes in
  // the expected text.
  EXPECT_EQ(LogCapture::Count(text, {"Retrying...", R"(there is no stats found for instance \"VI_2\")"}),
            attempts)
      << text;
}

TEST(KeepalivedCollector, RecordLinesAreNotBuiltAboveDebugLevel) {
  Rig rig;
  rig.access->data = [] { return dumps::VRRPDataMap{{"VI_1", Data("VI_1", 1, 2)}}; };
  rig.access->stats = [] { return dumps::VRRPStatsMap{{"VI_1", Stats(0)}}; };
  LogCapture log;
  // Set after the capture has started. At info level a successful collection is expected to write
  // nothing at all, so the whole captured text must be empty.
  logging::Default().SetLevel(logging::Level::kInfo);
  EXPECT_EQ(rig.Scrape().front(), "keepalived_up 1");
  EXPECT_EQ(log.Stop(), "");
}

TEST(KeepalivedCollector, ScrapesArrivingDuringACollectionShareTheNextOne) {
  Rig rig;
  HeldFirstRefresh held(*rig.access);

  std::vector<std::string> first;
  std::thread a([&] { first = rig.SharedScrape(); });
  held.WaitInside();
  // Sixteen scrapes arrive while the first collection waits for its dumps.
  constexpr int kLate = 16;
  std::vector<std::vector<std::string>> late(kLate);
  std::vector<std::thread> threads;
  std::atomic<int> arriving{0};
  for (int i = 0; i < kLate; ++i) {
    threads.emplace_back([&, i] {
      ++arriving;
      late[i] = rig.SharedScrape();
    });
  }
  while (arriving < kLate) std::this_thread::yield();
  while (rig.scrapes->WaitingScrapes() < kLate) std::this_thread::yield();
  EXPECT_EQ(rig.access->CountCalls("Refresh"), 1);
  held.Release();
  a.join();
  for (auto& t : threads) t.join();

  // One more collection for all of them, made after they arrived.
  EXPECT_EQ(rig.access->CountCalls("Refresh"), 2);
  EXPECT_EQ(rig.access->MaxConcurrent(), 1);
  const std::string received =
      R"(keepalived_advertisements_received_total{iname="VI_1",intf="eth0",vrid="1"} )";
  EXPECT_THAT(first, Contains(received + "1000"));
  for (const auto& lines : late) {
    EXPECT_THAT(lines, Contains(received + "2000"));
    EXPECT_EQ(lines, late.front());
  }

  // A scrape after all that collects afresh.
  EXPECT_THAT(rig.SharedScrape(), Contains(received + "3000"));
}

TEST(KeepalivedCollector, ACollectionThatThrowsFailsEveryScrapeSharingItAndNoMore) {
  Rig rig;
  std::atomic<int> refreshes{0};
  std::atomic<bool> in_first{false};
  rig.access->refresh = [&]() -> Status {
    const int n = ++refreshes;
    if (n == 1) {
      in_first = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (n == 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      throw std::runtime_error("out of memory");
    }
    return Ok();
  };
  const auto up = [](const std::vector<std::string>& lines) {
    return std::find(lines.begin(), lines.end(), "keepalived_up 1") != lines.end();
  };
  std::thread first([&] { EXPECT_TRUE(up(rig.SharedScrape())); });
  while (!in_first) std::this_thread::yield();
  // Two scrapes share the second collection, which throws: both answer 500.
  std::atomic<int> failed{0};
  std::vector<std::thread> sharing;
  for (int i = 0; i < 2; ++i) {
    sharing.emplace_back([&] {
      if (rig.SharedScrape() == std::vector<std::string>{"status 500"}) ++failed;
    });
  }
  first.join();
  for (auto& t : sharing) t.join();
  EXPECT_EQ(failed, 2);
  // The next scrape collects afresh.
  EXPECT_TRUE(up(rig.SharedScrape()));
  EXPECT_EQ(refreshes, 3);
}

// keepalived as host access sees it while frozen: every refresh takes 500 ms of the fake
// clock and fails, unless `succeeds` says otherwise for that refresh (its dump's counters tell
// which refresh wrote it: 1000, 2000, ...). One chosen refresh stops as it begins until
// released, so that scrapes can arrive during it.
class TimedRefreshes {
 public:
  static constexpr Duration kAttempt = std::chrono::milliseconds(500);

  TimedRefreshes(Rig& rig, std::function<bool(int)> succeeds, int held)
      : time_(rig.time), succeeds_(std::move(succeeds)), held_(held) {
    rig.access->refresh = [this]() -> Status {
      int n = 0;
      {
        std::lock_guard lock(mu_);
        n = ++refreshes_;
      }
      if (n == held_) {
        {
          std::lock_guard lock(mu_);
          held_at_ = time_.Now();
        }
        hold_.Stop();
      }
      time_.Advance(kAttempt);
      if (succeeds_(n)) return Ok();
      return Error("keepalived did not write its dumps within 500ms");
    };
    rig.access->data = [] { return dumps::VRRPDataMap{{"VI_1", Data("VI_1", 1, 2)}}; };
    rig.access->stats = [this] {
      std::lock_guard lock(mu_);
      return dumps::VRRPStatsMap{{"VI_1", Stats(refreshes_ * 1000)}};
    };
  }
  // Waits until the held refresh has stopped, and gives the fake time it stopped at.
  std::chrono::steady_clock::time_point WaitHeld() {
    hold_.WaitStopped();
    std::lock_guard lock(mu_);
    return held_at_;
  }
  void Release() { hold_.Release(); }
  int Refreshes() {
    std::lock_guard lock(mu_);
    return refreshes_;
  }

 private:
  FakeTime& time_;
  std::function<bool(int)> succeeds_;
  const int held_;
  zorvane::testing::Hold hold_;
  std::mutex mu_;
  int refreshes_ = 0;
  std::chrono::steady_clock::time_point held_at_;
};

// What an answer tells of the collection that made it: "up 1 from refresh N" (the counters'
// refresh) or "up 0 in collection N" (the failure count).
std::string AnsweredBy(const std::vector<std::string>& lines) {
  const std::string received =
      R"(keepalived_advertisements_received_total{iname="VI_1",intf="eth0",vrid="1"} )";
  const std::string failures = "keepalived_exporter_collection_failures_total ";
  for (const std::string& line : lines) {
    if (line.starts_with(received)) {
      return fmt::format("up 1 from refresh {}", std::stoi(line.substr(received.size())) / 1000);
    }
  }
  const bool down = std::find(lines.begin(), lines.end(), "keepalived_up 0") != lines.end();
  for (const std::string& line : lines) {
    if (down && line.starts_with(failures)) {
      return "up 0 in collection " + line.substr(failures.size());
    }
  }
  return fmt::format("unrecognised answer: {}", fmt::join(lines, "; "));
}

// A scrape takes the answer of the first attempt that began after it arrived and ended a
// collection: the collection in flight answers it when it starts another attempt, failing or
// not, and otherwise the next one does, whose retry time counts from the scrape's arrival. So
// while keepalived is frozen every scrape is answered within the retry time (2 s) and one
// attempt of 500 ms. Attempts of 500 ms with the mean random draw begin at 0, 0.51, 1.025 and
// 1.5475 s of a collection: 4 of them when all fail. A scrape that arrives as the last one
// begins is answered by the next collection, which then has 1.5 s of retry time left: 3
// attempts, and the answer 2.025 s after the scrape arrived (a retry time of its own would
// make it 2.5475 s).
TEST(KeepalivedCollector, AScrapeIsAnsweredByTheFirstAttemptThatBeganAfterItArrived) {
  const auto all_fail = [](int) { return false; };
  const auto from = [](int first) { return [first](int n) { return n >= first; }; };
  struct Case {
    std::string name;
    std::function<bool(int)> succeeds;
    int arrive_during;  // the refresh during which the late scrapes arrive
    int late;           // how many
    std::string first;  // what answered the scrape that started the first collection
    std::string later;  // what answered each late scrape
    int refreshes;
  };
  const std::vector<Case> cases = {
      {"a failing collection answers those arriving before its last attempt", all_fail, 1, 1,
       "up 0 in collection 1", "up 0 in collection 1", 4},
      {"eight of them share it", all_fail, 3, 8, "up 0 in collection 1", "up 0 in collection 1",
       4},
      {"arriving during its last attempt, the next one answers", all_fail, 4, 1,
       "up 0 in collection 1", "up 0 in collection 2", 7},
      {"eight of them share the next one", all_fail, 4, 8, "up 0 in collection 1",
       "up 0 in collection 2", 7},
      {"a later attempt that succeeds answers with dumps written after the arrival", from(3), 2,
       1, "up 1 from refresh 3", "up 1 from refresh 3", 3},
      {"the attempt in flight succeeds: its dumps may be older, the next collection answers",
       from(3), 3, 1, "up 1 from refresh 3", "up 1 from refresh 4", 4},
      {"a collection that succeeds at once", from(1), 1, 1, "up 1 from refresh 1",
       "up 1 from refresh 2", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    TimedRefreshes refreshes(rig, c.succeeds, c.arrive_during);
    std::vector<std::string> first;
    std::thread a([&] { first = rig.SharedScrape(); });
    const auto arrival = refreshes.WaitHeld();
    std::vector<std::vector<std::string>> late(c.late);
    std::vector<std::chrono::steady_clock::time_point> answered(c.late);
    std::vector<std::thread> threads;
    for (int i = 0; i < c.late; ++i) {
      threads.emplace_back([&, i] {
        late[i] = rig.SharedScrape();
        answered[i] = rig.time.Now();  // nothing collects after the late scrapes' answer
      });
    }
    while (rig.scrapes->WaitingScrapes() < static_cast<std::size_t>(c.late)) {
      std::this_thread::yield();
    }
    refreshes.Release();
    a.join();
    for (auto& t : threads) t.join();

    EXPECT_EQ(AnsweredBy(first), c.first);
    for (int i = 0; i < c.late; ++i) {
      EXPECT_EQ(AnsweredBy(late[i]), c.later);
      EXPECT_EQ(late[i], late.front());
      EXPECT_LE(answered[i] - arrival, std::chrono::seconds(2) + TimedRefreshes::kAttempt);
    }
    EXPECT_EQ(refreshes.Refreshes(), c.refreshes);
    EXPECT_EQ(rig.access->MaxConcurrent(), 1);
    EXPECT_EQ(rig.scrapes->WaitingScrapes(), 0u);
  }
}

// Gathers the collector as a scrape does, through the exporter's Registry and the gathering's
// own check that no two samples have equal labels: the sample lines of the text format, less
// the exporter's own account of the collection.
std::vector<std::string> Gather(KeepalivedCollector& collector) {
  auto registry = std::make_shared<Registry>();
  registry->Register(std::shared_ptr<Metric>(std::shared_ptr<void>(), &collector));
  exposition::Registry gatherer;
  EXPECT_TRUE(RegisterPrometheus(gatherer, registry).ok());
  Result<std::vector<exposition::MetricFamily>> families = gatherer.Gather();
  EXPECT_TRUE(families.ok()) << families.error().message();
  if (!families.ok()) return {};
  std::string text;
  exposition::WriteText(*families, text);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("#") && !line.starts_with("keepalived_exporter_collection_")) {
      lines.push_back(line);
    }
  }
  return lines;
}

// What the collector remembers of the duplicates it warned of is bounded: past 1,024, a new one
// is warned of on every scrape.
TEST(KeepalivedCollector, RemembersAtMostSoManyDuplicates) {
  constexpr int kAddresses = 1100;
  std::vector<std::string> vips;
  for (int i = 0; i < kAddresses; ++i) {
    const std::string address = fmt::format("10.{}.{}.1", i / 256, i % 256);
    vips.push_back(address + " dev eth0 scope global");
    vips.push_back(address + " dev eth0 scope global label eth0:1");
  }
  Rig rig;
  rig.access->data = [&] { return dumps::VRRPDataMap{{"VI_1", Data("VI_1", 1, 2, vips)}}; };
  rig.access->stats = [] { return dumps::VRRPStatsMap{{"VI_1", Stats(0)}}; };
  for (int scrape = 1; scrape <= 2; ++scrape) {
    LogCapture log;
    const std::vector<std::string> lines = rig.Scrape();
    const std::string text = log.Stop();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.starts_with("keepalived_vrrp_state{"); }),
        kAddresses);
    EXPECT_EQ(LogCapture::Count(text, {"level=warning", "Address listed twice"}),
              scrape == 1 ? kAddresses : kAddresses - 1024);
    EXPECT_EQ(LogCapture::Count(text, {"level=debug", "Address listed twice"}),
              scrape == 1 ? 0 : 1024);
  }
}

// An instance that the dumps do not describe whole (no state, no router ID, no counters) is
// left out with an error that names it and what it lacks; the other instances are exported,
// and the comparison of the two dumps still counts it.
TEST(KeepalivedCollector, AnInstanceDescribedInPartIsLeftOutAndTheOthersAreSent) {
  dumps::VRRPData no_state = Data("VI_2", 2, 1);
  no_state.State.reset();
  dumps::VRRPData no_vrid = Data("VI_3", 3, 1);
  no_vrid.VRID.reset();
  dumps::VRRPData neither = Data("VI_4", 4, 1);
  neither.State.reset();
  neither.VRID.reset();
  const dumps::VRRPData good = Data("VI_1", 1, 2, {"10.0.0.1 dev eth0 scope global"});
  const dumps::VRRPData no_counters = Data("VI_5", 5, 1);
  struct Case {
    bool use_json;
    std::string iname;
    std::string error;
  };
  const Case cases[] = {
      {false, "VI_2", R"(the data dump has no \"State\" line for instance \"VI_2\")"},
      {false, "VI_3", R"(the data dump has no \"Virtual Router ID\" line for instance \"VI_3\")"},
      {false, "VI_4",
       R"(the data dump has no \"State\" line and no \"Virtual Router ID\" line for instance \"VI_4\")"},
      {false, "VI_5", R"(the stats dump has no counter line for instance \"VI_5\")"},
      {true, "VI_2", R"(the JSON dump has no \"state\" for instance \"VI_2\")"},
      {true, "VI_3", R"(the JSON dump has no \"vrid\" for instance \"VI_3\")"},
      {true, "VI_4", R"(the JSON dump has no \"state\" and no \"vrid\" for instance \"VI_4\")"},
  };
  for (bool use_json : {false, true}) {
    SCOPED_TRACE(use_json ? "JSON" : "text");
    Rig rig(use_json);
    rig.access->data = [&] {
      return dumps::VRRPDataMap{{"VI_1", good},
                                {"VI_2", no_state},
                                {"VI_3", no_vrid},
                                {"VI_4", neither},
                                {"VI_5", no_counters}};
    };
    rig.access->stats = [] {
      return dumps::VRRPStatsMap{{"VI_1", Stats(0)},
                                 {"VI_2", Stats(0)},
                                 {"VI_3", Stats(0)},
                                 {"VI_4", Stats(0)},
                                 {"VI_5", std::nullopt}};
    };
    rig.access->json = [&] {
      return std::vector<dumps::VRRP>{
          {good, Stats(0)}, {no_state, Stats(0)}, {no_vrid, Stats(0)}, {neither, Stats(0)}};
    };
    LogCapture log;
    const std::vector<std::string> lines = rig.Scrape();
    const std::string text = log.Stop();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "keepalived_up 1");
    for (const std::string& l : lines) {
      if (l == "keepalived_up 1") continue;
      EXPECT_THAT(l, HasSubstr(R"(iname="VI_1")"));
    }
    EXPECT_EQ(lines.size(), 1u + 15u + 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(LogCapture::Count(text, "level=error"), use_json ? 3 : 4) << text;
    for (const Case& c : cases) {
      if (c.use_json != use_json) continue;
      EXPECT_EQ(LogCapture::Count(text, {"level=error msg=\"VRRP instance left out\"",
                                         "error=\"" + c.error + "\"", "iname=" + c.iname}),
                1)
          << c.error << "\n"
          << text;
    }
  }
}

// A check command run in a scratch directory.
class CheckCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char pattern[] = "/tmp/zorvane-check-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // A file that does not exist gives an empty string and no error, so callers have to check the
  // content.
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
};

// keepalived's own example lists an address plainly and again with a label; 2.1.5 and 2.2.7
// keep both in their dumps. Each address of an instance is one sample of each family, installed
// when any of its entries is, and checked once; one on another interface is another sample.
// Two sections of one tracker script give the first one's samples. The gathering succeeds in
// both modes, and the first scrape warns of each duplicate, later ones at debug level only.
TEST_F(CheckCommand, AnAddressListedTwiceIsOneSampleAndChecked) {
  const std::string script = Path("check.sh");
  std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> '" << Path("seen") << "'\n";
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  const dumps::VRRPData data = Data(
      "VI_1", 1, 2,
      {"192.168.200.18 dev eth0 scope global",
       "192.168.200.18 dev eth0 scope global label eth0:1 set",
       "192.168.200.18 dev eth1 scope global", "192.168.200.19 dev eth0 scope global",
       "192.168.200.18 dev eth0 scope global label eth0:2"},
      {"192.168.200.30 dev eth0 scope global", "192.168.200.30 dev eth0 scope global label x set"});
  const std::vector<std::string> want_text = {
      R"(keepalived_exporter_check_script_status{iname="VI_1",intf="eth0",ip_address="192.168.200.18",vrid="1"} 1)",
      R"(keepalived_exporter_check_script_status{iname="VI_1",intf="eth0",ip_address="192.168.200.19",vrid="1"} 1)",
      R"(keepalived_exporter_check_script_status{iname="VI_1",intf="eth1",ip_address="192.168.200.18",vrid="1"} 1)",
      R"(keepalived_script_state{name="chk"} 0)",
      R"(keepalived_script_status{name="chk"} 1)",
      R"(keepalived_vrrp_excluded_state{iname="VI_1",intf="eth0",ip_address="192.168.200.30",vrid="1"} 2)",
      R"(keepalived_vrrp_state{iname="VI_1",intf="eth0",ip_address="192.168.200.18",vrid="1"} 2)",
      R"(keepalived_vrrp_state{iname="VI_1",intf="eth0",ip_address="192.168.200.19",vrid="1"} 2)",
      R"(keepalived_vrrp_state{iname="VI_1",intf="eth1",ip_address="192.168.200.18",vrid="1"} 2)",
      R"(keepalived_vrrp_vip_installed{iname="VI_1",intf="eth0",ip_address="192.168.200.18",vrid="1"} 1)",
      R"(keepalived_vrrp_vip_installed{iname="VI_1",intf="eth0",ip_address="192.168.200.19",vrid="1"} 0)",
      R"(keepalived_vrrp_vip_installed{iname="VI_1",intf="eth1",ip_address="192.168.200.18",vrid="1"} 0)",
  };
  for (bool use_json : {false, true}) {
    SCOPED_TRACE(use_json ? "JSON" : "text");
    std::filesystem::remove(Path("seen"));
    Rig rig(use_json, script);
    rig.access->data = [&] { return dumps::VRRPDataMap{{"VI_1", data}}; };
    rig.access->stats = [] { return dumps::VRRPStatsMap{{"VI_1", Stats(0)}}; };
    rig.access->json = [&] { return std::vector<dumps::VRRP>{{data, Stats(0)}}; };
    rig.access->scripts = [] {
      return std::vector<dumps::VRRPScript>{{"chk", "GOOD", "idle"}, {"chk", "BAD", "running"}};
    };
    std::vector<std::string> want = want_text;
    if (use_json)
      std::erase_if(want, [](const std::string& l) { return l.starts_with("keepalived_script_"); });

    for (int scrape = 1; scrape <= 2; ++scrape) {
      SCOPED_TRACE(scrape);
      LogCapture log;
      std::vector<std::string> got = Gather(rig.collector);
      const std::string text = log.Stop();
      std::erase_if(got, [](const std::string& l) {
        return l.find("ip_address") == std::string::npos && l.find("script_") == std::string::npos;
      });
      EXPECT_THAT(got, ElementsAreArray(want));
      // The address comes back twice: a warning the first time it shows, then debug lines.
      const auto count = [&](std::string_view level, std::string_view message,
                             std::string_view names) {
        return LogCapture::Count(text, {level, message, names});
      };
      const std::string_view address =
          "msg=\"Address listed twice in a VRRP instance, one sample is sent\"";
      const std::string_view names = "iname=VI_1 intf=eth0 ip_address=192.168.200.18";
      EXPECT_EQ(count("level=warning", address, names), scrape == 1 ? 1 : 0) << text;
      EXPECT_EQ(count("level=debug", address, names), scrape == 1 ? 1 : 2) << text;
      const std::string_view excluded =
          "msg=\"Excluded address listed twice in a VRRP instance, one sample is sent\"";
      EXPECT_EQ(count(scrape == 1 ? "level=warning" : "level=debug", excluded,
                      "iname=VI_1 intf=eth0 ip_address=192.168.200.30"),
                1)
          << text;
      EXPECT_EQ(count(scrape == 1 ? "level=warning" : "level=debug",
                      "msg=\"Tracker script listed twice, the first is sent\"", "name=chk"),
                use_json ? 0 : 1)
          << text;
      EXPECT_EQ(LogCapture::Count(text, "level=warning"), scrape == 1 ? (use_json ? 2 : 3) : 0)
          << text;
      EXPECT_EQ(LogCapture::Count(text, "level=error"), 0) << text;
    }
    // The command ran once per address and scrape.
    std::vector<std::string> seen;
    std::istringstream in(Read("seen"));
    for (std::string line; std::getline(in, line);) seen.push_back(line);
    std::sort(seen.begin(), seen.end());
    EXPECT_THAT(seen, ElementsAre("192.168.200.18", "192.168.200.18", "192.168.200.18",
                                  "192.168.200.18", "192.168.200.19", "192.168.200.19"));
  }
}

TEST_F(CheckCommand, EveryVipIsCheckedByExitStatusButNotTheExcludedOnes) {
  const std::string script = Path("check.sh");
  {
    // The inner block closes the stream before the script is used: the text is then written out in
    // full, and a file still open for writing could not be executed.
    std::ofstream out(script);
    out << "#!/bin/sh\necho \"$1\" >> '" << Path("seen") << "'\n"
        << "[ \"$1\" = 10.0.0.1 ] && exit 0\necho \"no $1\"; echo oops >&2; exit 3\n";
  }
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);

  Rig rig(false, script);
  rig.access->data = [] {
    return dumps::VRRPDataMap{{"VI_1", Data("VI_1", 1, 2,
                                            {"10.0.0.1 dev eth0 scope global", "10.0.0.2 dev eth0 scope global"},
                                            {"10.0.0.3 dev eth0 scope global"})}};
  };
  rig.access->stats = [] { return dumps::VRRPStatsMap{{"VI_1", Stats(0)}}; };
  LogCapture log;
  const std::vector<std::string> lines = rig.Scrape();
  const std::string text = log.Stop();

  std::vector<std::string> checks;
  for (const std::string& l : lines) {
    // Samples are in the order of the addresses whatever order the commands ended in, because each
    // result is stored at the index of its address.
    if (l.find("check_script_status") != std::string::npos) checks.push_back(l);
  }
  EXPECT_THAT(checks, ElementsAre(
      R"(keepalived_exporter_check_script_status{iname="VI_1",intf="eth0",vrid="1",ip_address="10.0.0.1"} 1)",
      R"(keepalived_exporter_check_script_status{iname="VI_1",intf="eth0",vrid="1",ip_address="10.0.0.2"} 0)"));
  // The checks run at the same time: in either order.
  EXPECT_THAT(Read("seen"), ::testing::AnyOf("10.0.0.1\n10.0.0.2\n", "10.0.0.2\n10.0.0.1\n"));
  EXPECT_EQ(LogCapture::Count(text, "level=error msg=\"Check script failed\""), 1);
  EXPECT_THAT(text, HasSubstr("VIP=10.0.0.2"));
  EXPECT_THAT(text, HasSubstr("error=\"exit status 3\""));
  EXPECT_THAT(text, HasSubstr("stderr=\"oops\\n\""));
  EXPECT_THAT(text, HasSubstr("stdout=\"no 10.0.0.2\\n\""));
}

TEST_F(CheckCommand, CommandsRunTogetherAndEndByTheDeadline) {
  // One address hangs for ever, one leaves a child holding the output, one prints without
  // end; the rest answer after a short while. All run at once, so the slow ones do not add up.
  const std::string script = Path("check.sh");
  {
    std::ofstream out(script);
    // "exec" turns the shell into the sleep, so the process number written before it is that of
    // the hanging process; "$!" is the number of the child left in the background.
    out << "#!/bin/sh\ncase \"$1\" in\n"
        << "  10.0.0.1) echo $$ > '" << Path("hung") << "'; exec sleep 1000 ;;\n"
        << "  10.0.0.2) sleep 1000 & echo $! > '" << Path("left") << "'; echo started; exit 0 ;;\n"
        << "  10.0.0.3) yes; exit 0 ;;\n"
        << "  *) sleep 0.3; exit 0 ;;\n"
        << "esac\n";
  }
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  std::vector<std::string> vips;
  for (int i = 1; i <= 12; ++i) vips.push_back(fmt::format("10.0.0.{} dev eth0 scope global", i));

  // Only the timeout is shortened; the other limits keep their defaults, eight commands at once
  // and 64 KiB of each output. Even if the first three addresses held their places until the
  // deadline, five places would be left for the nine quick ones: two turns of 0.3 s, well within
  // 1.5 s.
  Rig rig(false, script, 0.5, CheckCommandLimits{.timeout = std::chrono::milliseconds(1500)});
  rig.access->data = [vips] { return dumps::VRRPDataMap{{"VI_1", Data("VI_1", 1, 2, vips)}}; };
  rig.access->stats = [] { return dumps::VRRPStatsMap{{"VI_1", Stats(0)}}; };
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> lines = rig.Scrape();
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string text = log.Stop();

  // The deadline, plus the time to kill and reap; twelve in a row would take far longer.
  EXPECT_LT(took, std::chrono::milliseconds(1500 + 1500));
  std::map<std::string, std::string> status;
  for (const std::string& l : lines) {
    if (l.find("check_script_status") == std::string::npos) continue;
    const auto at = l.find("ip_address=\"");
    // The search text ip_address=" has 12 characters, so the address runs from at + 12 to the next
    // quote. The value is what follows the last space of the line.
    status[l.substr(at + 12, l.find('"', at + 12) - at - 12)] = l.substr(l.rfind(' ') + 1);
  }
  ASSERT_EQ(status.size(), 12u) << text;
  EXPECT_EQ(status["10.0.0.1"], "0");  // timed out
  EXPECT_EQ(status["10.0.0.2"], "1");  // its shell exited 0: the child left behind is killed
  EXPECT_EQ(status["10.0.0.3"], "0");  // still printing at the deadline
  for (int i = 4; i <= 12; ++i) EXPECT_EQ(status[fmt::format("10.0.0.{}", i)], "1") << i;

  EXPECT_EQ(LogCapture::Count(text, {"Check script failed", "VIP=10.0.0.1", "timed out after 1.5"}), 1)
      << text;
  EXPECT_EQ(LogCapture::Count(text, {"Check script failed", "VIP=10.0.0.3", "timed out after"}), 1);
  EXPECT_EQ(LogCapture::Count(text, "Check script failed"), 2);
  // The endless output is cut to 64 KiB in the log.
  EXPECT_LT(text.size(), 200u * 1024u);

  // Nothing the commands started is left running.
  for (const char* file : {"hung", "left"}) {
    // An empty or unreadable file gives 0, which the next check refuses, so the test cannot pass
    // by looking at no process.
    const pid_t pid = std::atoi(Read(file).c_str());
    ASSERT_GT(pid, 0) << file;
    bool gone = false;
    // A killed process may take a moment to disappear, so it is checked up to 100 times, 10 ms
    // apart, about one second in all.
    for (int i = 0; i < 100 && !gone; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text;
      std::getline(stat, text);
      const auto paren = text.rfind(')');
      // A line has the form "123 (sleep) S ...", with the state two places after the parenthesis
      // that closes the name. The last one is searched for because a name may contain parentheses
      // itself. No entry means the process is gone, and state Z means it has ended and just waits
      // to be reaped.
      gone = text.empty() || (paren != std::string::npos && text.substr(paren + 2, 1) == "Z");
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << file << ": process " << pid << " left running";
  }
}

// The address comes from the dump: text that is no IP address never reaches the command (as
// shell text, an option or anything else) and gives 0, with an error that names it; an address
// beside it is checked as usual.
TEST_F(CheckCommand, ShellPunctuationInTheAddressIsNeverInterpreted) {
  const std::string pwned = Path("pwned");
  const std::string address = "10.0.0.1;touch${IFS}" + pwned + ";$(touch${IFS}" + pwned +
                              ")`touch${IFS}" + pwned + "`|&><*?'\"\\$HOME#!~{a,b}";
  Rig rig(false, "printf '%s\\n' >> '" + Path("seen") + "'");
  rig.access->data = [address] {
    return dumps::VRRPDataMap{
        {"VI_1", Data("VI_1", 1, 2,
                      {address + " dev eth0 scope global", "10.0.0.2 dev eth0 scope global"})}};
  };
  rig.access->stats = [] { return dumps::VRRPStatsMap{{"VI_1", Stats(0)}}; };
  LogCapture log;
  const std::vector<std::string> lines = rig.Scrape();
  const std::string text = log.Stop();

  EXPECT_EQ(Read("seen"), "10.0.0.2\n");
  EXPECT_FALSE(std::filesystem::exists(pwned));
  std::vector<std::string> checks;
  for (const std::string& l : lines) {
    if (l.find("check_script_status") != std::string::npos) checks.push_back(l);
  }
  EXPECT_THAT(
      checks,
      ElementsAre(
          R"(keepalived_exporter_check_script_status{iname="VI_1",intf="eth0",vrid="1",ip_address=")" +
              address + R"("} 0)",
          R"(keepalived_exporter_check_script_status{iname="VI_1",intf="eth0",vrid="1",ip_address="10.0.0.2"} 1)"));
  EXPECT_EQ(LogCapture::Count(text, {"level=error msg=\"Check script not run\"",
                                     "is not an IP address", "touch${IFS}"}),
            1)
      << text;
  EXPECT_EQ(LogCapture::Count(text, "level=error"), 1) << text;
}

// Only an IPv4 or IPv6 address, with or without a prefix length, is handed to the command.
TEST_F(CheckCommand, OnlyIPAddressesReachTheCommand) {
  const std::vector<std::string> run = {
      "10.0.0.1",
      "10.0.0.1/32",
      "0.0.0.0/0",
      "255.255.255.255",
      "192.0.2.1/8",
      "fd00::63/64",
      "::",
      "::/0",
      "2001:db8::1/128",
      "FE80::1",
      "::ffff:192.0.2.1",
      "1:2:3:4:5:6:7:8",
  };
  const std::vector<std::string> refused = {
      "",
      "--version",
      "-c5",
      "-",
      "10.0.0.1/33",
      "10.0.0.1/",
      "10.0.0.1/024",
      "10.0.0.1/+8",
      "10.0.0.1/-1",
      "10.0.0.1/8/8",
      "10.0.0.1/1000",
      "/24",
      "10.0.0.256",
      "010.0.0.1",
      "10.0.0",
      "10.0.0.1.",
      "0x0a000001",
      " 10.0.0.1",
      "fd00::1/129",
      "fd00::1::2",
      "fe80::1%eth0",  // keepalived writes the interface after "dev", never as a zone
      std::string("10.0.0.1\0--x", 12),
      "host.example",
      std::string(100, '1'),
  };
  std::vector<std::string> addresses = run;
  addresses.insert(addresses.end(), refused.begin(), refused.end());
  Rig rig(false, "printf '%s\\n' >> '" + Path("seen") + "'");
  LogCapture log;
  const std::vector<bool> ok = rig.collector.checkScripts(addresses);
  const std::string text = log.Stop();

  ASSERT_EQ(ok.size(), addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    EXPECT_EQ(ok[i], i < run.size()) << ::testing::PrintToString(addresses[i]);
  }
  std::vector<std::string> seen;
  std::istringstream in(Read("seen"));
  for (std::string line; std::getline(in, line);) seen.push_back(line);
  EXPECT_THAT(seen, ::testing::UnorderedElementsAreArray(run));
  EXPECT_EQ(
      LogCapture::Count(text, {"level=error msg=\"Check script not run\"", "is not an IP address"}),
      static_cast<int>(refused.size()))
      << text;
  EXPECT_EQ(LogCapture::Count(text, {"Check script not run", "VIP=--version",
                                     R"(error="\"--version\" is not an IP address")"}),
            1)
      << text;
}

TEST_F(CheckCommand, ACommandThatCannotRunCountsAsFailed) {
  // The shell itself starts and then cannot find the command, so it exits with a status other than
  // 0; that must count as a failed check and not as an exception.
  Rig rig(false, Path("missing-command"));
  EXPECT_FALSE(rig.collector.checkScript("10.0.0.1"));
}

}  // namespace
}  // namespace zorvane::collection

namespace zorvane::collection {
namespace {

TEST(Catalogue, UniqueFamiliesWithTheirLabels) {
  const auto& catalogue = MetricCatalogue();
  ASSERT_EQ(catalogue.size(), 29u);
  // The descriptions are looked up by full name, so two entries with the same name would leave
  // fewer than 29 here.
  EXPECT_EQ(BuildMetricDescs().size(), 29u);  // no two share a name
  // The first 21 stay as they were; the others follow them.
  EXPECT_EQ(catalogue[20].name, "keepalived_script_state");
  // The order matters as much as the names: the collector passes label values by position, here
  // the instance name, the interface, the router number and the address.
  const std::vector<std::string> vip = {"iname", "intf", "vrid", "ip_address"};
  const std::vector<std::string> instance = {"iname", "intf", "vrid"};
  // Families not listed here must carry the three instance labels. Ten are listed, which leaves
  // 19: the fifteen instance counters and the four gauges for priorities, wanted state and last
  // transition.
  const std::map<std::string_view, std::vector<std::string>> other_labels = {
      {"keepalived_up", {}},
      {"keepalived_script_status", {"name"}},
      {"keepalived_script_state", {"name"}},
      {"keepalived_vrrp_state", vip},
      {"keepalived_vrrp_excluded_state", vip},
      {"keepalived_exporter_check_script_status", vip},
      {"keepalived_vrrp_vip_installed", vip},
      {"keepalived_build_info", {"version"}},
      {"keepalived_exporter_collection_duration_seconds", {}},
      {"keepalived_exporter_collection_failures_total", {}},
  };
  int counters = 0;
  for (const MetricInfo& m : catalogue) {
    EXPECT_TRUE(m.name.starts_with(kMetricPrefix)) << m.name;
    const bool counter = m.type == exposition::MetricType::kCounter;
    counters += counter;
    // Holds in both directions: a counter has to end in _total and a gauge must not.
    EXPECT_EQ(counter, m.name.ends_with("_total")) << m.name;
    auto found = other_labels.find(m.name);
    EXPECT_EQ(m.labels, found == other_labels.end() ? instance : found->second) << m.name;
  }
  // The fifteen counters of an instance and the exporter's count of failed collections.
  EXPECT_EQ(counters, 16);
}

}  // namespace
}  // namespace zorvane::collection
