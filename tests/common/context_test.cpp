/*
 * Tests contexts, which carry a cancel signal and an optional deadline from parent to child. A
 * context ends by its cancel function, by its deadline or together with its parent, and then Done,
 * Err and the waits have to agree. Callbacks registered with OnDone run on the thread that ends
 * the context, or at once if it has already ended, and a Registration controls whether they may
 * still run. Later tests look at the threads involved: visibility of earlier writes, releasing
 * during a callback, and dropping the last references.
 */
#include "common/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace rfid_agent::common {
namespace {

using namespace std::chrono_literals;

// Cancelling the middle of the tree must reach down to the grandchild but neither up to the root
// nor across to the sibling. Cancelling the root then ends the sibling as well.
TEST(ContextTest, CancelReachesEveryDescendantButNotTheParent) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(root);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(root);

  cancel_child();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_TRUE(grandchild->Err().Is(ErrCanceled));
  EXPECT_FALSE(root->Done());
  EXPECT_FALSE(sibling->Done());
  EXPECT_FALSE(root->Err());

  cancel_root();
  EXPECT_TRUE(sibling->Done());
  cancel_root();  // repeatable
  EXPECT_FALSE(Context::Background()->Done());
}

// A child created after the cancel has missed the signal, so it must take over the state and the
// reason of its parent.
TEST(ContextTest, ChildOfADoneParentStartsDone) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(child->Err().Is(ErrCanceled));
}

TEST(ContextTest, DeadlineEndsContextAndRunsCallbacks) {
  const auto created = Context::Clock::now();
  auto [context, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithCancel(context);
  std::promise<void> called;
  // Registered on the child, which has no deadline of its own, so the end has to travel down from
  // the parent before this runs.
  const Registration registration = child->OnDone([&called] { called.set_value(); });
  child->Wait();
  // The start time is taken before the context is made, so the measured span cannot be shorter
  // than the timeout.
  EXPECT_GE(Context::Clock::now() - created, 30ms);
  EXPECT_TRUE(child->Err().Is(ErrDeadlineExceeded));
  EXPECT_TRUE(context->Err().Is(ErrDeadlineExceeded));
  // The timer thread runs the callback, maybe just after Wait has returned.
  EXPECT_EQ(called.get_future().wait_for(900ms), std::future_status::ready);
}

// Asks Done until it turns true or a generous limit passes, as a hot loop would.
bool PollDone(const Context& context) {
  const auto limit = Context::Clock::now() + 900ms;
  while (!context.Done()) {
    if (Context::Clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// Neither context is waited on, so something other than a waiting caller must apply the deadline.
// PollDone only asks and yields.
TEST(ContextTest, PassedDeadlineTurnsDoneWithoutAnyoneWaiting) {
  auto [context, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = WithCancel(context);
  EXPECT_FALSE(child->Done());
  ASSERT_TRUE(PollDone(*child));
  EXPECT_TRUE(child->Err().Is(ErrDeadlineExceeded));
  ASSERT_TRUE(PollDone(*context));
  EXPECT_TRUE(context->Err().Is(ErrDeadlineExceeded));
}

// A wait that the deadline ends leaves the context done: Done, Err and the wait agree.
TEST(ContextTest, WaitEndedByTheDeadlineLeavesTheContextDone) {
  struct Case {
    const char* name;
    std::function<bool(const Context&)> wait;
  };
  const std::vector<Case> cases = {
      {"Wait",
       [](const Context& context) {
         context.Wait();
         return true;
       }},
      {"WaitFor longer than the deadline",
       [](const Context& context) { return context.WaitFor(std::chrono::hours(1)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [context, cancel] = WithTimeout(Context::Background(), 20ms);
    EXPECT_TRUE(c.wait(*context));
    EXPECT_TRUE(context->Done());
    EXPECT_TRUE(context->Err().Is(ErrDeadlineExceeded));
  }
}

// A deadline that has already passed must take effect during creation. Otherwise a caller could
// see a live context for a moment before the deadline is handled.
TEST(ContextTest, ContextMadePastItsDeadlineStartsDone) {
  struct Case {
    const char* name;
    std::function<std::pair<ContextPtr, CancelFunc>()> make;
  };
  const std::vector<Case> cases = {
      {"zero timeout", [] { return WithTimeout(Context::Background(), 0s); }},
      {"negative timeout", [] { return WithTimeout(Context::Background(), -1s); }},
      {"deadline in the past",
       [] { return WithDeadline(Context::Background(), Context::Clock::now() - 1h); }},
      {"child of a parent past its deadline",
       [] {
         // The parent is a local variable that goes away when the lambda returns, yet the child
         // must still report the deadline as its reason.
         const auto parent = WithDeadline(Context::Background(), Context::Clock::now() - 1h).first;
         return WithCancel(parent);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [context, cancel] = c.make();
    EXPECT_TRUE(context->Done());
    EXPECT_TRUE(context->Err().Is(ErrDeadlineExceeded));
    // Already done, so the callback runs at once, on this thread.
    bool called = false;
    const Registration registration = context->OnDone([&called] { called = true; });
    EXPECT_TRUE(called);
  }
}

// Done takes no lock: a thread that sees it true must also see what the cancelling thread wrote
// before cancelling, and the reason.
TEST(ContextTest, DoneSeenWithoutALockCarriesWhatCameBeforeTheCancel) {
  constexpr int kWritten = 42;
  // A wrong memory order shows up only with some timings, so the race is repeated.
  for (int round = 0; round < 20; ++round) {
    auto [context, cancel] = WithCancel(Context::Background());
    // Deliberately not atomic: reading it is valid only if seeing Done as true also makes the
    // earlier write visible.
    int written_before_cancel = 0;
    std::atomic<int> saw_write = 0;
    std::atomic<int> saw_reason = 0;
    {
      std::vector<std::jthread> readers;
      for (int t = 0; t < 3; ++t) {
        readers.emplace_back([context = context, &written_before_cancel, &saw_write, &saw_reason] {
          if (!PollDone(*context)) return;
          if (written_before_cancel == kWritten) ++saw_write;
          if (context->Err().Is(ErrCanceled)) ++saw_reason;
        });
      }
      // The write must come before the cancel. The readers are joined at the end of the block, so
      // both counters are final when they are compared.
      written_before_cancel = kWritten;
      cancel();
    }
    EXPECT_EQ(saw_write, 3);
    EXPECT_EQ(saw_reason, 3);
  }
}

// The child asks for an hour but is bound by its parent's 20 ms, so its Deadline reports the
// parent's time and the wait ends well within 500 ms.
TEST(ContextTest, ChildKeepsTheEarlierDeadline) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = WithTimeout(parent, std::chrono::hours(1));
  ASSERT_TRUE(child->Deadline());
  EXPECT_EQ(*child->Deadline(), *parent->Deadline());
  EXPECT_TRUE(child->WaitFor(500ms));
}

TEST(ContextTest, WaitForReturnsEarlyOnCancel) {
  auto [context, cancel] = WithCancel(Context::Background());
  // A wait that merely runs out returns false and leaves the context usable.
  EXPECT_FALSE(context->WaitFor(1ms));
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(context->WaitFor(std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// "No time limit" written as the largest duration: the deadline stays at the clock's end
// instead of wrapping into the past.
TEST(ContextTest, LargestTimeoutMeansNoTimeLimit) {
  constexpr auto kForever = std::chrono::nanoseconds::max();
  auto [context, cancel] = WithTimeout(Context::Background(), kForever);
  EXPECT_FALSE(context->Done());
  EXPECT_FALSE(context->Err());
  ASSERT_TRUE(context->Deadline());
  // Adding the largest duration to the current time would overflow. A wrapped result would lie in
  // the past and the context would start done, so the deadline is checked to be more than a year
  // ahead.
  EXPECT_GT(*context->Deadline(), Context::Clock::now() + std::chrono::hours(24 * 365));

  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto [other, cancel_other] = WithCancel(Context::Background());
  // The wait adds the same huge duration to the current time and must not wrap either. Only the
  // cancel after 10 ms can end it.
  EXPECT_TRUE(context->WaitFor(kForever));
  EXPECT_TRUE(context->Err().Is(ErrCanceled));
  EXPECT_FALSE(other->WaitFor(1ms));
}

// Two callbacks share one context, and only one is released before the cancel. The second cancel
// must not run the kept one again, and a callback registered afterwards runs inside OnDone itself.
TEST(ContextTest, OnDoneRunsOnceAtOnceWhenAlreadyDoneAndNotAfterRelease) {
  auto [context, cancel] = WithCancel(Context::Background());
  int released_calls = 0;
  int kept_calls = 0;
  Registration released = context->OnDone([&released_calls] { ++released_calls; });
  const Registration kept = context->OnDone([&kept_calls] { ++kept_calls; });
  released.Release();
  cancel();
  cancel();
  EXPECT_EQ(released_calls, 0);
  EXPECT_EQ(kept_calls, 1);

  int late_calls = 0;
  const Registration late = context->OnDone([&late_calls] { ++late_calls; });
  EXPECT_EQ(late_calls, 1);
}

// Once Release returns, the owner may destroy what the callback uses, so Release has to wait for a
// callback in progress.
TEST(ContextTest, ReleaseWaitsForACallbackRunningOnAnotherThread) {
  auto [context, cancel] = WithCancel(Context::Background());
  std::latch callback_started(1);
  std::atomic<bool> callback_finished = false;
  Registration registration = context->OnDone([&] {
    callback_started.count_down();
    std::this_thread::sleep_for(50ms);
    callback_finished = true;
  });
  std::jthread canceller([cancel = cancel] { cancel(); });
  // Makes sure that the callback has begun. Released any earlier, it might not run at all and the
  // final check would fail.
  callback_started.wait();
  registration.Release();
  EXPECT_TRUE(callback_finished);
}

// Release waits for a running callback, so a callback that releases itself would wait for its own
// end unless that case is treated apart. A failure would show as a hang.
TEST(ContextTest, CallbackMayReleaseItsOwnRegistration) {
  auto [context, cancel] = WithCancel(Context::Background());
  Registration registration;
  registration = context->OnDone([&registration] { registration.Release(); });
  cancel();
  SUCCEED();
}

// The deadline thread may hold the last reference to the context it ends; that context keeps
// its parent alive, and the parent still has a pending deadline of its own. Dropping them must
// not stop the thread from ending later deadlines.
TEST(ContextTest, DeadlineThreadSurvivesDroppingTheLastReferences) {
  struct Held {
    ContextPtr parent;
    ContextPtr child;
  };
  auto held = std::make_shared<Held>();
  std::latch dropped(1);
  Registration registration;
  {
    auto [parent, cancel_parent] = WithTimeout(Context::Background(), std::chrono::hours(1));
    auto [child, cancel_child] = WithTimeout(parent, 20ms);
    held->parent = parent;
    held->child = child;
    // Shares ownership of held and clears both pointers from inside the callback, on the thread
    // that ends the child's deadline.
    registration = child->OnDone([held, &dropped] {
      held->parent.reset();
      held->child.reset();
      dropped.count_down();
    });
  }
  dropped.wait();

  std::mutex mutex;
  std::condition_variable fired_cv;
  bool fired = false;
  // A fresh short deadline shows whether deadlines are still being served. If that thread had
  // stopped, the wait below would run out and return false.
  auto [probe, cancel_probe] = WithTimeout(Context::Background(), 1ms);
  const Registration probe_registration = probe->OnDone([&] {
    const std::lock_guard lock(mutex);
    fired = true;
    fired_cv.notify_all();
  });
  std::unique_lock lock(mutex);
  EXPECT_TRUE(fired_cv.wait_for(lock, 500ms, [&] { return fired; }));
}

// Lets threads create, cancel, wait on and destroy children while another thread cancels their
// common root. The number of callbacks depends on timing and is not checked; the test passes if it
// neither crashes nor hangs.
TEST(ContextTest, ConcurrentCancelRegisterAndDestroy) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancel_root] = WithCancel(Context::Background());
    std::atomic<int> calls = 0;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([root = root, &calls] {
        for (int i = 0; i < 20; ++i) {
          // Timeouts grow from 0 to 950 microseconds, so some children start done, some expire
          // during the 100 microsecond wait and others are destroyed before their deadline.
          auto [child, cancel_child] = WithTimeout(root, std::chrono::microseconds(50 * i));
          const Registration registration = child->OnDone([&calls] { ++calls; });
          if (i % 2 == 0) cancel_child();
          child->WaitFor(std::chrono::microseconds(100));
        }
      });
    }
    threads.emplace_back([cancel_root = cancel_root] { cancel_root(); });
  }
  SUCCEED();
}

}  // namespace
}  // namespace rfid_agent::common
