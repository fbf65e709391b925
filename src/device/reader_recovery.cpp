/*
 * Runs the reconnection loop on its own thread, while other threads steer it through flags guarded
 * by mutex_ and through the context. Each turn waits, has the device reconnect and, on success,
 * watches the new link until it proves itself; a failed attempt or a link lost during that watch
 * supplies the cause for the next turn. Once ended_ is set, Fail refuses further failures, which
 * tells the device to start a new recovery.
 */
#include "device/reader_recovery.h"

#include <algorithm>
#include <utility>

#include "common/duration_text.h"
#include "common/log.h"
#include "device/erfid.h"
#include "protoutils/thing_state.h"

namespace rfid_agent::device {

namespace log = common::log;

std::chrono::nanoseconds NextReconnectDelay(std::chrono::nanoseconds delay,
                                            std::chrono::nanoseconds limit) {
  // Comparing with half the limit keeps the doubling from passing it or overflowing: with a limit
  // of 60 s, 32 s gives 60 s, not 64 s.
  return delay >= limit / 2 ? limit : delay * 2;
}

std::chrono::nanoseconds Jittered(std::chrono::nanoseconds delay, std::mt19937_64& random) {
  std::uniform_real_distribution<double> factor(0.8, 1.2);
  // Only the wait is scattered, not the delay that gets doubled, so a 60 s limit can still mean a
  // wait of up to 72 s.
  const auto scaled = std::chrono::duration<double, std::milli>(delay) * factor(random);
  return std::chrono::round<std::chrono::milliseconds>(scaled);
}

ReaderRecovery::ReaderRecovery(eRfid& device, const common::ContextPtr& deviceCtx,
                               common::Error cause, bool resumeScan)
    : device_(device), resumeScan_(resumeScan), cause_(std::move(cause)) {
  std::tie(context_, cancel_) = common::WithCancel(deviceCtx);
  // Started last, since run uses the context set just above.
  thread_ = std::jthread([this] { run(); });
}

ReaderRecovery::~ReaderRecovery() {
  // Without the cancellation first, the join would sit out the back-off or the settling time.
  cancel_();
  if (thread_.joinable()) thread_.join();
}

bool ReaderRecovery::Fail(common::Error cause) {
  {
    const common::MutexLock lock(mutex_);
    // Checked under the lock that guards the setting of ended_, so a failure is either taken by
    // this recovery or handed back, never lost between the two.
    if (ended_) return false;
    cause_ = std::move(cause);
    failed_ = true;
  }
  changed_.notify_all();
  return true;
}

void ReaderRecovery::LinkProven() {
  {
    const common::MutexLock lock(mutex_);
    // Ended here and not by the thread: a failure that follows at once is a new one.
    if (!settling_ || failed_) return;
    ended_ = true;
  }
  changed_.notify_all();
}

void ReaderRecovery::startSettling() {
  const common::MutexLock lock(mutex_);
  settling_ = true;
}

common::Error ReaderRecovery::awaitSettled() {
  const common::Registration wake = context_->OnDone([this] {
    // Taking the mutex keeps the wake-up from falling between the waiter's check of its condition
    // and its sleep, where it would be missed.
    const common::MutexLock lock(mutex_);
    changed_.notify_all();
  });
  const auto until = std::chrono::steady_clock::now() + ReconnectStableAfter.load();
  common::MutexLock lock(mutex_);
  lock.WaitUntil(changed_, until, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return failed_ || ended_ || context_->Done();
  });
  settling_ = false;
  // Consumes the failure, so that the next settling starts without it.
  if (failed_ && !ended_) {
    failed_ = false;
    return cause_;
  }
  // Reached on proof, on time-out and on a stop alike.
  ended_ = true;
  return {};
}

void ReaderRecovery::run() {
  const std::uint64_t thingId = device_.ThingId();
  std::mt19937_64 random(std::random_device{}());
  const std::chrono::nanoseconds limit = ReconnectDelayLimit.load();
  std::chrono::nanoseconds delay = std::min(ReconnectFirstDelay.load(), limit);
  common::Error cause;
  {
    const common::MutexLock lock(mutex_);
    cause = cause_;
  }
  log::Warn("Reader link lost", {log::Uint("thing-id", thingId), log::Err(cause)});

  for (std::uint64_t attempt = 1;; ++attempt) {
    const std::chrono::nanoseconds wait = Jittered(delay, random);
    device_.PublishState("warning",
                         {protoutils::WithReason("Reader link lost: %s; next attempt in %s",
                                                 cause.Message(), common::DurationText(wait))});
    if (context_->WaitFor(wait)) return;
    {
      const common::MutexLock lock(mutex_);
      // Failures reported during the wait concern the old link; one that arrives from here on is
      // kept and ends the settling at once.
      failed_ = false;
    }
    const common::Error failure = device_.reconnect(context_);
    // Checked before the result, so a stopped attempt is reported neither as online nor as failed.
    if (context_->Done()) return;
    if (!failure) {
      log::Info("Reader reconnected",
                {log::Uint("thing-id", thingId), log::Uint("attempts", attempt)});
      device_.PublishState("online", {protoutils::WithReason("Ready to scan")});
      // Must precede the scan: a window that finishes before awaitSettled is entered then still
      // counts as proof.
      startSettling();
      if (resumeScan_.load()) device_.resumeScan();
      cause = awaitSettled();
      if (!cause) return;
      log::Warn("Reader link lost again",
                {log::Uint("thing-id", thingId), log::Uint("attempts", attempt), log::Err(cause)});
    } else {
      log::Warn("Reader reconnection failed",
                {log::Uint("thing-id", thingId), log::Uint("attempt", attempt), log::Err(failure)});
      cause = failure;
    }
    // Also reached when a reconnected link fails again: after a first delay of 1 s, the next is 2
    // s either way.
    delay = NextReconnectDelay(delay, limit);
  }
}

}  // namespace rfid_agent::device
