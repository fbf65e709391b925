/*
 * Tests the counts kept in memory, before they are rendered as text: duration histograms, gauges
 * of readers by state, labelled counters and the names used as labels. Observations and state
 * changes go in through the public calls, and the results are read back as snapshots or gauge
 * values. Two tests work from several threads and join them before reading, so their totals must
 * be exact.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace rfid_agent::metrics {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Copies the gauges in their array order so that a whole state can be compared at once; in the
// vectors below, index 0 is online, 1 offline and 3 error.
std::vector<std::int64_t> ReaderCounts(const AgentMetrics& counts) {
  std::vector<std::int64_t> out;
  for (const Gauge& gauge : counts.readers)
    out.push_back(gauge.Value());
  return out;
}

TEST(DurationHistogramTest, EachDurationLandsInTheFirstBucketThatHoldsIt) {
  struct Case {
    nanoseconds duration;
    std::size_t bucket;
  };
  // Upper bounds are inclusive: 1000 µs stays in bucket 0 and 1001 µs moves to bucket 1. Anything
  // above 5 s lands in the last one, 12, and a negative duration in the first. Unlike the rendered
  // text, these counts are not cumulative.
  const Case cases[] = {
      {nanoseconds(0), 0},      {microseconds(1000), 0},  {microseconds(1001), 1},
      {milliseconds(3), 2},     {milliseconds(100), 6},   {milliseconds(101), 7},
      {milliseconds(5000), 11}, {milliseconds(5001), 12}, {std::chrono::hours(1), 12},
      {nanoseconds(-5), 0},
  };
  for (const Case& c : cases) {
    DurationHistogram histogram;
    histogram.Observe(c.duration);
    const DurationHistogram::Snapshot snapshot = histogram.Read();
    EXPECT_EQ(snapshot.counts[c.bucket], 1U) << c.duration.count();
    EXPECT_EQ(snapshot.count, 1U);
  }
}

TEST(DurationHistogramTest, SumsAndCountsOverThreads) {
  DurationHistogram histogram;
  {
    // The inner block joins the threads before the histogram is read. Four threads with 1000
    // observations of 2 ms each give 4000 counts and 8000 ms; a lost update would lower either
    // figure.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&histogram] {
        for (int i = 0; i < 1000; ++i)
          histogram.Observe(milliseconds(2));
      });
    }
  }
  const DurationHistogram::Snapshot snapshot = histogram.Read();
  EXPECT_EQ(snapshot.count, 4000U);
  EXPECT_EQ(snapshot.counts[1], 4000U);
  EXPECT_EQ(snapshot.sum, milliseconds(8000));
}

// The match is exact and case-sensitive. Unknown text, "Online" and the empty text included, falls
// into Other, which keeps the set of label values fixed.
TEST(ReaderStateTest, StatusTextsMapToTheFixedStates) {
  const std::pair<std::string_view, ReaderState> cases[] = {
      {"online", ReaderState::Online},   {"offline", ReaderState::Offline},
      {"warning", ReaderState::Warning}, {"error", ReaderState::Error},
      {"Online", ReaderState::Other},    {"", ReaderState::Other},
  };
  for (const auto& [text, state] : cases)
    EXPECT_EQ(ReaderStateOf(text), state) << text;
}

TEST(ReaderStateTest, AReaderCountsUnderItsLastStateUntilRetired) {
  AgentMetrics counts;
  {
    ReaderStateCount reader(counts);
    // A reader counts nowhere until its first Set.
    EXPECT_EQ(ReaderCounts(counts), (std::vector<std::int64_t>{0, 0, 0, 0, 0}));
    reader.Set(ReaderState::Offline);
    EXPECT_EQ(ReaderCounts(counts), (std::vector<std::int64_t>{0, 1, 0, 0, 0}));
    reader.Set(ReaderState::Online);
    // Repeating a state must not count the reader twice.
    reader.Set(ReaderState::Online);
    EXPECT_EQ(ReaderCounts(counts), (std::vector<std::int64_t>{1, 0, 0, 0, 0}));

    ReaderStateCount other(counts);
    other.Set(ReaderState::Error);
    EXPECT_EQ(ReaderCounts(counts), (std::vector<std::int64_t>{1, 0, 0, 1, 0}));

    // Retiring is final: the reader leaves its gauge and later reports are ignored. Its destructor
    // must then not subtract again, or the zeros expected after the block would turn negative.
    reader.Retire();
    reader.Set(ReaderState::Warning);  // a late report of a reader already gone
    EXPECT_EQ(ReaderCounts(counts), (std::vector<std::int64_t>{0, 0, 0, 1, 0}));
  }
  // The other reader left the counts at its end.
  EXPECT_EQ(ReaderCounts(counts), (std::vector<std::int64_t>{0, 0, 0, 0, 0}));
}

TEST(ReaderStateTest, ConcurrentReportsAndRetirementLeaveNoReaderBehind) {
  AgentMetrics counts;
  static constexpr ReaderState kStates[] = {ReaderState::Online, ReaderState::Warning,
                                            ReaderState::Error, ReaderState::Offline};
  for (int round = 0; round < 50; ++round) {
    ReaderStateCount reader(counts);
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&reader, t] {
          for (int i = 0; i < 200; ++i)
            reader.Set(kStates[(i + t) % 4]);
        });
      }
      threads.emplace_back([&reader] { reader.Retire(); });
    }
    // The reader still exists here, so the zeros come from Retire and not from its destructor. A
    // Set that slipped in after Retire would leave a 1 behind.
    EXPECT_EQ(ReaderCounts(counts), (std::vector<std::int64_t>{0, 0, 0, 0, 0})) << round;
  }
}

TEST(AgentMetricsTest, LabelledCountersAreIndependent) {
  AgentMetrics counts;
  counts.Command(CommandKind::Action, Outcome::Success).Add();
  // Adds 2 where its neighbour adds 1, so a mix-up of the two results would show.
  counts.Command(CommandKind::Action, Outcome::Failure).Add(2);
  counts.OutboundCall(OutboundMethod::SendEventTrigger, Outcome::Success).Add();
  EXPECT_EQ(counts.Command(CommandKind::Action, Outcome::Success).Value(), 1U);
  EXPECT_EQ(counts.Command(CommandKind::Action, Outcome::Failure).Value(), 2U);
  EXPECT_EQ(counts.Command(CommandKind::Thing, Outcome::Success).Value(), 0U);
  EXPECT_EQ(counts.OutboundCall(OutboundMethod::SendEventTrigger, Outcome::Success).Value(), 1U);
  EXPECT_EQ(counts.OutboundCall(OutboundMethod::SendValueUpdate, Outcome::Success).Value(), 0U);
  {
    const GaugeScope up(counts.gatewayStreams);
    EXPECT_EQ(counts.gatewayStreams.Value(), 1);
  }
  EXPECT_EQ(counts.gatewayStreams.Value(), 0);
}

// These names end up as label values in the exported text, where dashboards and alerts match them
// literally. Command kinds use snake case, while outbound methods keep their capitalised form.
TEST(AgentMetricsTest, LabelValuesAreStable) {
  EXPECT_EQ(Name(CommandKind::CommunicationStatus), "communication_status");
  EXPECT_EQ(Name(CommandKind::Unknown), "unknown");
  EXPECT_EQ(Name(OutboundMethod::SendValueUpdate), "SendValueUpdate");
  EXPECT_EQ(Name(OutboundMethod::SendAsyncCommandRequest), "SendAsyncCommandRequest");
  EXPECT_EQ(Name(Outcome::Failure), "failure");
  EXPECT_EQ(Name(ReaderState::Other), "other");
}

}  // namespace
}  // namespace rfid_agent::metrics
