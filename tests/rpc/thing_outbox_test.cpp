#include "rpc/thing_outbox.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace rfid_agent::rpc {
namespace {

using namespace std::chrono_literals;

// A gateway that holds every call until it is answered, and remembers what each call carried.
class HeldCalls {
 public:
  OutboundReport Report(std::string label, const void* list = nullptr, std::size_t count = 0) {
    OutboundReport report;
    report.list = list;
    report.listCount = count;
    report.start = [this, label = std::move(label)](const OutboundReport& self,
                                                    OutboundReport::Finished finished) {
      const common::MutexLock lock(mutex_);
      started_.push_back(self.list ? label + ":" + std::to_string(self.listCount) : label);
      held_.push_back({self.token, std::move(finished)});
      changed_.notify_all();
    };
    return report;
  }

  // Answers the oldest call held; false when none is.
  bool AnswerOne() {
    Held call;
    {
      const common::MutexLock lock(mutex_);
      if (held_.empty()) return false;
      call = std::move(held_.front());
      held_.pop_front();
    }
    call.token->Done(nullptr, {});
    call.finished();
    return true;
  }
  void AnswerAll() {
    while (AnswerOne()) {
    }
  }

  std::vector<std::string> Started() const {
    const common::MutexLock lock(mutex_);
    return started_;
  }
  // Waits until count calls have started in all; false after the timeout.
  bool WaitStarted(std::size_t count) {
    common::MutexLock lock(mutex_);
    return lock.WaitFor(changed_, 500ms, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
      return started_.size() >= count;
    });
  }

 private:
  struct Held {
    std::shared_ptr<outbound::Token> token;
    OutboundReport::Finished finished;
  };
  mutable common::Mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> started_ ABSL_GUARDED_BY(mutex_);
  std::deque<Held> held_ ABSL_GUARDED_BY(mutex_);
};

TEST(ThingOutboxTest, OneCallPerThingInOrderAndListsMergeOnlyIntoTheLastWaitingReport) {
  ThingOutbox outbox;
  HeldCalls gateway;
  const int windowA = 0;
  const int windowB = 0;

  const auto first = outbox.Submit(7, gateway.Report("scan", &windowA, 1));
  ASSERT_TRUE(gateway.WaitStarted(1));
  const auto second = outbox.Submit(7, gateway.Report("scan", &windowA, 2));
  // Merged into the waiting report: same token, newer count.
  EXPECT_EQ(outbox.Submit(7, gateway.Report("scan", &windowA, 3)), second);
  EXPECT_NE(first, second);
  outbox.Submit(7, gateway.Report("idle"));
  // A report in between keeps the list's next count apart, so it comes after that report.
  EXPECT_EQ(outbox.TryMerge(7, &windowA, 4), nullptr);
  outbox.Submit(7, gateway.Report("scan", &windowA, 4));
  // Another window's list never merges into this one's.
  outbox.Submit(7, gateway.Report("scan", &windowB, 1));
  EXPECT_EQ(outbox.TryMerge(7, &windowB, 2), outbox.TryMerge(7, &windowB, 3));
  // Another thing goes out at once, beside thing 7's call.
  outbox.Submit(8, gateway.Report("other"));

  ASSERT_TRUE(gateway.WaitStarted(2));
  EXPECT_EQ(outbox.InFlight(), 2u);
  EXPECT_EQ(outbox.Waiting(), 4u);
  EXPECT_EQ(gateway.Started(), (std::vector<std::string>{"scan:1", "other"}));
  // Each answer lets thing 7's next report start, one at a time.
  for (std::size_t started = 3; started <= 6; ++started) {
    gateway.AnswerAll();
    ASSERT_TRUE(gateway.WaitStarted(started));
  }
  gateway.AnswerAll();
  EXPECT_EQ(gateway.Started(),
            (std::vector<std::string>{"scan:1", "other", "scan:3", "idle", "scan:4", "scan:3"}));
  EXPECT_TRUE(first->Complete());
  EXPECT_TRUE(second->Complete());
  EXPECT_EQ(outbox.InFlight(), 0u);
  EXPECT_EQ(outbox.Waiting(), 0u);
}

TEST(ThingOutboxTest, CallsThatEndAtOnceStartTheRestInOrder) {
  std::vector<int> started;
  constexpr int kReports = 10000;
  std::shared_ptr<outbound::Token> last;
  {
    ThingOutbox outbox;
    for (int i = 0; i < kReports; ++i) {
      OutboundReport report;
      report.start = [&started, i](const OutboundReport& self, OutboundReport::Finished finished) {
        started.push_back(i);
        self.token->Done(nullptr, {});
        finished();
      };
      last = outbox.Submit(1, std::move(report));
    }
    ASSERT_TRUE(last->Await(common::Context::Background()));
    EXPECT_EQ(outbox.Waiting(), 0u);
  }
  ASSERT_EQ(started.size(), static_cast<std::size_t>(kReports));
  for (int i = 0; i < kReports; ++i)
    ASSERT_EQ(started[static_cast<std::size_t>(i)], i);
}

TEST(ThingOutboxTest, ReportsStillWaitingWhenTheOutboxEndsAreCancelled) {
  // Never answered: the outbox ends with the first call still held and the second waiting.
  HeldCalls gateway;
  std::shared_ptr<outbound::Token> waiting;
  {
    ThingOutbox outbox;
    outbox.Submit(1, gateway.Report("held"));
    ASSERT_TRUE(gateway.WaitStarted(1));
    waiting = outbox.Submit(1, gateway.Report("waiting"));
  }
  EXPECT_TRUE(waiting->Complete());
  EXPECT_EQ(waiting->Wait(0s).status(), api::FAILURE);
}

// Producers on several threads, calls ended on another thread: per thing, the calls start in the
// order the reports were made, never two at once, and every report's token completes.
TEST(ThingOutboxTest, ConcurrentThingsKeepTheirOwnOrder) {
  ThingOutbox outbox;
  constexpr int kThings = 4;
  constexpr int kReportsPerThing = 2000;

  common::Mutex mutex;
  std::condition_variable pending;
  std::deque<OutboundReport::Finished> calls;
  std::map<std::uint64_t, std::vector<int>> startedPerThing;
  std::array<std::atomic<int>, kThings> inFlight{};
  std::atomic<bool> overlapped = false;

  std::jthread gateway([&](const std::stop_token& stop) {
    while (true) {
      OutboundReport::Finished finished;
      {
        common::MutexLock lock(mutex);
        lock.Wait(pending, [&] { return !calls.empty() || stop.stop_requested(); });
        if (calls.empty()) return;
        finished = std::move(calls.front());
        calls.pop_front();
      }
      finished();
    }
  });

  std::vector<std::shared_ptr<outbound::Token>> tokens(kThings * kReportsPerThing);
  {
    std::vector<std::jthread> producers;
    for (int thing = 0; thing < kThings; ++thing) {
      producers.emplace_back([&, thing] {
        for (int i = 0; i < kReportsPerThing; ++i) {
          OutboundReport report;
          report.start = [&, thing, i](const OutboundReport& self,
                                       OutboundReport::Finished finished) {
            if (inFlight[static_cast<std::size_t>(thing)]++ != 0) overlapped = true;
            const common::MutexLock lock(mutex);
            startedPerThing[static_cast<std::uint64_t>(thing)].push_back(i);
            calls.push_back([&, thing, token = self.token, finished = std::move(finished)] {
              --inFlight[static_cast<std::size_t>(thing)];
              token->Done(nullptr, {});
              finished();
            });
            pending.notify_all();
          };
          tokens[static_cast<std::size_t>(thing * kReportsPerThing + i)] =
              outbox.Submit(static_cast<std::uint64_t>(thing), std::move(report));
        }
      });
    }
  }
  for (const auto& token : tokens) {
    EXPECT_TRUE(token->Await(common::Context::Background()));
  }
  gateway.request_stop();
  pending.notify_all();
  gateway.join();

  EXPECT_FALSE(overlapped);
  for (int thing = 0; thing < kThings; ++thing) {
    const auto& started = startedPerThing[static_cast<std::uint64_t>(thing)];
    ASSERT_EQ(started.size(), static_cast<std::size_t>(kReportsPerThing));
    for (int i = 0; i < kReportsPerThing; ++i)
      ASSERT_EQ(started[static_cast<std::size_t>(i)], i) << "thing " << thing;
  }
  EXPECT_EQ(outbox.Waiting(), 0u);
  EXPECT_EQ(outbox.InFlight(), 0u);
}

}  // namespace
}  // namespace rfid_agent::rpc
