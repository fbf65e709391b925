#include "rpc/completion_thread.h"

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace rfid_agent::rpc {
namespace {

// Records where and how its operation finished.
class RecordedCompletion final : public Completion {
 public:
  void Completed(bool ok) override { finished_.set_value({ok, std::this_thread::get_id()}); }

  struct Outcome {
    bool ok;
    std::thread::id thread;
  };
  std::future<Outcome> Finished() { return finished_.get_future(); }

 private:
  std::promise<Outcome> finished_;
};

gpr_timespec InMillis(int ms) {
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_millis(ms, GPR_TIMESPAN));
}

TEST(CompletionThreadTest, RunsAnOperationsCompletionOnItsOwnThread) {
  CompletionThread completions;
  RecordedCompletion completion;
  std::future<RecordedCompletion::Outcome> finished = completion.Finished();
  grpc::Alarm alarm;
  alarm.Set(completions.Queue(), InMillis(1), CompletionThread::Tag(&completion));

  ASSERT_EQ(finished.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const RecordedCompletion::Outcome outcome = finished.get();
  EXPECT_TRUE(outcome.ok);
  EXPECT_NE(outcome.thread, std::this_thread::get_id());
}

// The owner cancels what is still pending, then ends the thread: the cancelled operation's
// completion has run, with ok false, by the time the thread is gone.
TEST(CompletionThreadTest, RunsTheCompletionOfACancelledOperationBeforeItEnds) {
  RecordedCompletion completion;
  std::future<RecordedCompletion::Outcome> finished = completion.Finished();
  std::optional<CompletionThread> completions(std::in_place);
  {
    grpc::Alarm alarm;
    alarm.Set(completions->Queue(), InMillis(60'000), CompletionThread::Tag(&completion));
    alarm.Cancel();
  }
  completions.reset();

  ASSERT_EQ(finished.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(finished.get().ok);
}

}  // namespace
}  // namespace rfid_agent::rpc
