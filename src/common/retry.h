#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"

namespace rfid_agent::common {

using Duration = std::chrono::nanoseconds;

// One job for RetryHandler::Until.
struct Retry {
  std::function<Error(const ContextPtr&)> Execute;
  ContextPtr Context;
  // Called after a failed attempt, before the wait: attempts booked so far, the attempt's error.
  std::function<void(std::uint64_t, const Error&)> PreWait;
  // Called once when the handler gives up, with the error that ends the job.
  std::function<void(const Error&)> PreFail;
};

// Paces attempts of something that fails: the wait doubles up to a ceiling, attempts are counted
// against a limit, and an attempt that ran longer than the current wait starts the back-off over.
class RetryHandler {
 public:
  RetryHandler(std::uint64_t maxRetries, Duration maxInterval, Duration initialInterval);

  void Reset();
  // Marks the start of an attempt.
  void Update();
  // Books one failure and selects the wait that applies now; ErrMaxRetries past the limit.
  Error Retry();
  Duration WaitTime() const { return waitTime_; }
  std::uint64_t Retries() const { return retries_; }

  // Runs the job until it succeeds, the handler gives up or the job's context ends.
  Error Until(const struct Retry& retry);

 private:
  void ApplyNextWaitRule();

  std::uint64_t retries_ = 0;
  std::uint64_t maxRetries_;
  Duration initialInterval_;
  Duration waitTime_;
  Duration nextWaitTime_{};
  Duration maxInterval_;
  TimePoint lastEvent_;
};

inline RetryHandler NewRetryHandler(std::uint64_t maxRetries, Duration maxInterval,
                                    Duration initialInterval) {
  return RetryHandler(maxRetries, maxInterval, initialInterval);
}

}  // namespace rfid_agent::common
