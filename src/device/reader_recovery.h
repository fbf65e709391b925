#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <random>
#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"

namespace rfid_agent::device {

class eRfid;

// Back-off between reconnection attempts: the first delay, doubled after every failed attempt
// up to the limit, each taken with up to a fifth more or less at random so that readers which
// failed together do not all come back at the same instant. Process-wide; tests shorten them.
inline std::atomic<std::chrono::nanoseconds> ReconnectFirstDelay{std::chrono::seconds(1)};
inline std::atomic<std::chrono::nanoseconds> ReconnectDelayLimit{std::chrono::seconds(60)};
// A reconnected link counts as back for good once a reading window has gone through on it, or
// once it has stayed up this long (a reader that is not scanning has no windows to show).
// Until then a new failure continues the back-off where it was instead of starting it over,
// so a reader that takes the link and drops it again is not reconnected every second.
inline std::atomic<std::chrono::nanoseconds> ReconnectStableAfter{std::chrono::seconds(60)};

// The delay after the one given: doubled, at most the limit.
std::chrono::nanoseconds NextReconnectDelay(std::chrono::nanoseconds delay,
                                            std::chrono::nanoseconds limit);
// delay scaled by a random factor in [0.8, 1.2], to the millisecond.
std::chrono::nanoseconds Jittered(std::chrono::nanoseconds delay, std::mt19937_64& random);

// Brings a device's reader back after its link failed, on a thread of its own: waits the
// back-off, reconnects from the saved configuration, and on success reports the thing online
// and starts again the scan that was running. While it waits the thing is in "warning" with
// the cause and the time of the next attempt. After a success it stays on until the link has
// proved itself (see ReconnectStableAfter), taking a failure meanwhile as the next step of the
// same back-off. It ends then, on Stop, or when the device's context ends; the device owns it
// and destroys it before itself.
class ReaderRecovery {
 public:
  ReaderRecovery(eRfid& device, const common::ContextPtr& deviceCtx, common::Error cause,
                 bool resumeScan);
  // Stops the attempts and waits for the thread.
  ~ReaderRecovery();
  ReaderRecovery(const ReaderRecovery&) = delete;
  ReaderRecovery& operator=(const ReaderRecovery&) = delete;

  // Ends the attempts at once: a wait ends, an attempt in progress is abandoned (the device
  // interrupts its link), and nothing is reported after it. Does not wait.
  void Stop() const { cancel_(); }
  // Takes a new failure of the link while recovering: true when this recovery will deal with
  // it (the next attempt follows after the next, longer delay), false when it has already
  // ended and a new recovery is needed.
  bool Fail(common::Error cause);
  // A reading window went through on the link, up to the reader's answer to its stop. Once
  // reconnected, that ends the recovery: the link is back for good.
  void LinkProven();
  // Whether to start the scan again once the reader is back: the user's latest word on it.
  void ResumeScan(bool resume) { resumeScan_.store(resume); }
  // The attempts' context: done once the recovery is stopped or the device ends.
  const common::ContextPtr& Context() const { return context_; }

 private:
  void run();
  // Called once reconnected, before the scan resumes: from now on a proof of the link counts.
  void startSettling();
  // Waits until the reconnected link has proved itself (then ends the recovery and returns no
  // error), fails again (returns that failure's cause), or the recovery is stopped.
  common::Error awaitSettled();

  eRfid& device_;
  common::ContextPtr context_;
  common::CancelFunc cancel_;
  std::atomic<bool> resumeScan_;

  common::Mutex mutex_;
  std::condition_variable changed_;
  common::Error cause_ ABSL_GUARDED_BY(mutex_);
  // A failure came in since the last attempt began.
  bool failed_ ABSL_GUARDED_BY(mutex_) = false;
  // Reconnected, waiting for the link to prove itself.
  bool settling_ ABSL_GUARDED_BY(mutex_) = false;
  bool ended_ ABSL_GUARDED_BY(mutex_) = false;

  std::jthread thread_;
};

}  // namespace rfid_agent::device
