/*
 * Tests a tracker that turns tag reads into arrival and departure events. Two clocks run through
 * the tests: reading time, which decides when a tag is due to depart, and wall time, which only
 * fills the times in the events. A test feeds reads through OnRead, which fills a caller's event
 * on an arrival, then calls Depart with a reading time and compares the departures appended to a
 * vector, whole and in order. The load test checks the tracker tick by tick against a schedule
 * worked out beforehand, and the allocation test relies on the operator new replaced here.
 */
#include "device/presence_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

// Counting allocations needs the global operator new replaced, which a sanitizer's own would
// clash with: there the test is skipped.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RFID_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
// The feature checks sit in an #if of their own, since a preprocessor without __has_feature could
// not parse them even behind a false defined().
#define RFID_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef RFID_COUNTS_ALLOCATIONS
#define RFID_COUNTS_ALLOCATIONS 1
#endif

#if RFID_COUNTS_ALLOCATIONS
namespace {
// Allocations of this thread while counting is on; other threads and other times are left be.
thread_local bool countingAllocations = false;
// Not reset anywhere, so a test reads the total its own thread has counted since it started.
thread_local std::size_t allocations = 0;
}  // namespace

// The library's default array and nothrow forms end up in this one, so their allocations are
// counted as well.
void* operator new(std::size_t size) {
  if (countingAllocations) ++allocations;
  // malloc may return null for a size of 0, which would pass for a failure here, so one byte is
  // asked for instead.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// The pair above is malloc and free underneath, which g++ cannot see through.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* memory) noexcept {
  std::free(memory);
}
// The form a compiler may pick when it knows the size; free needs no size, so it goes unused.
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

namespace rfid_agent::device {

// Lives in the namespace of PresenceEvent because googletest finds it by argument-dependent
// lookup. It prints every field the tests set, so a failed comparison shows which one differs.
void PrintTo(const PresenceEvent& event, std::ostream* out) {
  *out << (event.kind == PresenceEvent::Kind::Arrived ? "arrived " : "departed ") << event.epc
       << " rssi=" << event.rssi << " time=" << event.time << " first=" << event.firstSeen
       << " last=" << event.lastSeen << " reads=" << event.reads;
}

}  // namespace rfid_agent::device

namespace rfid_agent::testing {
namespace {

using namespace std::chrono_literals;
using device::PresenceEvent;
using device::PresenceTracker;
using Result = PresenceTracker::ReadResult;

// Wall time of the tests' reads: far from their reading time, so that mixing the two shows.
constexpr std::int64_t kEpoch = 1'700'000'000'000;
constexpr std::int64_t kHour = 60 * 60 * 1000;

// The event an arrival must equal. firstSeen, lastSeen and reads stay as a fresh PresenceEvent has
// them, since they belong to a departure.
PresenceEvent Arrival(std::string epc, float rssi, std::int64_t time) {
  PresenceEvent event;
  event.kind = PresenceEvent::Kind::Arrived;
  event.epc = std::move(epc);
  event.rssi = rssi;
  event.time = time;
  return event;
}

// The event a departure must equal: rssi is the strongest of the stay, the two times are wall
// times, and time itself is left unset.
PresenceEvent Departure(std::string epc, float rssi, std::int64_t firstSeen, std::int64_t lastSeen,
                        std::uint64_t reads) {
  PresenceEvent event;
  event.kind = PresenceEvent::Kind::Departed;
  event.epc = std::move(epc);
  event.rssi = rssi;
  event.firstSeen = firstSeen;
  event.lastSeen = lastSeen;
  event.reads = reads;
  return event;
}

// Keeps the order of the events, so comparing the result also checks the order of departure.
std::vector<std::string> Epcs(const std::vector<PresenceEvent>& events) {
  std::vector<std::string> epcs;
  for (const auto& event : events)
    epcs.push_back(event.epc);
  return epcs;
}

class PresenceTrackerTest : public ::testing::Test {
 protected:
  // A read at reading time `reading`, at the wall time as far past kEpoch.
  Result Read(std::string_view epc, std::int64_t reading, float rssi = -60) {
    return tracker_.OnRead(epc, rssi, reading, kEpoch + reading, arrival_);
  }
  // Starts from an empty vector each time, so the result holds the departures of this call alone.
  std::vector<PresenceEvent> DepartAt(std::int64_t reading) {
    std::vector<PresenceEvent> departed;
    tracker_.Depart(reading, departed);
    return departed;
  }

  PresenceTracker tracker_{100ms};
  PresenceEvent arrival_;
};

TEST_F(PresenceTrackerTest, ATagArrivesOnceThenIsPresent) {
  ASSERT_EQ(Read("E200A1", 0, -61.5f), Result::Arrived);
  EXPECT_EQ(arrival_, Arrival("E200A1", -61.5f, kEpoch));
  // A marker: a read of a tag already present must not write to the arrival event.
  arrival_.epc = "untouched";
  EXPECT_EQ(Read("E200A1", 10, -40), Result::Present);
  EXPECT_EQ(Read("E200A1", 20, -70), Result::Present);
  EXPECT_EQ(arrival_.epc, "untouched");
  EXPECT_EQ(tracker_.Size(), 1u);

  // A view into a longer text is taken by its length alone, not up to a terminating zero.
  const std::string text = "E200A1E200A2";
  // The first six characters are the tag already present, the last six a new one, and all twelve a
  // third, which makes the size 3.
  const std::string_view whole = text;
  EXPECT_EQ(Read(whole.substr(0, 6), 30), Result::Present);
  EXPECT_EQ(Read(whole.substr(6), 30), Result::Arrived);
  EXPECT_EQ(arrival_.epc, "E200A2");
  EXPECT_EQ(Read(whole, 30), Result::Arrived);
  EXPECT_EQ(tracker_.Size(), 3u);
}

// For a last read at 250 and 100 ms, the tag is due at 350: Depart(349) must give nothing and
// Depart(350) the one event.
TEST(PresenceTrackerDueTest, ATagDepartsOnceAtDepartAfterOfReadingTimeAndNotBefore) {
  const struct {
    std::chrono::milliseconds departAfter;
    std::int64_t lastRead;
  } cases[] = {{1ms, 0}, {100ms, 0}, {100ms, 250}, {30s, 12345}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.departAfter.count() << "ms after " << c.lastRead);
    PresenceTracker tracker(c.departAfter);
    PresenceEvent arrival;
    ASSERT_EQ(tracker.OnRead("E1", -50, c.lastRead, kEpoch, arrival), Result::Arrived);
    const std::int64_t due = c.lastRead + c.departAfter.count();
    EXPECT_EQ(tracker.NextDue(), due);

    std::vector<PresenceEvent> departed;
    tracker.Depart(due - 1, departed);
    EXPECT_TRUE(departed.empty());
    EXPECT_EQ(tracker.Size(), 1u);
    tracker.Depart(due, departed);
    EXPECT_EQ(departed, std::vector{Departure("E1", -50, kEpoch, kEpoch, 1)});
    EXPECT_EQ(tracker.Size(), 0u);
    EXPECT_EQ(tracker.NextDue(), std::nullopt);
    // Far past the due time nothing more may come. The vector still holds the earlier departure,
    // as Depart appends, so its size stays 1.
    tracker.Depart(due + 10 * c.departAfter.count(), departed);
    EXPECT_EQ(departed.size(), 1u);
  }
}

TEST_F(PresenceTrackerTest, AReadBeforeDueKeepsTheTagAndMovesItsDue) {
  ASSERT_EQ(Read("E1", 0), Result::Arrived);
  EXPECT_EQ(Read("E1", 99), Result::Present);
  // The due time counts from the latest read, 99 + 100, and no longer from the arrival.
  EXPECT_EQ(tracker_.NextDue(), 199);
  EXPECT_TRUE(DepartAt(100).empty());
  EXPECT_TRUE(DepartAt(198).empty());
  EXPECT_EQ(Epcs(DepartAt(199)), std::vector<std::string>{"E1"});
}

TEST_F(PresenceTrackerTest, TheDepartureSummarisesTheStayInWallTime) {
  // Hours of wall time pass between the reads (an idle reader) and count for nothing: only
  // reading time moves a tag towards departure.
  PresenceEvent arrival;
  ASSERT_EQ(tracker_.OnRead("E1", -70, 0, kEpoch, arrival), Result::Arrived);
  EXPECT_EQ(tracker_.OnRead("E1", -55.5f, 40, kEpoch + kHour, arrival), Result::Present);
  EXPECT_EQ(tracker_.OnRead("E1", -62, 90, kEpoch + 5 * kHour, arrival), Result::Present);
  EXPECT_TRUE(DepartAt(189).empty());
  // Due at 90 + 100 of reading time, however far apart the wall times are. The signal strength is
  // the strongest of the three reads, neither the first nor the last.
  EXPECT_EQ(DepartAt(190), std::vector{Departure("E1", -55.5f, kEpoch, kEpoch + 5 * kHour, 3)});
}

TEST_F(PresenceTrackerTest, TagsDepartInOrderOfTheirLastRead) {
  ASSERT_EQ(Read("A", 0), Result::Arrived);
  ASSERT_EQ(Read("B", 1), Result::Arrived);
  ASSERT_EQ(Read("C", 1), Result::Arrived);
  ASSERT_EQ(Read("D", 2), Result::Arrived);
  // A is read at the same time as D but after it, so it moves behind D; equal times keep the order
  // of the reads.
  ASSERT_EQ(Read("A", 2), Result::Present);
  ASSERT_EQ(Read("C", 3), Result::Present);

  EXPECT_EQ(Epcs(DepartAt(1000)), (std::vector<std::string>{"B", "D", "A", "C"}));
}

TEST_F(PresenceTrackerTest, NextDueFollowsTheOldestLastRead) {
  EXPECT_EQ(tracker_.NextDue(), std::nullopt);
  ASSERT_EQ(Read("A", 0), Result::Arrived);
  EXPECT_EQ(tracker_.NextDue(), 100);
  ASSERT_EQ(Read("B", 10), Result::Arrived);
  EXPECT_EQ(tracker_.NextDue(), 100);
  ASSERT_EQ(Read("A", 20), Result::Present);
  // A's second read leaves B, last read at 10, as the oldest, so the next due time is 10 + 100.
  EXPECT_EQ(tracker_.NextDue(), 110);
  EXPECT_EQ(Epcs(DepartAt(110)), std::vector<std::string>{"B"});
  EXPECT_EQ(tracker_.NextDue(), 120);
  EXPECT_EQ(Epcs(DepartAt(120)), std::vector<std::string>{"A"});
  EXPECT_EQ(tracker_.NextDue(), std::nullopt);
}

TEST_F(PresenceTrackerTest, ADepartedTagThatComesBackArrivesAgainWithAStayOfItsOwn) {
  ASSERT_EQ(Read("E1", 0, -30), Result::Arrived);
  ASSERT_EQ(Read("E1", 50, -35), Result::Present);
  EXPECT_EQ(Epcs(DepartAt(150)), std::vector<std::string>{"E1"});
  // Back at the very tick it departed.
  ASSERT_EQ(Read("E1", 150, -65), Result::Arrived);
  EXPECT_EQ(arrival_, Arrival("E1", -65, kEpoch + 150));
  ASSERT_EQ(Read("E1", 200, -60), Result::Present);
  // The second stay starts from nothing: its strongest read is -60 although the first stay had
  // -30, and it counts 2 reads, not 4.
  EXPECT_EQ(DepartAt(300), std::vector{Departure("E1", -60, kEpoch + 150, kEpoch + 200, 2)});
}

TEST(PresenceTrackerCapacityTest, ANewTagBeyondTheCapacityIsRefusedWhileThePresentOnesUpdate) {
  PresenceTracker tracker(100ms, 3);
  PresenceEvent arrival;
  std::vector<PresenceEvent> departed;
  ASSERT_EQ(tracker.OnRead("A", -50, 0, kEpoch, arrival), Result::Arrived);
  ASSERT_EQ(tracker.OnRead("B", -50, 10, kEpoch + 10, arrival), Result::Arrived);
  ASSERT_EQ(tracker.OnRead("C", -50, 20, kEpoch + 20, arrival), Result::Arrived);

  arrival.epc = "untouched";
  // Three tags fill the tracker, so D is refused and the caller's event must stay as it was.
  EXPECT_EQ(tracker.OnRead("D", -40, 30, kEpoch + 30, arrival), Result::Full);
  EXPECT_EQ(arrival.epc, "untouched");
  EXPECT_EQ(tracker.Size(), 3u);
  EXPECT_EQ(tracker.OnRead("A", -45, 40, kEpoch + 40, arrival), Result::Present);
  EXPECT_EQ(tracker.OnRead("D", -40, 50, kEpoch + 50, arrival), Result::Full);
  // A's read at 40 still counted although the tracker was full, so B, last read at 10, is now the
  // next due.
  EXPECT_EQ(tracker.NextDue(), 110);

  // Room again once one departs; a refused tag left no trace.
  tracker.Depart(110, departed);
  EXPECT_EQ(Epcs(departed), std::vector<std::string>{"B"});
  EXPECT_EQ(tracker.OnRead("D", -40, 115, kEpoch + 115, arrival), Result::Arrived);
  EXPECT_EQ(arrival, Arrival("D", -40, kEpoch + 115));
  departed.clear();
  tracker.Depart(1000, departed);
  // D's stay begins at 115, when it was let in, and not at its refused reads at 30 and 50. A keeps
  // its better -45 and both of its reads.
  EXPECT_EQ(departed, (std::vector{Departure("C", -50, kEpoch + 20, kEpoch + 20, 1),
                                   Departure("A", -45, kEpoch, kEpoch + 40, 2),
                                   Departure("D", -40, kEpoch + 115, kEpoch + 115, 1)}));
}

TEST_F(PresenceTrackerTest, ClearForgetsEveryTagWithoutEvents) {
  ASSERT_EQ(Read("A", 400), Result::Arrived);
  ASSERT_EQ(Read("B", 500), Result::Arrived);
  tracker_.Clear();
  EXPECT_EQ(tracker_.Size(), 0u);
  EXPECT_EQ(tracker_.NextDue(), std::nullopt);

  // Cleared, it starts afresh, on a reading clock of its own; B never departs.
  EXPECT_EQ(Read("A", 0), Result::Arrived);
  // The old reads at 400 and 500 must leave no mark on the due time, even though the reading time
  // has gone back to 0.
  EXPECT_EQ(tracker_.NextDue(), 100);
  EXPECT_EQ(Epcs(DepartAt(10000)), std::vector<std::string>{"A"});
  EXPECT_EQ(tracker_.Size(), 0u);
}

TEST(PresenceTrackerMoveTest, AMovedTrackerKeepsItsTags) {
  PresenceTracker first(100ms);
  PresenceEvent arrival;
  const std::string epc = "E28011606000020000000001";  // longer than a short string's buffer
  ASSERT_EQ(first.OnRead(epc, -50, 0, kEpoch, arrival), Result::Arrived);
  PresenceTracker second(std::move(first));
  EXPECT_EQ(second.OnRead(epc, -40, 10, kEpoch + 10, arrival), Result::Present);
  PresenceTracker third(1s);
  // The target was made with 1 s and must take over the 100 ms of its source: the last read at 10
  // is then due at 110, not at 1010.
  third = std::move(second);
  std::vector<PresenceEvent> departed;
  third.Depart(110, departed);
  EXPECT_EQ(departed, std::vector{Departure(epc, -40, kEpoch, kEpoch + 10, 2)});
}

// Ten thousand tags, each staying three times with gaps between stays of at least the departure
// time (some exactly it), read in a shuffled interleaving: every arrival and every departure
// comes exactly once, on its own tick, in order of last read, with its stay's summary.
TEST(PresenceTrackerLoadTest, ManyTagsArriveAndDepartExactlyOnce) {
  constexpr std::size_t kTags = 10000;
  constexpr int kStays = 3;
  constexpr std::int64_t kDepartAfter = 100;
  // A fixed seed, so that a failure can be repeated with the same standard library.
  std::mt19937 random(20240611);
  // Both ends are included, which the gaps below depend on.
  const auto uniform = [&random](std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random);
  };

  struct Scheduled {
    std::int64_t at;
    // Shuffles the reads that share a tick, which would otherwise come in order of tag.
    std::uint32_t tiebreak;
    std::size_t tag;
    float rssi;
    bool first;  // opens a stay: set once the reads are in order
  };
  std::vector<std::string> epcs;
  std::vector<Scheduled> reads;
  for (std::size_t tag = 0; tag < kTags; ++tag) {
    char epc[32];
    // The product differs for each tag and fits the twelve hex digits, so no two tags share an
    // EPC; 24 characters and the terminating zero fit the buffer.
    std::snprintf(epc, sizeof epc, "E28011600000%012zX", tag * 7919);
    epcs.emplace_back(epc);
    std::int64_t at = uniform(0, 4000);
    for (int stay = 0; stay < kStays; ++stay) {
      const std::int64_t count = uniform(1, 5);
      for (std::int64_t read = 0; read < count; ++read) {
        // At most 99 after the read before, so the stay goes on; 0 puts two reads of a tag on one
        // tick.
        if (read > 0) at += uniform(0, kDepartAfter - 1);
        reads.push_back({at, static_cast<std::uint32_t>(random()), tag,
                         static_cast<float>(uniform(-90, -30)), false});
      }
      // Counted from the last read of the stay. With a last read at 500 and a gap of exactly 100,
      // the tag departs at 600 and arrives again on that same tick.
      at += uniform(kDepartAfter, 3 * kDepartAfter);
    }
  }
  std::sort(reads.begin(), reads.end(), [](const Scheduled& a, const Scheduled& b) {
    return std::tie(a.at, a.tiebreak, a.tag) < std::tie(b.at, b.tiebreak, b.tag);
  });
  // Wall time runs twice as fast as reading time, so a due time worked out from the wrong clock
  // would miss its tick.
  const auto wall = [](std::int64_t at) { return kEpoch + 2 * at; };

  // What each tick's Depart must give, worked out from the schedule: a read opens a stay when
  // its tag has none or its last read is departAfter or more before; a stay departs departAfter
  // after its last read, after the stays whose last read came before it.
  struct ExpectedDeparture {
    std::size_t lastRead;  // index in reads
    PresenceEvent event;
  };
  std::map<std::int64_t, std::vector<ExpectedDeparture>> departuresAt;
  {
    std::vector<std::optional<ExpectedDeparture>> stays(kTags);
    std::vector<std::int64_t> lastAt(kTags);
    // Files the stay under the tick it is due and marks the tag absent. The tag must have an open
    // stay, since the optional is dereferenced unchecked.
    const auto close = [&](std::size_t tag) {
      departuresAt[lastAt[tag] + kDepartAfter].push_back(std::move(*stays[tag]));
      stays[tag].reset();
    };
    for (std::size_t index = 0; index < reads.size(); ++index) {
      Scheduled& read = reads[index];
      // Has to come before read.first is set: a read exactly kDepartAfter after the last one
      // closes the old stay and opens a new one.
      if (stays[read.tag] && read.at - lastAt[read.tag] >= kDepartAfter) close(read.tag);
      read.first = !stays[read.tag];
      if (read.first) {
        // Starts with 0 reads because the lines below count this read too, as they do for a stay
        // already open.
        stays[read.tag] = ExpectedDeparture{
            index, Departure(epcs[read.tag], read.rssi, wall(read.at), wall(read.at), 0)};
      }
      ExpectedDeparture& stay = *stays[read.tag];
      stay.lastRead = index;
      stay.event.rssi = std::max(stay.event.rssi, read.rssi);
      stay.event.lastSeen = wall(read.at);
      ++stay.event.reads;
      lastAt[read.tag] = read.at;
    }
    // Every tag was read at least once and its last stay is still open here, so close finds one
    // for each.
    for (std::size_t tag = 0; tag < kTags; ++tag)
      close(tag);
  }
  std::map<std::int64_t, std::vector<PresenceEvent>> expectedDepartures;
  for (auto& [tick, due] : departuresAt) {
    // Stays were filed in the order they were closed, which need not be the order of their last
    // reads.
    std::sort(due.begin(), due.end(),
              [](const auto& a, const auto& b) { return a.lastRead < b.lastRead; });
    for (auto& departure : due)
      expectedDepartures[tick].push_back(std::move(departure.event));
  }

  PresenceTracker tracker{std::chrono::milliseconds(kDepartAfter)};
  std::vector<int> arrivals(kTags);
  std::vector<int> departures(kTags);
  std::vector<std::optional<std::int64_t>> lastReadOf(kTags);
  // A multiset, as several tags can share a last read time; its smallest entry gives the next due
  // time and its size the number of tags present.
  std::multiset<std::int64_t> lastReads;  // of the tags present
  std::map<std::string, std::size_t> tagOf;
  for (std::size_t tag = 0; tag < kTags; ++tag)
    tagOf[epcs[tag]] = tag;

  PresenceEvent arrival;
  std::vector<PresenceEvent> departed;
  std::size_t next = 0;
  // Runs on past the last read until the stay it belongs to is due, so that the tracker ends up
  // empty.
  const std::int64_t end = reads.back().at + kDepartAfter;
  for (std::int64_t tick = 0; tick <= end; ++tick) {
    departed.clear();
    // Departures come before the reads of the same tick, otherwise a tag returning exactly when
    // due would be read before it had departed.
    tracker.Depart(tick, departed);
    const auto expected = expectedDepartures.find(tick);
    ASSERT_EQ(departed, expected == expectedDepartures.end() ? std::vector<PresenceEvent>{}
                                                             : expected->second)
        << "at " << tick;
    for (const auto& event : departed) {
      const std::size_t tag = tagOf.at(event.epc);
      ++departures[tag];
      // Erases through an iterator to remove a single entry; erasing by value would drop every tag
      // last read at that time.
      lastReads.erase(lastReads.find(*lastReadOf[tag]));
      lastReadOf[tag].reset();
    }

    // next carries on from tick to tick; the reads are sorted by time, so each is fed once, on its
    // own tick.
    for (; next < reads.size() && reads[next].at == tick; ++next) {
      const Scheduled& read = reads[next];
      const Result result = tracker.OnRead(epcs[read.tag], read.rssi, tick, wall(tick), arrival);
      ASSERT_EQ(result, read.first ? Result::Arrived : Result::Present) << "at " << tick;
      if (read.first) {
        ASSERT_EQ(arrival, Arrival(epcs[read.tag], read.rssi, wall(tick)));
        ++arrivals[read.tag];
      } else {
        // A present tag already has an entry, which must go before the new time is inserted, or it
        // would count twice.
        lastReads.erase(lastReads.find(*lastReadOf[read.tag]));
      }
      lastReadOf[read.tag] = tick;
      lastReads.insert(tick);
    }

    ASSERT_EQ(tracker.Size(), lastReads.size()) << "at " << tick;
    ASSERT_EQ(tracker.NextDue(),
              lastReads.empty() ? std::nullopt : std::optional(*lastReads.begin() + kDepartAfter))
        << "at " << tick;
  }

  // Shows that no scheduled read was left out, without which the totals below would prove little.
  EXPECT_EQ(next, reads.size());
  EXPECT_EQ(tracker.Size(), 0u);
  for (std::size_t tag = 0; tag < kTags; ++tag) {
    ASSERT_EQ(arrivals[tag], kStays) << epcs[tag];
    ASSERT_EQ(departures[tag], kStays) << epcs[tag];
  }
}

TEST(PresenceTrackerAllocationTest, AReadOfAPresentTagAllocatesNothing) {
#if RFID_COUNTS_ALLOCATIONS
  PresenceTracker tracker(100ms);
  PresenceEvent arrival;
  std::vector<PresenceEvent> departed;
  // Room for an event is set aside before counting starts.
  departed.reserve(1);
  std::vector<std::string> epcs;
  for (int tag = 0; tag < 1000; ++tag)
    epcs.push_back("E28011606000020000" + std::to_string(tag));
  // Arrivals may allocate, so all tags are brought in before counting is switched on.
  for (const auto& epc : epcs)
    ASSERT_EQ(tracker.OnRead(epc, -50, 0, kEpoch, arrival), Result::Arrived);

  countingAllocations = true;
  for (std::int64_t reading = 1; reading <= 10; ++reading) {
    for (const auto& epc : epcs) {
      // A plain check with ADD_FAILURE, which does not leave the function as a failed ASSERT
      // would, so counting is always switched off again below.
      if (tracker.OnRead(std::string_view(epc), -50, reading, kEpoch, arrival) != Result::Present) {
        ADD_FAILURE() << epc << " is not present";
      }
    }
    // Each tag was read on this very tick and is due 100 later, so this covers a Depart that finds
    // nothing to do.
    tracker.Depart(reading, departed);
  }
  // Switched off before the expectations, so that googletest's own allocations are not counted.
  countingAllocations = false;
  EXPECT_EQ(allocations, 0u);
  EXPECT_TRUE(departed.empty());
#else
  GTEST_SKIP() << "the sanitizer owns the allocator";
#endif
}

}  // namespace
}  // namespace rfid_agent::testing
