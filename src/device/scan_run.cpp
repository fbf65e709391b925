#include "device/scan_run.h"

#include <utility>

#include "common/log.h"
#include "device/erfid.h"
#include "device/reachability.h"
#include "device/report_thread.h"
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

// How often a run whose last list has not reached the gateway yet looks again before it opens
// the next window.
constexpr std::chrono::milliseconds kListedPoll{5};

// Whether the gateway has answered the call, without waiting for it.
bool Completed(const outbound::WaitTokenPtr& token) {
  if (const auto* own = dynamic_cast<const outbound::Token*>(token.get())) return own->Complete();
  static const common::ContextPtr ended = [] {
    auto [context, cancel] = common::WithCancel(common::Context::Background());
    cancel();
    return context;
  }();
  return token->Await(ended);
}

}  // namespace

ScanRun::ScanRun(eRfid& device, common::ContextPtr context, common::CancelFunc cancel)
    : device_(device),
      context_(std::move(context)),
      cancel_(std::move(cancel)),
      loop_(rfid::ReaderLoop(device.thingId_)),
      reports_(ReportThread::NewLane()) {}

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
std::uint64_t ScanRun::after(std::chrono::nanoseconds delay, Step step) {
  return loop_.At(rfid::EventLoop::Clock::now() + delay,
                  [self = shared_from_this(), step] { ((*self).*step)(); });
}

void ScanRun::cancelTimer(std::uint64_t& timer) {
  if (timer != 0) loop_.CancelTimer(std::exchange(timer, 0));
}

void ScanRun::queueReport(std::function<void()> report) {
  // A run's end goes ahead of other runs' lists: whoever stopped it is waiting.
  ReportThread::Instance().Queue(reports_, std::move(report), phase_ == Phase::Ended);
}

void ScanRun::begin() {
  if (phase_ != Phase::Starting) return;
  settings_ = {device_.Duration(), device_.Interval(), device_.IsContinuous(),
               device_.reportInterval()};
  queueReport([self = shared_from_this()] {
    self->device_.publish({{std::string(kScanProperty), nullptr}});
  });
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
  ++window_;
  scannedTags_ = std::make_shared<protoutils::EncodedTextList>(device_.scanListCapacity_);
  heard_ = false;
  tagsToList_ = false;
  lastStopAnswered_ = false;
  queuedSize_ = 0;
  dueSize_ = 0;
  nextListAt_ = {};
  {
    const common::MutexLock lock(mutex_);
    listedWindow_ = window_;
    listed_ = 0;
  }
  queueReport([self = shared_from_this(), text = ReadingForText(settings_.duration)] {
    self->device_.publish({{std::string(kReaderProperty), text}});
  });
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
  stepTimer_ = 0;
  if (phase_ == Phase::Reading) beginStop();
}

void ScanRun::onCancelled() {
  switch (phase_) {
    case Phase::Reading:
      cancelTimer(stepTimer_);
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
    stepTimer_ = loop_.At(rfid::EventLoop::Clock::now() + deadline, [self = shared_from_this()] {
      self->stepTimer_ = 0;
      if (self->phase_ != Phase::Stopping) return;
      self->stopDone(common::Error::Wrap(
          "no answer to the stop request: " + rfid::ErrTimeout.Message(), rfid::ErrTimeout));
    });
  }
  if (context_->Done()) stream_->Poll();
}

void ScanRun::stopDone(common::Error stopError) {
  cancelTimer(stepTimer_);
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
  if (phase_ != Phase::Probing) return;
  if (probe_.joinable()) probe_.join();  // it ends right after posting this
  if (probeError) {
    cancel_();
    // A probe cut short by the run's end says nothing about the reader.
    if (!Interrupted(probeError) && !device_.linkFailed(probeError, true)) {
      queueReport([self = shared_from_this(), probeError] {
        self->device_.PublishState("error", {protoutils::WithError(probeError)});
      });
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
  flushList();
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
  queueReport([self = shared_from_this(), text = IdleForText(settings_.interval)] {
    self->device_.publish({{std::string(kReaderProperty), text}});
  });
  phase_ = Phase::Idle;
  stepTimer_ = after(settings_.interval, &ScanRun::idleEnded);
}

void ScanRun::idleEnded() {
  stepTimer_ = 0;
  if (phase_ != Phase::Idle) return;
  phase_ = Phase::AwaitingListed;
  checkListed();
}

void ScanRun::checkListed() {
  stepTimer_ = 0;
  if (phase_ != Phase::AwaitingListed) return;
  if (context_->Done()) {
    finish();
    return;
  }
  if (windowListed()) {
    openWindow();
    return;
  }
  stepTimer_ = after(kListedPoll, &ScanRun::checkListed);
}

bool ScanRun::windowListed() {
  outbound::WaitTokenPtr lastReport;
  {
    const common::MutexLock lock(mutex_);
    if (listQueued_ || listed_ < scannedTags_->Size()) return false;
    lastReport = lastListReport_;
  }
  // A failed call completes the report as well: the connection's end is handled elsewhere.
  return !lastReport || Completed(lastReport);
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
  const bool recovering = device_.linkFailed(error, true);
  queueReport([self = shared_from_this(), error, recovering] {
    if (!recovering) self->device_.PublishState("error", {protoutils::WithError(error)});
    self->device_.publish({{std::string(kReaderProperty), std::string(kReaderUnexpectedError)}});
  });
  finish();
}

void ScanRun::finish() {
  if (phase_ == Phase::Ended) return;
  phase_ = Phase::Ended;
  cancelTimer(stepTimer_);
  cancelTimer(paceTimer_);
  cancel_();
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
  if (scannedTags_) flushList();
  const std::uint64_t dropped = std::exchange(dropped_, 0);
  queueReport([self = shared_from_this(), dropped] {
    self->device_.publish(ScanStoppedUpdate());
    if (dropped > 0) self->reportDropped(dropped);
    {
      const common::MutexLock lock(self->mutex_);
      self->finished_ = true;
    }
    self->finishedChanged_.notify_all();
  });
}

void ScanRun::OnTag(const rfid::protocol::payloads::Tag& tag) {
  metrics::AgentMetrics& counts = metrics::Agent();
  counts.tagReads.Add();
  heard_ = true;
  if (phase_ != Phase::Reading && phase_ != Phase::Stopping) {
    // Outside any window (the reader streams on after its stop was answered): no list to join.
    counts.tagsDropped.Add();
    return;
  }
  // A threshold, not a count: a slightly stale value does, and the tag path takes no lock.
  const std::size_t listed = listed_.load(std::memory_order_relaxed);
  // The tag joins the list unless the reports lag or the list is full: the gateway would refuse
  // a longer list, and the refused call would end the connection and every scan with it.
  if ((dueSize_ > listed && dueSize_ - listed >= kUnlistedLimit) ||
      !scannedTags_->Append(tag.EPC)) {
    // Only the first drop of a burst is reported: a report per drop would load the gateway link
    // just when it is behind, and so feed the overload.
    const bool first = dropped_++ == 0;
    counts.tagsDropped.Add();
    if (!first) return;
    log::Warn("Tags buffer full", {log::String("discarding tag", tag.EPC)});
    device_.publish({{std::string(kReaderProperty), TagsBufferFullText(tag.EPC)}});
    return;
  }
  if (dropped_ > 0) reportDropped(std::exchange(dropped_, 0));
  tagsToList_ = true;
}

void ScanRun::OnBatchEnd() {
  if (!tagsToList_ || listAtTurnEnd_) return;
  // Every reader's tags of this turn go to the report thread together, waking it once.
  listAtTurnEnd_ = true;
  loop_.AtTurnEnd([self = shared_from_this()] {
    self->listAtTurnEnd_ = false;
    if (self->tagsToList_ && (self->phase_ == Phase::Reading || self->phase_ == Phase::Stopping)) {
      self->listTags();
    }
  });
}

void ScanRun::listTags() {
  if (settings_.reportInterval <= std::chrono::nanoseconds::zero()) {
    tagsToList_ = false;
    queueList();
    return;
  }
  if (paceTimer_ != 0) return;  // the paced report takes these tags too
  const auto now = rfid::EventLoop::Clock::now();
  if (now < nextListAt_) {
    paceTimer_ = loop_.At(nextListAt_, [self = shared_from_this()] {
      self->paceTimer_ = 0;
      if (self->phase_ == Phase::Reading || self->phase_ == Phase::Stopping) self->listTags();
    });
    return;
  }
  tagsToList_ = false;
  nextListAt_ = now + settings_.reportInterval;
  queueList();
}

void ScanRun::flushList() {
  cancelTimer(paceTimer_);
  tagsToList_ = false;
  queueList();
}

void ScanRun::OnStopAnswer(common::Error error) {
  if (phase_ != Phase::Stopping) return;
  stopDone(std::move(error));
}

void ScanRun::OnLinkEnd(common::Error error) {
  if (phase_ == Phase::Stopping) {
    // A reader flooding the link answers nothing a probe could vouch for: its link failed,
    // also when the run was being stopped anyway.
    if (error.Is(rfid::ErrUnframedFlood)) {
      cancelTimer(stepTimer_);
      linkBroken(error);
      return;
    }
    stopDone(std::move(error));
    return;
  }
  if (phase_ != Phase::Reading) return;  // noticed by the next window's start request
  // The reader closed the link: nothing more will arrive, so the window runs its course
  // without reading the closed stream over and over.
  if (error.Is(rfid::ErrEOF)) return;
  cancelTimer(stepTimer_);
  if (Interrupted(error)) {
    finish();
  } else {
    scanFailed(error);
  }
}

void ScanRun::queueList() {
  dueSize_ = queuedSize_;
  queuedSize_ = scannedTags_->Size();
  {
    const common::MutexLock lock(mutex_);
    if (listQueued_) return;
    listQueued_ = true;
  }
  queueReport([self = shared_from_this(), window = window_, list = scannedTags_] {
    self->reportList(window, list);
  });
}

void ScanRun::reportList(std::uint64_t window,
                         const std::shared_ptr<protoutils::EncodedTextList>& list) {
  {
    const common::MutexLock lock(mutex_);
    // Tags appended from here on queue a report of their own.
    listQueued_ = false;
    if (window == listedWindow_ && list->Size() <= listed_) return;
  }
  // The newest list of the window: everything read up to now, in one report.
  const std::size_t count = list->Size();
  outbound::WaitTokenPtr report =
      device_.publishList(device_.ThingId(), kScanProperty, list, count);
  const common::MutexLock lock(mutex_);
  if (window != listedWindow_) return;
  listed_ = count;
  lastListReport_ = std::move(report);
}

void ScanRun::reportDropped(std::uint64_t dropped) const {
  log::Warn("Tags dropped while the buffer was full",
            {log::Uint("thing-id", device_.ThingId()), log::Uint("dropped", dropped)});
}

}  // namespace rfid_agent::device
