#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "device/report_thread.h"
#include "outbound/wait_token.h"
#include "protoutils/encoded_text_list.h"
#include "rfid/event_loop.h"
#include "rfid/search_stream.h"

namespace rfid_agent::device {

class eRfid;

// One scan run of a device, driven by events rather than threads of its own: the run's steps
// (windows, idle times, the stop exchange) run on a reader loop shared with other runs, whose
// thread also reads the reader's tag frames and appends each EPC to the window's list in wire
// form. The run's gateway calls go out, in order, from the shared report thread, so the loop
// never waits on the gateway. Every step tests this run's own context only.
//
// A window opens only once the last list of the window before has reached the gateway, so a
// gateway that falls behind holds the reader back instead of piling up reports; within a
// window, tags are dropped (with a warning) once the reports lag kUnlistedLimit tags behind,
// and once the window's list is full (the device's scan list capacity).
class ScanRun final : public std::enable_shared_from_this<ScanRun>, private rfid::SearchSink {
 public:
  // Tags of a window whose report is overdue (queued a turn ago or more and not yet taken by the
  // report thread); further tags are dropped with a warning. Well above what a reader sends in
  // the bursts the loop reads at once (a backlog drained while a stop waits for its answer), so
  // only a report thread that is stuck gets there.
  static constexpr std::size_t kUnlistedLimit = 10000;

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
    // Least time between two list reports of a window; zero reports every batch.
    std::chrono::nanoseconds reportInterval{0};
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
  void checkListed();
  // A failure of the link, which ends the run; nothing to tell once the run was ended anyway.
  void scanFailed(const common::Error& error);
  // The same, told whether or not the run was ended.
  void linkBroken(const common::Error& error);
  void finish();
  void cancelTimer(std::uint64_t& timer);
  template <class Step>
  std::uint64_t after(std::chrono::nanoseconds delay, Step step);

  // rfid::SearchSink, on the loop's thread.
  void OnTag(const rfid::protocol::payloads::Tag& tag) override;
  void OnBatchEnd() override;
  void OnStopAnswer(common::Error error) override;
  void OnLinkEnd(common::Error error) override;

  // Reports, in order, on the report thread.
  void queueReport(std::function<void()> report);
  void queueList();
  // Reports the window's list now or, when paced, once the interval since the last report is up.
  void listTags();
  // Reports what a paced window still holds back: its end goes out with every tag.
  void flushList();
  void reportList(std::uint64_t window, const std::shared_ptr<protoutils::EncodedTextList>& list);
  // Logs how many tags the burst of drops that just ended cost.
  void reportDropped(std::uint64_t dropped) const;
  // Whether every tag of the window has been reported and the gateway took the last report.
  bool windowListed();

  eRfid& device_;
  const common::ContextPtr context_;
  const common::CancelFunc cancel_;
  rfid::EventLoop& loop_;
  const std::shared_ptr<ReportThread::Lane> reports_;

  // The loop thread's own.
  Settings settings_;
  Phase phase_ = Phase::Starting;
  std::shared_ptr<rfid::SearchStream> stream_;
  common::Registration cancelOnEnd_;
  std::uint64_t stepTimer_ = 0;
  std::uint64_t window_ = 0;
  std::shared_ptr<protoutils::EncodedTextList> scannedTags_;
  bool heard_ = false;
  bool tagsToList_ = false;
  bool listAtTurnEnd_ = false;
  // Pacing: the timer of the next paced report, and when the next report may go out.
  std::uint64_t paceTimer_ = 0;
  rfid::EventLoop::Clock::time_point nextListAt_{};
  // The window's size when its last report was queued, and when the one before was: tags up to
  // the latter should have been reported by now, so they measure how far the reports lag.
  std::size_t queuedSize_ = 0;
  std::size_t dueSize_ = 0;
  bool lastStopAnswered_ = false;
  bool failed_ = false;
  int silentWindows_ = 0;
  // Tags dropped since the reports last had room; the first of a burst is reported.
  std::uint64_t dropped_ = 0;
  // The reachability probe after a failed stop: it may wait for seconds, so not on the loop.
  std::jthread probe_;

  common::Mutex mutex_;
  std::condition_variable finishedChanged_;
  // What the report thread has reported of the window's list so far.
  std::uint64_t listedWindow_ ABSL_GUARDED_BY(mutex_) = 0;
  // Written under mutex_; OnTag reads it without the lock.
  std::atomic<std::size_t> listed_ = 0;
  bool listQueued_ ABSL_GUARDED_BY(mutex_) = false;
  outbound::WaitTokenPtr lastListReport_ ABSL_GUARDED_BY(mutex_);
  bool started_ ABSL_GUARDED_BY(mutex_) = false;
  bool finished_ ABSL_GUARDED_BY(mutex_) = false;
};

}  // namespace rfid_agent::device
