/*
 * Checks the order in which ReportThread runs what is queued: first in, first out within a lane,
 * and an urgent lane before those waiting. Each report adds a number to a Journal shared with the
 * test, which waits for the expected count before comparing the order.
 */
#include "device/report_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace rfid_agent::device {
namespace {

using namespace std::chrono_literals;

// What the reports did, in the order they did it.
class Journal {
 public:
  // Notifies under the lock: the journal may go as soon as its waiter has seen the entry.
  void Add(int entry) {
    const common::MutexLock lock(mutex_);
    entries_.push_back(entry);
    changed_.notify_all();
  }
  bool WaitForSize(std::size_t size) {
    common::MutexLock lock(mutex_);
    return lock.WaitFor(changed_, 900ms, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
      return entries_.size() >= size;
    });
  }
  // Returns a copy, so the test can walk it without holding the lock.
  std::vector<int> Entries() {
    const common::MutexLock lock(mutex_);
    return entries_;
  }

 private:
  common::Mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> entries_ ABSL_GUARDED_BY(mutex_);
};

// An entry encodes its lane and position: report 7 of lane 2 is 2 * 500 + 7 = 1007, and 1007 / 500
// and 1007 % 500 give 2 and 7 back. How the lanes interleave is not checked.
TEST(ReportThreadTest, EachLaneKeepsItsOrderWhateverThreadsQueueInto) {
  constexpr int kLanes = 4;
  constexpr int kReports = 500;
  Journal journal;
  {
    // The jthreads join at the end of this block, so everything is queued before the wait below
    // starts.
    std::vector<std::jthread> queuers;
    for (int lane = 0; lane < kLanes; ++lane) {
      queuers.emplace_back([&journal, lane] {
        const auto reports = ReportThread::NewLane();
        for (int report = 0; report < kReports; ++report) {
          ReportThread::Instance().Queue(
              reports, [&journal, lane, report] { journal.Add(lane * kReports + report); });
        }
      });
    }
  }
  ASSERT_TRUE(journal.WaitForSize(kLanes * kReports));
  std::vector<int> next(kLanes, 0);
  for (const int entry : journal.Entries()) {
    const int lane = entry / kReports;
    EXPECT_EQ(entry % kReports, next[static_cast<std::size_t>(lane)]++) << "lane " << lane;
  }
}

TEST(ReportThreadTest, AnUrgentLaneGoesAheadOfTheLanesWaiting) {
  Journal journal;
  common::Mutex gate;
  // Locked before anything is queued, so the first report blocks on the gate until the test lets
  // go.
  common::MutexLock held(gate);
  const auto busy = ReportThread::NewLane();
  const auto waiting = ReportThread::NewLane();
  const auto ending = ReportThread::NewLane();
  // The thread is kept busy while the other lanes queue.
  ReportThread::Instance().Queue(busy, [&] {
    journal.Add(0);
    const common::MutexLock wait(gate);
  });
  // Entry 0 proves that the thread is inside the busy report; without this wait, later reports
  // might run before the queues are complete.
  ASSERT_TRUE(journal.WaitForSize(1));
  for (int i = 1; i <= 3; ++i)
    ReportThread::Instance().Queue(waiting, [&journal, i] { journal.Add(i); });
  ReportThread::Instance().Queue(ending, [&journal] { journal.Add(100); });
  // The urgent report moves its whole lane forward: 100, queued earlier without urgency, still
  // runs before 101, and both precede 1, 2 and 3.
  ReportThread::Instance().Queue(
      ending, [&journal] { journal.Add(101); }, true);
  held.Unlock();
  ASSERT_TRUE(journal.WaitForSize(6));
  EXPECT_EQ(journal.Entries(), (std::vector<int>{0, 100, 101, 1, 2, 3}));
}

}  // namespace
}  // namespace rfid_agent::device
