/*
 * Repeats a failing job with growing waits: Until stamps each attempt's start through Update, lets
 * Retry count the failure and choose the wait, then waits on the context.
 */
#include "common/retry.h"

#include <algorithm>

#include "common/catalogue.h"

namespace rfid_agent::common {

RetryHandler::RetryHandler(std::uint64_t maxRetries, Duration maxInterval, Duration initialInterval)
    : maxRetries_(maxRetries),
      initialInterval_(initialInterval),
      waitTime_(initialInterval),
      maxInterval_(maxInterval),
      lastEvent_(Now()) {
  ApplyNextWaitRule();
}

void RetryHandler::ApplyNextWaitRule() {
  // Doubled in floating point, so a large wait cannot overflow the integer count before the
  // ceiling applies.
  const double doubled = 2.0 * static_cast<double>(waitTime_.count());
  const double ceiling = static_cast<double>(maxInterval_.count());
  nextWaitTime_ = Duration(static_cast<Duration::rep>(std::min(doubled, ceiling)));
}

void RetryHandler::Reset() {
  *this = RetryHandler(maxRetries_, maxInterval_, initialInterval_);
}

void RetryHandler::Update() {
  lastEvent_ = Now();
}

Error RetryHandler::Retry() {
  // A limit of 3 allows four quick attempts: the fourth failure finds three booked and gives up.
  if (retries_ >= maxRetries_) return ErrMaxRetries;
  if (Now() - lastEvent_ > waitTime_) {
    // Zeroes the count too, so a long attempt also renews the retry allowance.
    Reset();
  } else {
    // With 1 s initial and a 5 s ceiling, quick failures wait 2, 4, 5 and 5 s.
    waitTime_ = nextWaitTime_;
  }
  ++retries_;
  ApplyNextWaitRule();
  return {};
}

Error RetryHandler::Until(const struct Retry& retry) {
  Reset();
  const ContextPtr context = retry.Context ? retry.Context : Context::Background();
  Error failure;
  while (true) {
    Update();
    const Error error = retry.Execute(context);
    if (!error) return {};
    if (retry.PreWait) retry.PreWait(retries_, error);
    failure = Retry();
    if (failure) break;
    // When the context ends, its own error is returned and PreFail is not called.
    if (context->WaitFor(waitTime_)) return context->Err();
  }
  if (retry.PreFail) retry.PreFail(failure);
  return failure;
}

}  // namespace rfid_agent::common
