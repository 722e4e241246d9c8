/*
 * Exercises the metrics model from the bottom up: name and UTF-8 checks, descriptions, constant
 * samples, then registration and gathering. The registry tests use collectors made from lambdas: a
 * lambda sends samples to the sink it is handed, Gather() runs it, and the test looks at the
 * sorted families or at the error. Malformed samples are sent on purpose, so that the checks made
 * during gathering are the ones that answer. Error texts are compared word for word or by
 * substring, so rewording a message in the model means changing it here too.
 */
#include "exposition/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/test_collectors.h"

namespace zorvane::exposition {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FuncCollector;
using testing::MakeDesc;
using testing::RegistryWith;
using testing::SendRaw;

// Keeps the labels in their stored order and does not sort them, so an ElementsAre on the result
// also checks that gathering put them in name order.
std::vector<std::string> LabelValues(const MetricPoint& point) {
  std::vector<std::string> values;
  for (const LabelPair& label : point.labels) values.push_back(label.name + "=" + label.value);
  return values;
}

TEST(NameValidation, MetricAndLabelNames) {
  struct Case {
    std::string_view name;
    bool metric;
    bool label;
  };
  // Each row gives a name and the expected verdict as metric name and as label name. The two
  // differ only for a colon, which metric names alone allow, and for a leading "__", which is
  // reserved among labels: "__name__" is a good metric name but no label name. "ä" fails both
  // because letters outside ASCII are not allowed.
  const Case cases[] = {
      {"up", true, true},           {"_x", true, true},        {"a:b", true, false},
      {":a", true, false},          {"a1_B", true, true},      {"1a", false, false},
      {"", false, false},           {"a-b", false, false},     {"a b", false, false},
      {"__name__", true, false},    {"_a", true, true},        {"ä", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidMetricName(c.name), c.metric) << c.name;
    EXPECT_EQ(IsValidLabelName(c.name), c.label) << c.name;
  }
}

TEST(Utf8Validation, AcceptsWellFormedRejectsTheRest) {
  // The rejected rows sit on the edges of the encoding: C0 AF and E0 80 AF both spell 2F, which
  // fits in one byte, and F4 90 80 80 would be U+110000, one past the last code point accepted
  // above. In "\x9F" "e" the literal is split because a hex escape takes in every hex digit that
  // follows, and "e" is one.
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"Gr\xC3\xBC\xC3\x9F" "e", true},             // Grüße
      {"\xE2\x82\xAC", true},                        // €
      {"\xF0\x9F\x98\x80", true},                    // U+1F600
      {"\xF4\x8F\xBF\xBF", true},                    // U+10FFFF
      {"\xC3", false},                               // truncated
      {"\xC0\xAF", false},                           // overlong '/'
      {"\xE0\x80\xAF", false},                       // overlong, 3 bytes
      {"\xED\xA0\x80", false},                       // surrogate U+D800
      {"\xF4\x90\x80\x80", false},                   // past U+10FFFF
      {"\x80", false},                               // lone continuation byte
      {"\xFF", false},
      {"ok\xE2\x82", false},                         // truncated at the end
  };
  for (const auto& [text, valid] : cases) {
    // PrintToString quotes the text and escapes odd bytes, so a failure on malformed input can
    // still be read.
    EXPECT_EQ(IsValidUtf8(text), valid) << ::testing::PrintToString(std::string(text));
  }
}

TEST(DescTest, KeepsTheFirstProblem) {
  EXPECT_FALSE(Desc("ok_name", "help", {"a", "b"}).error());
  // The constructor returns normally for a bad name; the problem is found only by asking error().
  EXPECT_EQ(Desc("1bad", "help", {}).error()->message(), "\"1bad\" is not a valid metric name");
  EXPECT_EQ(Desc("ok", "help", {"a", "__b"}).error()->message(),
            "\"__b\" is not a valid label name for metric \"ok\"");
  // The two "b" labels are not neighbours, so a check that only compared adjacent names in the
  // given order would miss them.
  EXPECT_EQ(Desc("ok", "help", {"b", "a", "b"}).error()->message(),
            "duplicate label names in constant and variable labels for metric \"ok\"");
}

TEST(NewConstMetricTest, ChecksDescriptionCountAndUtf8) {
  const DescPtr desc = MakeDesc("m", "help", {"a", "b"});
  // Values are matched to names by position: "x" belongs to "a" and "y" to "b".
  Result<Sample> sample = NewConstMetric(desc, MetricType::kGauge, 2.5, {"x", "y"});
  ASSERT_TRUE(sample.ok());
  EXPECT_EQ(sample->value, 2.5);
  EXPECT_EQ(sample->labels, (std::vector<LabelPair>{{"a", "x"}, {"b", "y"}}));
  // Paired with their names and sorted by name, whatever the order of the description.
  EXPECT_EQ(NewConstMetric(MakeDesc("m", "help", {"b", "a"}), MetricType::kGauge, 1, {"x", "y"})
                ->labels,
            (std::vector<LabelPair>{{"a", "y"}, {"b", "x"}}));

  EXPECT_THAT(NewConstMetric(desc, MetricType::kGauge, 1, {"x"}).error().message(),
              HasSubstr("inconsistent label cardinality: expected 2 label values but got 1"));
  EXPECT_THAT(NewConstMetric(desc, MetricType::kGauge, 1, {"x", "\xFF"}).error().message(),
              HasSubstr("not valid UTF-8"));
  // No labels and no values, so the count agrees and the description's own stored error is what
  // comes back.
  EXPECT_EQ(NewConstMetric(MakeDesc("1x", "h"), MetricType::kGauge, 1, {}).error().message(),
            "\"1x\" is not a valid metric name");

  // Values given as views go through the same checks and come out the same.
  const std::string_view views[] = {"x", "y"};
  // Compared with the sample built from strings above, so the two ways of making a sample cannot
  // drift apart in pairing or order.
  EXPECT_EQ(NewConstMetricOfViews(desc, MetricType::kGauge, 2.5, views)->labels, sample->labels);
  const std::string_view one[] = {"x"};
  EXPECT_THAT(NewConstMetricOfViews(desc, MetricType::kGauge, 1, one).error().message(),
              HasSubstr("inconsistent label cardinality"));
  const std::string_view bad[] = {"x", "\xFF"};
  EXPECT_THAT(NewConstMetricOfViews(desc, MetricType::kGauge, 1, bad).error().message(),
              HasSubstr("not valid UTF-8"));
}

TEST(GatherTest, EmptyRegistryYieldsNothing) {
  Registry registry;
  Result<std::vector<MetricFamily>> families = registry.Gather();
  ASSERT_TRUE(families.ok());
  // Having nothing to gather is a success with an empty list, not an error.
  EXPECT_TRUE(families->empty());
}

TEST(GatherTest, SortsFamiliesLabelsAndSamples) {
  // The label names are deliberately not in alphabetical order, so sorting by "code" before "path"
  // gives another result than the order of the description.
  const DescPtr zeta = MakeDesc("zeta_total", "Z.", {"path", "code"});
  const DescPtr alpha = MakeDesc("alpha", "A.", {});
  const DescPtr mid = MakeDesc("mid", "M.", {"b", "a"});
  auto registry = RegistryWith([&](SampleSink& sink) {
    SendRaw(sink, zeta, MetricType::kCounter, 1, {"/b", "200"});
    SendRaw(sink, zeta, MetricType::kCounter, 2, {"/a", "500"});
    SendRaw(sink, zeta, MetricType::kCounter, 3, {"/a", "200"});
    // Chosen so that the sort key matters: by name order a=1 comes before a=2, while by the
    // description's order b=1 would put the second sample first.
    SendRaw(sink, mid, MetricType::kGauge, 4, {"2", "1"});
    SendRaw(sink, mid, MetricType::kGauge, 5, {"1", "2"});
    // Sent last but expected first, since families are ordered by name and not by arrival.
    SendRaw(sink, alpha, MetricType::kUntyped, 6);
  });
  Result<std::vector<MetricFamily>> families = registry->Gather();
  ASSERT_TRUE(families.ok()) << families.error().message();
  ASSERT_EQ(families->size(), 3u);
  EXPECT_EQ((*families)[0].name, "alpha");
  EXPECT_EQ((*families)[1].name, "mid");
  EXPECT_EQ((*families)[2].name, "zeta_total");
  EXPECT_EQ((*families)[2].help, "Z.");
  EXPECT_EQ((*families)[2].type, MetricType::kCounter);

  // Labels sorted by name; samples by the label values in that order.
  const MetricFamily& m = (*families)[1];
  EXPECT_THAT(LabelValues(m.metrics[0]), ElementsAre("a=1", "b=2"));
  EXPECT_EQ(m.metrics[0].value, 4);
  EXPECT_THAT(LabelValues(m.metrics[1]), ElementsAre("a=2", "b=1"));
  const MetricFamily& z = (*families)[2];
  ASSERT_EQ(z.metrics.size(), 3u);
  // Code is compared first, then path: 200 with /a, 200 with /b, 500 with /a, which are the
  // samples of value 3, 1 and 2. Comparing path first would put 500 with /a in the middle.
  EXPECT_THAT(LabelValues(z.metrics[0]), ElementsAre("code=200", "path=/a"));
  EXPECT_THAT(LabelValues(z.metrics[1]), ElementsAre("code=200", "path=/b"));
  EXPECT_THAT(LabelValues(z.metrics[2]), ElementsAre("code=500", "path=/a"));
}

TEST(GatherTest, SamplesOfOneFamilyFromSeveralCollectorsAndDescsMerge) {
  Registry registry;
  const DescPtr first = MakeDesc("shared", "Same help.", {"k"});
  // A separate object with equal content: samples join a family by its name and must agree in help
  // and type, not share one description pointer.
  const DescPtr second = MakeDesc("shared", "Same help.", {"k"});
  // Both collectors register without announcing descriptions. Announcing these two equal ones
  // would get the second collector refused as a duplicate, as the registration test below shows.
  ASSERT_TRUE(registry.Register(std::make_shared<FuncCollector>([&](SampleSink& sink) {
    SendRaw(sink, first, MetricType::kGauge, 1, {"b"});
  })).ok());
  ASSERT_TRUE(registry.Register(std::make_shared<FuncCollector>([&](SampleSink& sink) {
    SendRaw(sink, second, MetricType::kGauge, 2, {"a"});
  })).ok());
  Result<std::vector<MetricFamily>> families = registry.Gather();
  ASSERT_TRUE(families.ok()) << families.error().message();
  ASSERT_EQ(families->size(), 1u);
  // The collector registered second sent "a", so its sample comes first: sorting covers the merged
  // family, not each collector's share.
  EXPECT_THAT(LabelValues((*families)[0].metrics[0]), ElementsAre("k=a"));
}

TEST(GatherTest, DuplicateSampleFailsTheWholeGathering) {
  const DescPtr desc = MakeDesc("x", "help", {"label"});
  const DescPtr other = MakeDesc("y", "help", {});
  auto registry = RegistryWith([&](SampleSink& sink) {
    SendRaw(sink, other, MetricType::kGauge, 7);
    SendRaw(sink, desc, MetricType::kGauge, 1, {"a"});
    SendRaw(sink, desc, MetricType::kGauge, 2, {"b"});
    // Repeats the label value of the first "x" sample with a different number. The value plays no
    // part in identity, so this is still a duplicate, and the error names this later sample, the
    // one with value 3.
    SendRaw(sink, desc, MetricType::kGauge, 3, {"a"});
  });
  Result<std::vector<MetricFamily>> families = registry->Gather();
  // The valid samples of "y" and "x" are not handed out either; the caller gets an error and no
  // partial result.
  ASSERT_FALSE(families.ok());
  EXPECT_EQ(families.error().message(),
            "collected metric \"x\" { label:<name:\"label\" value:\"a\" > gauge:<value:3 > } was "
            "collected before with the same name and label values");
}

// Identity takes in label names as well as values: a=v and b=v are distinct samples of "x", and
// a=w differs from a=v by value. All three have the same help and type, so they share one family.
TEST(GatherTest, SameLabelValuesUnderOtherNamesAreNoDuplicates) {
  auto registry = RegistryWith([](SampleSink& sink) {
    SendRaw(sink, MakeDesc("x", "h", {"a"}), MetricType::kGauge, 1, {"v"});
    SendRaw(sink, MakeDesc("x", "h", {"b"}), MetricType::kGauge, 2, {"v"});
    SendRaw(sink, MakeDesc("x", "h", {"a"}), MetricType::kGauge, 3, {"w"});
  });
  Result<std::vector<MetricFamily>> families = registry->Gather();
  ASSERT_TRUE(families.ok()) << families.error().message();
  EXPECT_EQ((*families)[0].metrics.size(), 3u);
}

TEST(GatherTest, InconsistentSamplesFailWithAClearError) {
  struct Case {
    const char* what;
    std::function<void(SampleSink&)> collect;
    // Only a part of the expected message; it is searched for as a substring.
    std::string error;
  };
  // Declared ahead of the table because several rows capture it by reference and run later, in the
  // loop.
  const DescPtr gauge = MakeDesc("m", "Help one.", {"l"});
  const Case cases[] = {
      {"invalid metric name",
       [](SampleSink& s) { SendRaw(s, MakeDesc("bad-name", "h"), MetricType::kGauge, 1); },
       "error collecting metric Desc{fqName: \"bad-name\", help: \"h\", constLabels: {}, "
       "variableLabels: {}}: \"bad-name\" is not a valid metric name"},
      {"invalid label name",
       [](SampleSink& s) { SendRaw(s, MakeDesc("m", "h", {"0l"}), MetricType::kGauge, 1, {"v"}); },
       "\"0l\" is not a valid label name for metric \"m\""},
      {"label value not UTF-8",
       [&](SampleSink& s) { SendRaw(s, gauge, MetricType::kGauge, 1, {"a\xC3(b"}); },
       "collected metric \"m\" { label:<name:\"l\" value:\"a\\xc3(b\" > gauge:<value:1 > } has a "
       "label named \"l\" whose value is not utf8: \"a\\xc3(b\""},
      {"wrong label count",
       [&](SampleSink& s) { SendRaw(s, gauge, MetricType::kGauge, 1, {}); },
       "inconsistent label cardinality: expected 1 label values but got 0"},
      {"label names not those of the description",
       [&](SampleSink& s) { s.Send(Sample{gauge, MetricType::kGauge, 1, {{"other", "v"}}}); },
       "collected metric m label:<name:\"other\" value:\"v\" > gauge:<value:1 > has label names "
       "other than those of Desc{fqName: \"m\""},
      {"other help text",
       [&](SampleSink& s) {
         // The first sample settles the family's help text, and the one after it is blamed for
         // differing. Their label values differ, so the pair cannot be taken for a duplicate
         // instead.
         SendRaw(s, gauge, MetricType::kGauge, 1, {"a"});
         SendRaw(s, MakeDesc("m", "Help two.", {"l"}), MetricType::kGauge, 1, {"b"});
       },
       "collected metric m label:<name:\"l\" value:\"b\" > gauge:<value:1 > has help \"Help "
       "two.\" but should have \"Help one.\""},
      {"other type",
       [&](SampleSink& s) {
         SendRaw(s, gauge, MetricType::kGauge, 1, {"a"});
         // Same description as the sample before: the type belongs to the sample, not to the
         // description, so one description can still arrive with two types.
         SendRaw(s, gauge, MetricType::kCounter, 1, {"b"});
       },
       "collected metric m label:<name:\"l\" value:\"b\" > counter:<value:1 > should be a Gauge"},
      {"missing description",
       [](SampleSink& s) { SendRaw(s, nullptr, MetricType::kGauge, 1); },
       "collected a sample without a metric description"},
      {"collector throws",
       [](SampleSink&) { throw std::runtime_error("boom"); },
       "error collecting metrics: boom"},
  };
  for (const Case& c : cases) {
    // A fresh registry for each row, so no row is affected by the collector of another. For the
    // throwing row, Gather() must turn the exception into an error instead of letting it escape.
    auto registry = RegistryWith(c.collect);
    Result<std::vector<MetricFamily>> families = registry->Gather();
    ASSERT_FALSE(families.ok()) << c.what;
    EXPECT_THAT(families.error().message(), HasSubstr(c.error)) << c.what;
  }
}

// Of the three samples the first is good, the second duplicates it and the third has an invalid
// name. Gathering goes on after a failure and reports both, with the description error listed
// ahead of the duplicate although it was sent later.
TEST(GatherTest, SeveralErrorsAreListed) {
  auto registry = RegistryWith([](SampleSink& sink) {
    SendRaw(sink, MakeDesc("a", "h"), MetricType::kGauge, 1);
    SendRaw(sink, MakeDesc("a", "h"), MetricType::kGauge, 1);
    SendRaw(sink, MakeDesc("b-b", "h"), MetricType::kGauge, 1);
  });
  Result<std::vector<MetricFamily>> families = registry->Gather();
  ASSERT_FALSE(families.ok());
  // MatchesRegex has to match the whole message, hence the closing ".*", and the parentheses and
  // asterisks of the text are escaped.
  EXPECT_THAT(families.error().message(),
              ::testing::MatchesRegex("2 error\\(s\\) occurred:\n\\* error collecting metric "
                                      ".*not a valid metric name\n\\* collected metric \"a\" .*"
                                      "was collected before.*"));
}

TEST(RegisterTest, UncheckedCollectorsAlwaysRegisterCheckedOnesAreValidated) {
  Registry registry;
  auto noop = [](SampleSink&) {};
  EXPECT_TRUE(registry.Register(std::make_shared<FuncCollector>(noop)).ok());
  // Two collectors that announce nothing have no descriptions that could clash, so the second one
  // registers as well.
  EXPECT_TRUE(registry.Register(std::make_shared<FuncCollector>(noop)).ok());
  // A null collector is refused with an error status.
  EXPECT_FALSE(registry.Register(nullptr).ok());

  auto checked = std::make_shared<FuncCollector>(noop, std::vector{MakeDesc("a", "A.", {"x"})});
  EXPECT_TRUE(registry.Register(checked).ok());
  EXPECT_EQ(registry.Register(checked).error().message(),
            "duplicate metrics collector registration attempted");
  // A different object with an equal description is refused like the same object registered twice,
  // so duplicates are recognised by what is announced and not by the pointer.
  EXPECT_EQ(registry
                .Register(std::make_shared<FuncCollector>(
                    noop, std::vector{MakeDesc("a", "A.", {"x"})}))
                .error()
                .message(),
            "duplicate metrics collector registration attempted");
  // Same name and labels but another help text is a conflict and no duplicate, and it gets its own
  // message.
  EXPECT_THAT(registry
                  .Register(std::make_shared<FuncCollector>(
                      noop, std::vector{MakeDesc("a", "Other help.", {"x"})}))
                  .error()
                  .message(),
              HasSubstr("has different label names or a different help string"));
  // For a checked collector an invalid description already fails at registration; for an unchecked
  // one it shows up only when its samples are gathered.
  EXPECT_EQ(registry
                .Register(std::make_shared<FuncCollector>(noop, std::vector{MakeDesc("a b", "h")}))
                .error()
                .message(),
            "\"a b\" is not a valid metric name");
}

TEST(RegisterTest, CheckedCollectorMaySendOnlyWhatItAnnounced) {
  Registry registry;
  const DescPtr announced = MakeDesc("a", "A.");
  const DescPtr stranger = MakeDesc("b", "B.");
  ASSERT_TRUE(registry
                  .Register(std::make_shared<FuncCollector>(
                      [&](SampleSink& sink) {
                        SendRaw(sink, announced, MetricType::kGauge, 1);
                        // The sample before this one was announced and is fine, yet this one alone
                        // makes the gathering fail. The sample itself is well formed; its only
                        // fault is that its description was not announced.
                        SendRaw(sink, stranger, MetricType::kGauge, 1);
                      },
                      std::vector{announced}))
                  .ok());
  Result<std::vector<MetricFamily>> families = registry.Gather();
  ASSERT_FALSE(families.ok());
  EXPECT_THAT(families.error().message(), HasSubstr("collected metric b gauge:<value:1 > with "
                                                    "unregistered descriptor Desc{fqName: \"b\""));
}

TEST(GatherTest, ConcurrentGatheringsRunCollectorsSideBySide) {
  // Both gatherings must be inside the collector at the same time; a registry that held its
  // lock while collecting would deadlock here (bounded by the wait below).
  std::atomic<int> inside{0};
  std::atomic<bool> met{false};
  const DescPtr desc = MakeDesc("g", "G.");
  auto registry = RegistryWith([&](SampleSink& sink) {
    ++inside;
    // Waits for at most 5000 rounds of at least 1 ms each, so about five seconds or somewhat more,
    // and a gathering that stays alone leaves the loop instead of hanging the test.
    for (int i = 0; i < 5000 && inside.load() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (inside.load() >= 2) met = true;
    SendRaw(sink, desc, MetricType::kGauge, 1);
  });
  std::thread other([&] { EXPECT_TRUE(registry->Gather().ok()); });
  EXPECT_TRUE(registry->Gather().ok());
  // Joined before the flag is read and before the function returns, since the thread uses the
  // registry, the description and the counters that live on this stack.
  other.join();
  EXPECT_TRUE(met.load());
}

}  // namespace
}  // namespace zorvane::exposition
