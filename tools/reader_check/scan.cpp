#include "reader_check/scan.h"

#include <cassert>
#include <condition_variable>
#include <memory>
#include <utility>

#include "common/mutex.h"
#include "common/progress_monitor.h"
#include "rfid/errors.h"
#include "rfid/event_loop.h"
#include "rfid/loop_timer.h"
#include "rfid/search_stream.h"

namespace rfid_agent::reader_check {
namespace {

using LoopClock = rfid::EventLoop::Clock;

// The scan's state machine: window, then stop, then ended. Every step runs on the loop's thread;
// the caller only waits for the end, and reads the outcome once the loop has been joined.
class ScanSession final : public rfid::SearchSink {
 public:
  ScanSession(rfid::EventLoop& loop, rfid::Conn::Socket socket, const ScanSettings& settings)
      : loop_(loop), socket_(std::move(socket)), settings_(settings) {}

  void Begin() {
    assert(loop_.IsThreadSafe());
    stream_ = std::make_unique<rfid::SearchStream>(socket_, loop_, *this);
    started_ = LoopClock::now();
    if (common::Error error = stream_->Start()) {
      finish(std::move(error));
      return;
    }
    timer_ = rfid::LoopTimer(loop_, started_ + settings_.window, [this] { stop(); });
  }

  // Waits until the scan has ended; false when it has not by the deadline (which its own
  // timers make a fault).
  bool WaitEnded(LoopClock::time_point deadline) {
    common::MutexLock lock(mutex_);
    return lock.WaitUntil(ended_, deadline,
                          [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return done_; });
  }

  // Once the loop has been stopped.
  ScanOutcome TakeOutcome() {
    assert(loop_.IsThreadSafe());
    outcome_.elapsed =
        (finished_ == LoopClock::time_point{} ? LoopClock::now() : finished_) - started_;
    return std::move(outcome_);
  }

 private:
  void OnTag(const rfid::protocol::payloads::Tag& tag) override {
    outcome_.tally.Add(tag.EPC, tag.RSSI, LoopClock::now() - started_);
  }
  void OnBatchEnd() override {}
  void OnStopAnswer(common::Error error) override { finish(std::move(error)); }
  void OnLinkEnd(common::Error error) override { finish(error ? std::move(error) : rfid::ErrEOF); }

  void stop() {
    if (common::Error error = stream_->Stop()) {
      finish(std::move(error));
      return;
    }
    timer_ = rfid::LoopTimer(loop_, LoopClock::now() + settings_.answerTimeout, [this] {
      finish(common::Error::Wrap("no answer to the stop request: " + rfid::ErrTimeout.Message(),
                                 rfid::ErrTimeout));
    });
  }

  // The stream stays until the loop has stopped: a sink call must not destroy its caller.
  void finish(common::Error error) {
    if (finished_ != LoopClock::time_point{}) return;
    finished_ = LoopClock::now();
    timer_.Cancel();
    stream_->Close();
    outcome_.error = std::move(error);
    {
      const common::MutexLock lock(mutex_);
      done_ = true;
    }
    ended_.notify_all();
  }

  rfid::EventLoop& loop_;
  const rfid::Conn::Socket socket_;
  const ScanSettings settings_;
  // Loop thread only (and whoever holds the stopped loop).
  std::unique_ptr<rfid::SearchStream> stream_;
  rfid::LoopTimer timer_;
  LoopClock::time_point started_{};
  LoopClock::time_point finished_{};
  ScanOutcome outcome_;

  common::Mutex mutex_;
  std::condition_variable ended_;
  bool done_ ABSL_GUARDED_BY(mutex_) = false;
};

}  // namespace

ScanOutcome Scan(rfid::Conn::Socket socket, const ScanSettings& settings) {
  // A heartbeat nobody watches: the check has no watchdog.
  common::ProgressMonitor monitor;
  rfid::EventLoop loop(monitor);
  ScanSession session(loop, std::move(socket), settings);
  loop.Post([&session] { session.Begin(); });
  // The session's timers end it; the margin only guards against a loop that never ran them.
  const bool ended = session.WaitEnded(LoopClock::now() + settings.window + settings.answerTimeout +
                                       std::chrono::seconds(5));
  loop.Stop();
  ScanOutcome outcome = session.TakeOutcome();
  if (!ended && !outcome.error) outcome.error = common::Error::New("the scan did not end");
  return outcome;
}

}  // namespace rfid_agent::reader_check
