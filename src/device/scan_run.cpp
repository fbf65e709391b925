#include "device/scan_run.h"

#include <cassert>
#include <utility>

#include "common/log.h"
#include "device/erfid.h"
#include "device/reachability.h"
#include "device/scan_mode.h"
#include "metrics/metrics.h"
#include "protoutils/thing_state.h"
#include "rfid/deadline.h"
#include "rfid/errors.h"

namespace rfid_agent::device {

namespace log = common::log;

namespace {

// The device's end interrupts the link, and the run may see the failed wait before its own
// context is cancelled: that is the run's end, not a reader fault.
bool Interrupted(const common::Error& error) {
  return error.Is(common::ErrCanceled);
}

// Reading windows in a row in which the reader sent nothing, not even the answer to the stop.
constexpr int kSilentWindowsLimit = 3;
const common::Error ErrReaderSilent =
    common::Error::New("reader answered nothing for 3 reading windows in a row");

}  // namespace

ScanRun::ScanRun(eRfid& device, common::ContextPtr context, common::CancelFunc cancel)
    : device_(device),
      context_(std::move(context)),
      cancel_(std::move(cancel)),
      loopHold_(device.loop_),
      loop_(*loopHold_) {}

ScanRun::~ScanRun() {
  cancel_();
  WaitFinished();
}

void ScanRun::Start() {
  {
    const common::MutexLock lock(mutex_);
    started_ = true;
  }
  loop_.Post([self = shared_from_this()] { self->begin(); });
}

void ScanRun::Cancel() {
  cancel_();
  loop_.Post([self = shared_from_this()] { self->onCancelled(); });
}

void ScanRun::WaitFinished() {
  common::MutexLock lock(mutex_);
  lock.Wait(finishedChanged_,
            [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return !started_ || finished_; });
}

template <class Step>
rfid::LoopTimer ScanRun::after(std::chrono::nanoseconds delay, Step step) {
  return rfid::LoopTimer(loop_, rfid::EventLoop::Clock::now() + delay,
                         [weak = weak_from_this(), step] {
                           if (const auto self = weak.lock()) ((*self).*step)();
                         });
}

void ScanRun::begin() {
  assert(loop_.IsThreadSafe());
  if (phase_ != Phase::Starting) return;
  device_.thingMetrics_->SetScanning(true);
  settings_ = {device_.Duration(), device_.Interval(), device_.IsContinuous()};
  ScanReportSettings reportSettings = device_.scanReport();
  std::shared_ptr<Presence> presence = device_.presenceFor(reportSettings.departAfter);
  report_ = std::make_shared<WindowReport>(
      device_, loop_, device_.reportInterval(), std::move(reportSettings), std::move(presence),
      [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->windowListed();
      },
      // A window that has gone stable ends as one whose time ran out.
      [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->windowEnded();
      });
  device_.publish({{std::string(kScanProperty), nullptr}});
  cancelOnEnd_ = context_->OnDone([weak = weak_from_this(), loop = &loop_] {
    loop->Post([weak] {
      if (const auto self = weak.lock()) self->onCancelled();
    });
  });
  if (!device_.linkClient()) {
    finish();
    return;
  }
  rfid::SearchSink& sink = *this;
  stream_ = std::make_shared<rfid::SearchStream>(device_.linkSocket(), loop_, sink);
  if (context_->Done()) {
    finish();
    return;
  }
  openWindow();
}

void ScanRun::openWindow() {
  report_->Open();
  heard_ = false;
  batchTimed_ = false;
  lastStopAnswered_ = false;
  device_.publish({{std::string(kReaderProperty), ReadingForText(settings_.duration)}});
  phase_ = Phase::Reading;
  if (const common::Error error = stream_->Start()) {
    if (Interrupted(error)) {
      finish();
    } else {
      scanFailed(error);
    }
    return;
  }
  stepTimer_ = after(settings_.duration, &ScanRun::windowEnded);
}

void ScanRun::windowEnded() {
  if (phase_ != Phase::Reading) return;
  stepTimer_.Cancel();
  beginStop();
}

void ScanRun::onCancelled() {
  assert(loop_.IsThreadSafe());
  switch (phase_) {
    case Phase::Reading:
      stepTimer_.Cancel();
      beginStop();
      return;
    case Phase::Stopping:
      // An interrupted link shows on reading: the wait for the answer ends then.
      stream_->Poll();
      return;
    case Phase::Idle:
    case Phase::AwaitingListed:
      finish();
      return;
    case Phase::Starting:  // begin sees the end itself
    case Phase::Probing:   // the probe's end is waited for
    case Phase::Ended:
      return;
  }
}

void ScanRun::beginStop() {
  phase_ = Phase::Stopping;
  // Tags the reader sends before it takes the stop were read in this window and join its list.
  if (const common::Error error = stream_->Stop()) {
    stopDone(error);
    return;
  }
  const std::chrono::nanoseconds deadline = rfid::ReadDeadline.load();
  if (deadline > std::chrono::nanoseconds::zero()) {
    stepTimer_ =
        rfid::LoopTimer(loop_, rfid::EventLoop::Clock::now() + deadline, [weak = weak_from_this()] {
          const auto self = weak.lock();
          if (!self || self->phase_ != Phase::Stopping) return;
          self->stopDone(common::Error::Wrap(
              "no answer to the stop request: " + rfid::ErrTimeout.Message(), rfid::ErrTimeout));
        });
  }
  if (context_->Done()) stream_->Poll();
}

void ScanRun::stopDone(common::Error stopError) {
  stepTimer_.Cancel();
  lastStopAnswered_ = !stopError;
  if (context_->Done()) {
    finish();
    return;
  }
  // A window that went through, stop answered, proves the link to the reader's recovery.
  if (!stopError) device_.linkProven();
  if (!stopError || Interrupted(stopError)) {
    afterStop(stopError);
    return;
  }
  // The reader did not take the stop: whether it is still there decides. The connection
  // attempt may take seconds, so it runs beside the loop, and the run waits for it.
  phase_ = Phase::Probing;
  probe_ = std::jthread([weak = weak_from_this(), loop = &loop_, context = context_,
                         ip = device_.Ip(), port = device_.readerPort_, stopError] {
    common::Error probeError = ProbeReader(context, ip, port);
    loop->Post([weak, probeError, stopError] {
      if (const auto self = weak.lock()) self->probed(probeError, stopError);
    });
  });
}

void ScanRun::probed(common::Error probeError, common::Error stopError) {
  assert(loop_.IsThreadSafe());
  if (phase_ != Phase::Probing) return;
  if (probe_.joinable()) probe_.join();  // it ends right after posting this
  if (probeError) {
    cancel_();
    // A probe cut short by the run's end says nothing about the reader.
    if (!Interrupted(probeError) && !device_.linkFailed(probeError, true)) {
      device_.PublishState("error", {protoutils::WithError(probeError)});
    }
    finish();
    return;
  }
  if (context_->Done()) {
    finish();
    return;
  }
  afterStop(stopError);
}

void ScanRun::afterStop(const common::Error& stopError) {
  report_->Close();
  // A reader that keeps its port open but answers nothing is noticed only where the agent
  // is to bring it back: elsewhere the run goes on with its windows.
  silentWindows_ = heard_ || !stopError ? 0 : silentWindows_ + 1;
  if (silentWindows_ == kSilentWindowsLimit && !context_->Done() &&
      device_.linkFailed(ErrReaderSilent, true)) {
    finish();
    return;
  }
  if (!settings_.continuous || context_->Done()) {
    finish();
    return;
  }
  device_.publish({{std::string(kReaderProperty), IdleForText(settings_.interval)}});
  phase_ = Phase::Idle;
  stepTimer_ = after(settings_.interval, &ScanRun::idleEnded);
}

void ScanRun::idleEnded() {
  if (phase_ != Phase::Idle) return;
  if (context_->Done()) {
    finish();
    return;
  }
  // The next window waits for the gateway's answer to the last list of this one.
  phase_ = Phase::AwaitingListed;
  if (report_->Listed()) openWindow();
}

void ScanRun::windowListed() {
  if (phase_ != Phase::AwaitingListed) return;
  if (context_->Done()) {
    finish();
    return;
  }
  openWindow();
}

void ScanRun::scanFailed(const common::Error& error) {
  if (context_->Done()) {
    finish();
    return;
  }
  linkBroken(error);
}

void ScanRun::linkBroken(const common::Error& error) {
  failed_ = true;
  const std::uint64_t thingId = device_.ThingId();
  log::Error("Scan error", {log::Uint("thing-id", thingId), log::String("err", error.Message())});
  if (!device_.linkFailed(error, true)) {
    device_.PublishState("error", {protoutils::WithError(error)});
  }
  device_.publish({{std::string(kReaderProperty), std::string(kReaderUnexpectedError)}});
  finish();
}

void ScanRun::finish() {
  assert(loop_.IsThreadSafe());
  if (phase_ == Phase::Ended) return;
  const bool windowOpen = phase_ != Phase::Starting;
  phase_ = Phase::Ended;
  stepTimer_.Cancel();
  cancel_();
  device_.thingMetrics_->SetScanning(false);
  if (!failed_) log::Debug("Scan stopped", {log::Uint("thing-id", device_.ThingId())});
  if (stream_) {
    // A search whose stop was not answered gets the stop once more, without a wait.
    if (lastStopAnswered_) {
      stream_->Close();
    } else {
      stream_->Abandon();
    }
    // Released after the callback this may be running in has returned.
    loop_.Post([stream = std::move(stream_)] {});
  }
  cancelOnEnd_.Release();
  if (report_) {
    if (windowOpen) report_->Close();
    report_->End();
  }
  device_.publish(ScanStoppedUpdate());
  {
    const common::MutexLock lock(mutex_);
    finished_ = true;
  }
  finishedChanged_.notify_all();
}

void ScanRun::OnTag(const rfid::protocol::payloads::Tag& tag) {
  metrics::ThingMetrics& thing = *device_.thingMetrics_;
  metrics::Agent().tagReads.Add();
  thing.reads.Add();
  // The reads that arrive together share one time: one clock reading per batch, not per tag.
  if (!batchTimed_) {
    batchTimed_ = true;
    thing.SetLastRead(std::chrono::system_clock::now());
  }
  heard_ = true;
  if (!inWindow()) {
    // Outside any window (the reader streams on after its stop was answered): no list to join.
    metrics::Agent().tagsDropped.Add();
    thing.readsDropped.Add();
    return;
  }
  report_->OnTag(tag);
}

void ScanRun::OnBatchEnd() {
  batchTimed_ = false;
  if (inWindow()) report_->OnBatchEnd();
}

void ScanRun::OnStopAnswer(common::Error error) {
  assert(loop_.IsThreadSafe());
  if (phase_ != Phase::Stopping) return;
  stopDone(std::move(error));
}

void ScanRun::OnLinkEnd(common::Error error) {
  assert(loop_.IsThreadSafe());
  if (phase_ == Phase::Stopping) {
    // A reader flooding the link answers nothing a probe could vouch for: its link failed,
    // also when the run was being stopped anyway.
    if (error.Is(rfid::ErrUnframedFlood)) {
      stepTimer_.Cancel();
      linkBroken(error);
      return;
    }
    stopDone(std::move(error));
    return;
  }
  if (phase_ != Phase::Reading) return;  // noticed by the next window's start request
  // The reader closed the link: nothing more will arrive, so the window runs its course
  // without reading the closed stream over and over. Its tags are not read, not gone.
  if (error.Is(rfid::ErrEOF)) {
    report_->Unheard();
    return;
  }
  stepTimer_.Cancel();
  if (Interrupted(error)) {
    finish();
  } else {
    scanFailed(error);
  }
}

}  // namespace rfid_agent::device
