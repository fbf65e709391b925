#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "device/window_report.h"
#include "rfid/event_loop.h"
#include "rfid/loop_timer.h"
#include "rfid/search_stream.h"

namespace rfid_agent::device {

class eRfid;

// One scan run of a device, driven by events rather than threads of its own: the run's steps
// (windows, the stop exchange, the probe after a failed stop, idle times) run on a reader loop
// shared with other runs, whose thread also reads the reader's tag frames. What the run reports
// of its windows is its WindowReport's business; every report goes straight to the thing's
// outbox lane, so the loop never waits on the gateway. Every step tests this run's own context
// only.
//
// A window opens only once the gateway has answered the last list of the window before (the
// report tells the run when), so a gateway that falls behind holds the reader back instead of
// piling up reports.
class ScanRun final : public std::enable_shared_from_this<ScanRun>, private rfid::SearchSink {
 public:
  ScanRun(eRfid& device, common::ContextPtr context, common::CancelFunc cancel);
  // Ends the run and waits for its clean-up.
  ~ScanRun();
  ScanRun(const ScanRun&) = delete;
  ScanRun& operator=(const ScanRun&) = delete;

  void Start();
  bool Active() const { return !context_->Done(); }
  // Ends the run. Also tells a run that is finishing to look at its link again: a link
  // interrupted since then ends its wait for the reader's answer.
  void Cancel();
  // Waits until the clean-up has published the end of the run; at once for a run that
  // never started or has finished.
  void WaitFinished();

 private:
  enum class Phase { Starting, Reading, Stopping, Probing, Idle, AwaitingListed, Ended };
  struct Settings {
    std::chrono::nanoseconds duration{0};
    std::chrono::nanoseconds interval{0};
    bool continuous = false;
  };

  // Steps of the run, all on the loop's thread.
  void begin();
  void openWindow();
  void windowEnded();
  void onCancelled();
  void beginStop();
  void stopDone(common::Error stopError);
  void probed(common::Error probeError, common::Error stopError);
  void afterStop(const common::Error& stopError);
  void idleEnded();
  void windowListed();
  // A failure of the link, which ends the run; nothing to tell once the run was ended anyway.
  void scanFailed(const common::Error& error);
  // The same, told whether or not the run was ended.
  void linkBroken(const common::Error& error);
  void finish();
  // A timer of the run's loop that calls step, unless the run is gone by then.
  template <class Step>
  rfid::LoopTimer after(std::chrono::nanoseconds delay, Step step);
  bool inWindow() const { return phase_ == Phase::Reading || phase_ == Phase::Stopping; }

  // rfid::SearchSink, on the loop's thread.
  void OnTag(const rfid::protocol::payloads::Tag& tag) override;
  void OnBatchEnd() override;
  void OnStopAnswer(common::Error error) override;
  void OnLinkEnd(common::Error error) override;

  eRfid& device_;
  const common::ContextPtr context_;
  const common::CancelFunc cancel_;
  // Holds the device's loop for as long as the run and its probe may post to it.
  const std::shared_ptr<rfid::EventLoop> loopHold_;
  rfid::EventLoop& loop_;

  // The loop thread's own.
  Settings settings_;
  Phase phase_ = Phase::Starting;
  std::shared_ptr<WindowReport> report_;
  std::shared_ptr<rfid::SearchStream> stream_;
  common::Registration cancelOnEnd_;
  rfid::LoopTimer stepTimer_;
  // Whether the reader sent anything in the window, and answered its stop.
  bool heard_ = false;
  // Whether the current batch of reads has set the thing's time of last read.
  bool batchTimed_ = false;
  bool lastStopAnswered_ = false;
  bool failed_ = false;
  int silentWindows_ = 0;
  // The reachability probe after a failed stop: it may wait for seconds, so not on the loop.
  std::jthread probe_;

  common::Mutex mutex_;
  std::condition_variable finishedChanged_;
  bool started_ ABSL_GUARDED_BY(mutex_) = false;
  bool finished_ ABSL_GUARDED_BY(mutex_) = false;
};

}  // namespace rfid_agent::device
