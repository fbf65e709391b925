/*
 * Pins down how RetryHandler counts retries and grows its wait through Update, Retry and Reset,
 * and how Until runs an operation and its hooks on top of that. The fixture replaces the clock
 * with a value the tests move by hand, so an attempt of minutes costs no time. An Error converts
 * to true when it holds a failure, which is why success is checked with ASSERT_FALSE and
 * EXPECT_FALSE. A last test covers the conversion to Unix milliseconds.
 */
#include "common/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "common/catalogue.h"
#include "common/clock.h"

namespace rfid_agent::common {
namespace {

using namespace std::chrono_literals;

// Freezes the handler's clock so each test decides how long an attempt "ran".
class RetryHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda captures the fixture, so it must be taken out again before the fixture is
    // destroyed; TearDown does that.
    SetNow([this] { return now_; });
  }
  void TearDown() override { SetNow(nullptr); }

  TimePoint now_ = TimePoint(std::chrono::hours(1000));
};

TEST_F(RetryHandlerTest, WorkedSequenceThenMaxRetries) {
  // The arguments are the retry limit, the ceiling of the wait and the initial wait.
  RetryHandler handler = NewRetryHandler(10, 60s, 1s);
  std::vector<std::int64_t> waits;
  for (std::uint64_t i = 1; i <= 10; ++i) {
    handler.Update();
    ASSERT_FALSE(handler.Retry());
    EXPECT_EQ(handler.Retries(), i);
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(handler.WaitTime()).count());
  }
  // Each granted retry doubles the wait before it is read: 1s becomes 2, 4, 8, 16 and 32, then 64
  // is cut to the 60s ceiling. The frozen clock keeps every attempt at zero length, so none starts
  // the sequence over.
  EXPECT_EQ(waits, (std::vector<std::int64_t>{2, 4, 8, 16, 32, 60, 60, 60, 60, 60}));
  EXPECT_TRUE(handler.Retry().Is(ErrMaxRetries));
  // The last values stay readable; only a reset makes Retry succeed again.
  EXPECT_EQ(handler.Retries(), 10u);
  EXPECT_EQ(handler.WaitTime(), 60s);
  handler.Reset();
  EXPECT_FALSE(handler.Retry());
}

TEST_F(RetryHandlerTest, LongRunningAttemptStartsOver) {
  RetryHandler handler = NewRetryHandler(10, 60s, 1s);
  for (int i = 0; i < 3; ++i)
    ASSERT_FALSE(handler.Retry());
  EXPECT_EQ(handler.WaitTime(), 8s);
  // Marks the start of the attempt. The five minutes that follow exceed the current wait of 8s, so
  // the next Retry goes back to the initial 1s without doubling it and counts as the first.
  handler.Update();
  now_ += 5min;
  ASSERT_FALSE(handler.Retry());
  EXPECT_EQ(handler.WaitTime(), 1s);
  EXPECT_EQ(handler.Retries(), 1u);
}

TEST_F(RetryHandlerTest, ElapsedEqualToWaitDoesNotReset) {
  RetryHandler handler = NewRetryHandler(10, 60s, 1s);
  handler.Update();
  now_ += 1s;
  // The attempt ran 1s and the wait is 1s. Starting over takes strictly more, so the wait doubles
  // to 2s as usual.
  ASSERT_FALSE(handler.Retry());
  EXPECT_EQ(handler.WaitTime(), 2s);
  EXPECT_EQ(handler.Retries(), 1u);
}

TEST_F(RetryHandlerTest, LimitZeroAndInitialAboveCeiling) {
  RetryHandler none = NewRetryHandler(0, 60s, 1s);
  EXPECT_TRUE(none.Retry().Is(ErrMaxRetries));

  // An initial wait above the ceiling is kept until the first retry; then the doubled 60s is cut
  // to 10s.
  RetryHandler handler = NewRetryHandler(5, 10s, 30s);
  EXPECT_EQ(handler.WaitTime(), 30s);
  ASSERT_FALSE(handler.Retry());
  EXPECT_EQ(handler.WaitTime(), 10s);
}

TEST_F(RetryHandlerTest, UntilSucceedingAtOnceNeverWaits) {
  RetryHandler handler = NewRetryHandler(3, 60s, 1s);
  int prewait = 0;
  int prefail = 0;
  const Error result = handler.Until({.Execute = [](const ContextPtr&) { return Error(); },
                                      .Context = Context::Background(),
                                      .PreWait = [&](std::uint64_t, const Error&) { ++prewait; },
                                      .PreFail = [&](const Error&) { ++prefail; }});
  EXPECT_FALSE(result);
  EXPECT_EQ(prewait, 0);
  EXPECT_EQ(prefail, 0);
}

TEST_F(RetryHandlerTest, UntilGivesUpWithMaxRetriesAndCallsHooks) {
  RetryHandler handler = NewRetryHandler(2, 2ms, 1ms);
  const Error failure = Error::New("boom");
  std::vector<std::uint64_t> booked;
  Error final_error;
  int attempts = 0;
  const Error result = handler.Until({.Execute =
                                          [&](const ContextPtr&) {
                                            ++attempts;
                                            return failure;
                                          },
                                      .Context = Context::Background(),
                                      .PreWait =
                                          [&](std::uint64_t retries, const Error& error) {
                                            EXPECT_TRUE(error.Is(failure));
                                            booked.push_back(retries);
                                          },
                                      .PreFail = [&](const Error& error) { final_error = error; }});
  EXPECT_TRUE(result.Is(ErrMaxRetries));
  EXPECT_TRUE(final_error.Is(ErrMaxRetries));
  EXPECT_EQ(attempts, 3);
  // PreWait runs after each failed attempt with the retries booked so far, the last one included.
  // A limit of 2 thus gives three attempts: the first run and two retries, with the third failure
  // seeing a count of 2 before it is refused.
  EXPECT_EQ(booked, (std::vector<std::uint64_t>{0, 1, 2}));
}

TEST_F(RetryHandlerTest, UntilCancelledDuringWaitSkipsPreFail) {
  RetryHandler handler = NewRetryHandler(5, 60s, 10s);
  const auto [context, cancel_context] = WithCancel(Context::Background());
  const CancelFunc cancel = cancel_context;
  bool prefail = false;
  const Error result = handler.Until({.Execute =
                                          [&](const ContextPtr&) {
                                            // Cancelling inside the attempt means the context is
                                            // already done when the 10s wait is due. Until then
                                            // reports the cancellation, which is not a final
                                            // failure, so PreFail stays out. The null PreWait
                                            // shows that a hook may be left unset.
                                            cancel();
                                            return Error::New("fails");
                                          },
                                      .Context = context,
                                      .PreWait = nullptr,
                                      .PreFail = [&](const Error&) { prefail = true; }});
  EXPECT_TRUE(result.Is(ErrCanceled));
  EXPECT_FALSE(prefail);
}

TEST(UnixMilliTest, DropsTheSubMillisecondRest) {
  // This is 1500.999 ms; rounding would give 1501.
  const TimePoint time = TimePoint(std::chrono::microseconds(1'500'999));
  EXPECT_EQ(UnixMilli(time), 1500);
  // Without an argument the current time is used. A result in seconds would be a thousand times
  // smaller and fail.
  EXPECT_GT(UnixMilli(), 1'600'000'000'000);
}

}  // namespace
}  // namespace rfid_agent::common
