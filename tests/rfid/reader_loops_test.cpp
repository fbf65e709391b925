#include "rfid/reader_loops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/progress_monitor.h"
#include "reader_sim/reader_sim.h"
#include "rfid/connector.h"
#include "rfid/deadline.h"
#include "rfid/search_stream.h"

namespace rfid_agent::rfid {
namespace {

using namespace std::chrono_literals;

std::vector<std::size_t> Placed(const ReaderLoops& loops) {
  std::vector<std::size_t> devices;
  for (std::size_t i = 0; i < loops.Size(); ++i)
    devices.push_back(loops.Devices(i));
  return devices;
}

std::size_t IndexOf(const ReaderLoops& loops, const LoopLease& lease) {
  for (std::size_t i = 0; i < loops.Size(); ++i) {
    if (loops.Loop(i) == lease.Loop()) return i;
  }
  return loops.Size();
}

TEST(ReaderLoopCountTest, OnePerCpuOfTheAffinityAtLeastOneAndAtMostTheCap) {
  struct Case {
    std::vector<int> cpus;
    std::size_t loops;
  };
  const std::vector<Case> cases = {
      {{}, 1},                           // no mask to go by: one loop still reads
      {{0}, 1},                          // pinned to one core
      {{2, 3}, 2},                       // two cores of a larger machine, not its first
      {{0, 1, 2}, 3},                    //
      {{0, 5, 9, 63}, kMaxReaderLoops},  // scattered
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, kMaxReaderLoops},
  };
  for (const Case& c : cases) {
    cpu_set_t affinity;
    CPU_ZERO(&affinity);
    for (const int cpu : c.cpus)
      CPU_SET(cpu, &affinity);
    EXPECT_EQ(ReaderLoopCount(affinity), c.loops) << c.cpus.size() << " CPU(s)";
  }
  const std::size_t own = ReaderLoopCount();
  EXPECT_GE(own, 1u);
  EXPECT_LE(own, kMaxReaderLoops);
}

// Each new device goes to the loop holding the fewest, the lowest among equals; a lease that
// goes (dropped, or moved over) gives its place back once, and a moved one keeps it.
TEST(ReaderLoopsTest, PlacesOnTheLeastLoadedLoopAndALeaseGivesItsPlaceBack) {
  common::ProgressMonitor monitor;
  ReaderLoops loops(3, monitor);
  ASSERT_EQ(loops.Size(), 3u);
  std::vector<LoopLease> leases;
  for (int i = 0; i < 4; ++i)
    leases.push_back(loops.Place());
  EXPECT_EQ(IndexOf(loops, leases[0]), 0u);
  EXPECT_EQ(IndexOf(loops, leases[1]), 1u);
  EXPECT_EQ(IndexOf(loops, leases[2]), 2u);
  EXPECT_EQ(IndexOf(loops, leases[3]), 0u);
  EXPECT_EQ(Placed(loops), (std::vector<std::size_t>{2, 1, 1}));

  leases[2] = LoopLease();  // the device on loop 3 has gone
  EXPECT_EQ(Placed(loops), (std::vector<std::size_t>{2, 1, 0}));
  LoopLease moved = std::move(leases[1]);
  EXPECT_EQ(IndexOf(loops, moved), 1u);
  EXPECT_EQ(Placed(loops), (std::vector<std::size_t>{2, 1, 0}));
  leases.erase(leases.begin() + 1);  // the moved-from lease: nothing to give back
  EXPECT_EQ(Placed(loops), (std::vector<std::size_t>{2, 1, 0}));

  // Loops 2 and 3 are the least loaded: the lower of them, then the other.
  const LoopLease third = loops.Place();
  EXPECT_EQ(IndexOf(loops, third), 2u);
  const LoopLease second = loops.Place();
  EXPECT_EQ(IndexOf(loops, second), 1u);
  EXPECT_EQ(Placed(loops), (std::vector<std::size_t>{2, 2, 1}));

  // A lease of a loop no set counts gives nothing back to anyone.
  { const LoopLease own(std::make_shared<EventLoop>(monitor)); }
  EXPECT_EQ(Placed(loops), (std::vector<std::size_t>{2, 2, 1}));
}

// Devices come and go from many threads at once: every place is given back, and the counts
// never leave a loop more than one device behind another while no lease is given back.
TEST(ReaderLoopsTest, PlacesTakenAndGivenBackFromManyThreadsAddUp) {
  common::ProgressMonitor monitor;
  const auto loops = std::make_unique<ReaderLoops>(4, monitor);
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int round = 0; round < kRounds; ++round) {
          LoopLease first = loops->Place();
          const LoopLease second = loops->Place();
          first = LoopLease();
        }
      });
    }
  }
  EXPECT_EQ(Placed(*loops), (std::vector<std::size_t>{0, 0, 0, 0}));
  std::vector<LoopLease> held;
  {
    common::Mutex mutex;
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          LoopLease lease = loops->Place();
          const common::MutexLock lock(mutex);
          held.push_back(std::move(lease));
        }
      });
    }
  }
  EXPECT_EQ(Placed(*loops), (std::vector<std::size_t>{10, 10, 10, 10}));
  // Leases outlive their set: giving them back then is harmless.
  loops->Stop();
  held.clear();
}

// Each loop checks in under a name of its own: a wedged one is told apart from the others.
TEST(ReaderLoopsTest, EachLoopChecksInUnderItsOwnName) {
  common::ProgressMonitor monitor;
  ReaderLoops loops(2, monitor);
  EXPECT_EQ(monitor.Registered(), 2u);
  common::Mutex mutex;
  std::condition_variable changed;
  bool wedged = false;
  bool released = false;
  loops.Loop(1)->Post([&] {
    common::MutexLock lock(mutex);
    wedged = true;
    changed.notify_all();
    (void)lock.WaitFor(changed, 5s, [&] { return released; });
  });
  {
    common::MutexLock lock(mutex);
    ASSERT_TRUE(lock.WaitFor(changed, 900ms, [&] { return wedged; }));
  }
  const auto stuck = monitor.FindStuck(1s, std::chrono::steady_clock::now() + 2s);
  {
    const common::MutexLock lock(mutex);
    released = true;
    changed.notify_all();
  }
  ASSERT_TRUE(stuck);
  EXPECT_EQ(stuck->name, "reader loop 2");
}

// What one streaming reader's search told, on its loop's thread or not.
class CountingSink final : public SearchSink {
 public:
  explicit CountingSink(const EventLoop& loop) : loop_(loop) {}
  void OnTag(const protocol::payloads::Tag& /*tag*/) override {
    const common::MutexLock lock(mutex_);
    ++tags_;
    check();
  }
  void OnBatchEnd() override {
    {
      const common::MutexLock lock(mutex_);
      check();
    }
    changed_.notify_all();
  }
  void OnStopAnswer(common::Error error) override {
    {
      const common::MutexLock lock(mutex_);
      check();
      ++answers_;
      if (error) failures_.push_back(error.Message());
    }
    changed_.notify_all();
  }
  void OnLinkEnd(common::Error error) override {
    const common::MutexLock lock(mutex_);
    check();
    failures_.push_back("link ended: " + error.Message());
  }

  common::Mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t tags_ ABSL_GUARDED_BY(mutex_) = 0;
  int answers_ ABSL_GUARDED_BY(mutex_) = 0;
  int offLoop_ ABSL_GUARDED_BY(mutex_) = 0;
  std::vector<std::string> failures_ ABSL_GUARDED_BY(mutex_);

 private:
  void check() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    if (!loop_.InLoop()) ++offLoop_;
  }

  const EventLoop& loop_;
};

// Runs step on loop's thread and waits for it; false when the loop did not get to it.
bool OnLoop(EventLoop& loop, const std::function<void()>& step) {
  common::Mutex mutex;
  std::condition_variable ran;
  bool done = false;
  loop.Post([&] {
    step();
    const common::MutexLock lock(mutex);
    done = true;
    ran.notify_all();
  });
  common::MutexLock lock(mutex);
  return lock.WaitFor(ran, 900ms, [&] { return done; });
}

class ReaderLoopsHandOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ReadDeadline = 300ms;
    WriteDeadline = 300ms;
    reader_sim::Options options;
    options.address = "127.0.0.1";
    options.port = 0;
    options.tag_count = 3;
    options.rate = 500;
    sim_ = std::make_unique<reader_sim::ReaderSim>(options);
    ASSERT_FALSE(sim_->Start());
  }
  void TearDown() override {
    sim_->Stop();
    ReadDeadline = 500ms;
    WriteDeadline = 500ms;
  }

  std::unique_ptr<reader_sim::ReaderSim> sim_;
};

// Readers on different loops are started and stopped at the same time from threads of their
// own, round after round: each search is read on its own loop's thread only and every stop is
// answered. Then the set is stopped while tasks are still being posted to every loop: each
// task either ran or was dropped with its captures, none is held after the stop.
TEST_F(ReaderLoopsHandOverTest, ReadersOnDifferentLoopsStartAndStopTogetherThenTheSetStops) {
  constexpr std::size_t kReaders = 6;
  constexpr int kRounds = 3;
  common::ProgressMonitor monitor;
  ReaderLoops loops(3, monitor);
  struct Reader {
    LoopLease place;
    std::shared_ptr<Connector> connector = NewConnector();
    std::unique_ptr<CountingSink> sink;
    std::unique_ptr<SearchStream> stream;
  };
  std::vector<Reader> readers(kReaders);
  for (Reader& reader : readers) {
    reader.place = loops.Place();
    reader.sink = std::make_unique<CountingSink>(*reader.place.Loop());
    ASSERT_FALSE(reader.connector->SetIp("127.0.0.1"));
    reader.connector->SetPort(sim_->Port());
    ASSERT_FALSE(reader.connector->Connect(1s));
  }
  EXPECT_EQ(Placed(loops), (std::vector<std::size_t>{2, 2, 2}));

  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> threads;
    for (Reader& reader : readers) {
      threads.emplace_back([&reader, &failed] {
        EventLoop& loop = *reader.place.Loop();
        CountingSink& sink = *reader.sink;
        for (int round = 1; round <= kRounds; ++round) {
          std::uint64_t before = 0;
          {
            const common::MutexLock lock(sink.mutex_);
            before = sink.tags_;
          }
          common::Error started;
          const bool ran = OnLoop(loop, [&] {
            reader.stream =
                std::make_unique<SearchStream>(reader.connector->CurrentSocket(), loop, sink);
            started = reader.stream->Start();
          });
          if (!ran || started) ++failed;
          {
            common::MutexLock lock(sink.mutex_);
            if (!lock.WaitFor(sink.changed_, 900ms,
                              [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(sink.mutex_) {
                                return sink.tags_ > before;
                              }))
              ++failed;
          }
          common::Error stopped;
          if (!OnLoop(loop, [&] { stopped = reader.stream->Stop(); }) || stopped) ++failed;
          {
            common::MutexLock lock(sink.mutex_);
            if (!lock.WaitFor(sink.changed_, 900ms,
                              [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(sink.mutex_) {
                                return sink.answers_ == round;
                              }))
              ++failed;
          }
          if (!OnLoop(loop, [&] { reader.stream.reset(); })) ++failed;
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  for (const Reader& reader : readers) {
    const common::MutexLock lock(reader.sink->mutex_);
    EXPECT_EQ(reader.sink->answers_, kRounds);
    EXPECT_EQ(reader.sink->offLoop_, 0);
    EXPECT_TRUE(reader.sink->failures_.empty()) << reader.sink->failures_.front();
  }

  // The set stops with posts in flight to every loop.
  const auto witness = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  {
    std::vector<std::jthread> posters;
    for (int p = 0; p < 3; ++p) {
      posters.emplace_back([&, p](const std::stop_token& stop) {
        for (std::size_t next = static_cast<std::size_t>(p); !stop.stop_requested(); ++next)
          loops.Loop(next % loops.Size())->Post([witness, &ran] { ++ran; });
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + 900ms;
    while (ran.load() < 100 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_GE(ran.load(), 100);
    loops.Stop();
    const int ranAtStop = ran.load();
    posters.clear();  // posting on past the stop: dropped at once
    EXPECT_EQ(ran.load(), ranAtStop);
  }
  EXPECT_EQ(witness.use_count(), 1) << "tasks held after the stop";
  for (Reader& reader : readers)
    EXPECT_FALSE(reader.connector->Disconnect());
}

}  // namespace
}  // namespace rfid_agent::rfid
