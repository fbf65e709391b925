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
#include "protoutils/encoded_text_list.h"

namespace rfid_agent::rpc {
namespace {

using namespace std::chrono_literals;

// A gateway that holds every call until it is answered, and remembers what each call carried.
class HeldCalls {
 public:
  StartCall Call(std::string label) {
    return [this, label = std::move(label)](std::shared_ptr<outbound::Token> token,
                                            CallFinished finished) {
      held(label, std::move(token), std::move(finished));
    };
  }
  // Builds a list report's call, as SubmitList asks for one.
  auto ListCall(std::string label) {
    return [this, label = std::move(label)]() -> StartListCall {
      return [this, label](const protoutils::EncodedList& /*list*/, std::size_t count,
                           std::shared_ptr<outbound::Token> token, CallFinished finished) {
        held(label + ":" + std::to_string(count), std::move(token), std::move(finished));
      };
    };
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
    CallFinished finished;
  };
  void held(std::string started, std::shared_ptr<outbound::Token> token, CallFinished finished) {
    const common::MutexLock lock(mutex_);
    started_.push_back(std::move(started));
    held_.push_back({std::move(token), std::move(finished)});
    changed_.notify_all();
  }
  mutable common::Mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> started_ ABSL_GUARDED_BY(mutex_);
  std::deque<Held> held_ ABSL_GUARDED_BY(mutex_);
};

TEST(ThingOutboxTest, OneCallPerThingInOrderAndListsMergeOnlyIntoTheLastWaitingReport) {
  ThingOutbox outbox;
  HeldCalls gateway;
  const auto windowA = std::make_shared<protoutils::EncodedTextList>();
  const auto windowB = std::make_shared<protoutils::EncodedTextList>();

  const auto first = outbox.SubmitList(7, windowA, 1, gateway.ListCall("scan"));
  EXPECT_FALSE(first.merged);
  ASSERT_TRUE(gateway.WaitStarted(1));
  const auto second = outbox.SubmitList(7, windowA, 2, gateway.ListCall("scan"));
  EXPECT_FALSE(second.merged);
  // Merged into the waiting report: same token, newer count, and no call built for it.
  const auto third = outbox.SubmitList(7, windowA, 3, [&]() -> StartListCall {
    ADD_FAILURE() << "a merged report built a call";
    return {};
  });
  EXPECT_TRUE(third.merged);
  EXPECT_EQ(third.token, second.token);
  EXPECT_NE(first.token, second.token);
  outbox.Submit(7, gateway.Call("idle"));
  // A report in between keeps the list's next count apart, so it comes after that report.
  EXPECT_FALSE(outbox.SubmitList(7, windowA, 4, gateway.ListCall("scan")).merged);
  // Another window's list never merges into this one's.
  EXPECT_FALSE(outbox.SubmitList(7, windowB, 1, gateway.ListCall("scan")).merged);
  const auto windowB2 = outbox.SubmitList(7, windowB, 2, gateway.ListCall("scan"));
  const auto windowB3 = outbox.SubmitList(7, windowB, 3, gateway.ListCall("scan"));
  EXPECT_TRUE(windowB2.merged);
  EXPECT_TRUE(windowB3.merged);
  EXPECT_EQ(windowB2.token, windowB3.token);
  // A smaller count never shrinks what the waiting report sends.
  EXPECT_TRUE(outbox.SubmitList(7, windowB, 2, gateway.ListCall("scan")).merged);
  // Another thing goes out at once, beside thing 7's call.
  outbox.Submit(8, gateway.Call("other"));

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
  EXPECT_TRUE(first.token->Complete());
  EXPECT_TRUE(second.token->Complete());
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
      last = outbox.Submit(
          1, [&started, i](std::shared_ptr<outbound::Token> token, CallFinished finished) {
            started.push_back(i);
            token->Done(nullptr, {});
            finished();
          });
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
    outbox.Submit(1, gateway.Call("held"));
    ASSERT_TRUE(gateway.WaitStarted(1));
    waiting = outbox.Submit(1, gateway.Call("waiting"));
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
  std::deque<CallFinished> calls;
  std::map<std::uint64_t, std::vector<int>> startedPerThing;
  std::array<std::atomic<int>, kThings> inFlight{};
  std::atomic<bool> overlapped = false;

  std::jthread gateway([&](const std::stop_token& stop) {
    while (true) {
      CallFinished finished;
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
          StartCall start = [&, thing, i](std::shared_ptr<outbound::Token> token,
                                          CallFinished finished) {
            if (inFlight[static_cast<std::size_t>(thing)]++ != 0) overlapped = true;
            const common::MutexLock lock(mutex);
            startedPerThing[static_cast<std::uint64_t>(thing)].push_back(i);
            calls.push_back([&, thing, token = std::move(token), finished = std::move(finished)] {
              --inFlight[static_cast<std::size_t>(thing)];
              token->Done(nullptr, {});
              finished();
            });
            pending.notify_all();
          };
          tokens[static_cast<std::size_t>(thing * kReportsPerThing + i)] =
              outbox.Submit(static_cast<std::uint64_t>(thing), std::move(start));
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
