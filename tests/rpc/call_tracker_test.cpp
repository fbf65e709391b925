#include "rpc/call_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace rfid_agent::rpc {
namespace {

using namespace std::chrono_literals;

class FakeCall final : public TrackedCall {
 public:
  explicit FakeCall(std::atomic<int>& cancels) : cancels_(cancels) {}
  void Cancel() override { cancels_.fetch_add(1); }
  // What a completion does last.
  void Complete() { Untrack(); }

 private:
  std::atomic<int>& cancels_;
};

// The abort this guards against: a completion that still holds its call (and so its
// ClientContext, and so the channel) after telling the tracker it has ended. Close must not let
// the owner release the channel until that last reference is gone.
TEST(CallTrackerTest, CloseWaitsUntilEveryCallIsDestroyedNotJustRemoved) {
  std::atomic<int> cancels = 0;
  CallTracker tracker;
  auto call = std::make_shared<FakeCall>(cancels);
  ASSERT_TRUE(tracker.Add(call));
  call->Complete();  // removed, but the completion still holds it
  EXPECT_FALSE(tracker.Idle());

  std::promise<void> released;
  std::jthread completion([call = std::move(call), gone = released.get_future()]() mutable {
    gone.wait();
    call.reset();
  });
  auto closed = std::async(std::launch::async, [&tracker] { tracker.Close(); });
  EXPECT_EQ(closed.wait_for(100ms), std::future_status::timeout);
  released.set_value();
  EXPECT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(tracker.Idle());
}

TEST(CallTrackerTest, CancelsCallsInFlightAndRefusesNewOnes) {
  std::atomic<int> cancels = 0;
  CallTracker tracker;
  auto first = std::make_shared<FakeCall>(cancels);
  ASSERT_TRUE(tracker.Add(first));
  tracker.CancelAll();
  EXPECT_EQ(cancels.load(), 1);
  EXPECT_FALSE(tracker.Add(std::make_shared<FakeCall>(cancels)));
  first->Complete();
  first.reset();
  tracker.Close();  // returns at once: nothing is left
  EXPECT_TRUE(tracker.Idle());
}

// Completions racing a Close from other threads: every one is waited for, none is missed.
TEST(CallTrackerTest, CloseRacingCompletionsOnOtherThreads) {
  constexpr int kCalls = 64;
  std::atomic<int> cancels = 0;
  CallTracker tracker;
  std::atomic<int> destroyed = 0;
  {
    std::vector<std::jthread> completions;
    for (int i = 0; i < kCalls; ++i) {
      auto call = std::make_shared<FakeCall>(cancels);
      ASSERT_TRUE(tracker.Add(call));
      completions.emplace_back([call = std::move(call), &destroyed]() mutable {
        call->Complete();
        call.reset();
        destroyed.fetch_add(1);
      });
    }
    tracker.Close();
    EXPECT_TRUE(tracker.Idle());
  }
  EXPECT_EQ(destroyed.load(), kCalls);
}

}  // namespace
}  // namespace rfid_agent::rpc
