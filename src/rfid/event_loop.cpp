#include "rfid/event_loop.h"

#include <poll.h>
#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <ctime>
#include <string>
#include <utility>

#include "common/internal_failure.h"
#include "common/log.h"
#include "rfid/errors.h"

namespace rfid_agent::rfid {
namespace {

namespace log = common::log;

// Events taken per wait: a turn serves every link with input ready, up to this many.
constexpr int kEventsPerTurn = 256;
// The wake descriptor's tag in epoll: no watch gets id 0.
constexpr std::uint64_t kWakeTag = 0;

std::uint32_t Interest(bool writable) {
  return EPOLLIN | EPOLLRDHUP | (writable ? EPOLLOUT : 0U);
}

}  // namespace

EventLoop::EventLoop(common::ProgressMonitor& monitor, EventLoopSettings settings)
    : gather_(std::max(settings.gather, std::chrono::microseconds::zero())),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(common::WakeFd::New()),
      heartbeat_(std::move(settings.name), monitor) {
  if (!epoll_) {
    (void)failed("epoll_create1", errno);
  } else if (!wake_) {
    (void)failed("eventfd", errno);
  } else {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeTag;
    if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wake_.Get(), &event) != 0) {
      (void)failed("epoll_ctl", errno);
    }
  }
  thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

EventLoop::~EventLoop() {
  Stop();
}

void EventLoop::Stop() {
  assert(!InLoop() && "a loop cannot join itself");
  {
    const common::MutexLock lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  thread_.request_stop();
  wake_.Signal();
  thread_.join();
  joined_ = true;
  // Dropped here, outside the lock: a task's captures may post on their way out.
  std::vector<Task> posted;
  {
    const common::MutexLock lock(mutex_);
    posted.swap(posted_);
  }
  posted.clear();
  auto timers = std::move(timers_);
  timers_.clear();
  timerAt_.clear();
  timers.clear();
}

common::Error EventLoop::failed(const char* call, int errnoValue) {
  const common::Error error = common::Error::Wrap(
      std::string(call) + ": " + SystemError(errnoValue).Message(), SystemError(errnoValue));
  log::Error("Reader loop error", {log::Err(error), log::Int("errno", errnoValue)});
  common::RaiseInternalFailure(common::Error::Wrap("reader loop: " + error.Message(), error));
  epollFailed_ = epollFailed_ || std::string_view(call) != "epoll_ctl";
  return error;
}

void EventLoop::Post(Task task) {
  bool wasEmpty = false;
  bool dropped = false;
  {
    const common::MutexLock lock(mutex_);
    dropped = stopping_;
    if (!dropped) {
      wasEmpty = posted_.empty();
      posted_.push_back(std::move(task));
      tasksWaiting_.store(true, std::memory_order_relaxed);
    }
  }
  // A dropped task goes with the parameter, outside the lock: its captures may post again.
  if (dropped) return;
  // A non-empty list has already woken the loop, which empties it before sleeping again.
  if (wasEmpty) wake_.Signal();
}

common::Result<std::uint64_t> EventLoop::Watch(int fd, Handler& handler) {
  assert(IsThreadSafe());
  if (epollFailed_) return common::Error::New("reader loop: epoll has failed");
  const std::uint64_t id = nextId_++;
  epoll_event event{};
  event.events = Interest(false);
  event.data.u64 = id;
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &event) != 0) {
    return failed("epoll_ctl", errno);
  }
  watched_.emplace(id, Watched{fd, &handler, false});
  return id;
}

common::Error EventLoop::WatchWritable(std::uint64_t id, bool writable) {
  assert(IsThreadSafe());
  const auto found = watched_.find(id);
  if (found == watched_.end() || found->second.writable == writable) return {};
  epoll_event event{};
  event.events = Interest(writable);
  event.data.u64 = id;
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, found->second.fd, &event) != 0) {
    return failed("epoll_ctl", errno);
  }
  found->second.writable = writable;
  return {};
}

void EventLoop::Unwatch(std::uint64_t id) {
  assert(IsThreadSafe());
  const auto found = watched_.find(id);
  if (found == watched_.end()) return;
  // Closing the descriptor would remove it too; one still open must not call back.
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, found->second.fd, nullptr);
  watched_.erase(found);
}

std::uint64_t EventLoop::At(Clock::time_point when, Task task) {
  assert(IsThreadSafe());
  const std::uint64_t id = nextId_++;
  timers_.emplace(std::make_pair(when, id), std::move(task));
  timerAt_.emplace(id, when);
  return id;
}

void EventLoop::CancelTimer(std::uint64_t id) {
  assert(IsThreadSafe());
  const auto found = timerAt_.find(id);
  if (found == timerAt_.end()) return;
  timers_.erase({found->second, id});
  timerAt_.erase(found);
}

int EventLoop::sleepMillis() const {
  if (timers_.empty()) return -1;
  const auto left = timers_.begin()->first.first - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up: waking early would only spin until the timer is due.
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(millis, 60'000));
}

void EventLoop::runTasks() {
  std::vector<Task> tasks;
  {
    const common::MutexLock lock(mutex_);
    tasks.swap(posted_);
    tasksWaiting_.store(false, std::memory_order_relaxed);
  }
  for (Task& task : tasks)
    task();
}

void EventLoop::runTimers() {
  const Clock::time_point now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    const auto first = timers_.begin();
    Task task = std::move(first->second);
    timerAt_.erase(first->first.second);
    timers_.erase(first);
    task();
  }
}

int EventLoop::serveInput(int timeoutMillis) {
  std::array<epoll_event, kEventsPerTurn> events{};
  const int ready = ::epoll_wait(epoll_.Get(), events.data(), kEventsPerTurn, timeoutMillis);
  heartbeat_.Busy();
  if (ready < 0) {
    if (errno == EINTR) return 0;
    (void)failed("epoll_wait", errno);
    return -1;
  }
  int served = 0;
  for (int i = 0; i < ready; ++i) {
    const epoll_event& event = events[static_cast<std::size_t>(i)];
    const std::uint64_t id = event.data.u64;
    if (id == kWakeTag) {
      wake_.Drain();
      continue;
    }
    // A callback earlier in this turn may have removed this watch, or this one its own.
    auto found = watched_.find(id);
    if (found == watched_.end()) continue;
    if ((event.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
      ++served;
      found->second.handler->OnReadable();
      found = watched_.find(id);
    }
    if (found != watched_.end() && found->second.writable &&
        (event.events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) {
      found->second.handler->OnWritable();
    }
    // A task posted meanwhile (a stop, a gateway's answer) need not wait for the rest of a turn
    // that may serve hundreds of links: whoever posted it is waiting.
    if (tasksWaiting_.load(std::memory_order_relaxed)) runTasks();
  }
  return served;
}

EventLoop::GatherOff::GatherOff(EventLoop& loop) : loop_(&loop) {
  assert(loop.IsThreadSafe());
  ++loop.gatherOffHolds_;
}

EventLoop::GatherOff::GatherOff(GatherOff&& other) noexcept
    : loop_(std::exchange(other.loop_, nullptr)) {}

EventLoop::GatherOff& EventLoop::GatherOff::operator=(GatherOff&& other) noexcept {
  if (this != &other) {
    release();
    loop_ = std::exchange(other.loop_, nullptr);
  }
  return *this;
}

EventLoop::GatherOff::~GatherOff() {
  release();
}

void EventLoop::GatherOff::release() {
  if (loop_ == nullptr) return;
  assert(loop_->IsThreadSafe());
  --std::exchange(loop_, nullptr)->gatherOffHolds_;
}

void EventLoop::letInputGather() {
  Clock::duration wait = gather_;
  if (!timers_.empty()) wait = std::min(wait, timers_.begin()->first.first - Clock::now());
  if (wait <= Clock::duration::zero()) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
  const timespec timeout{static_cast<time_t>(seconds.count()),
                         static_cast<long>(std::chrono::nanoseconds(wait - seconds).count())};
  // The wake descriptor alone: the links' input is what is left to gather. It stays unread, so
  // the epoll_wait that follows sees it and the posted tasks run in this turn.
  pollfd wake{wake_.Get(), POLLIN, 0};
  (void)::ppoll(&wake, 1, &timeout, nullptr);
}

void EventLoop::waitForTasks(int timeoutMillis) {
  pollfd wake{wake_.Get(), POLLIN, 0};
  // Without even the wake descriptor there is nothing to wait on: the timers' times pace it.
  if (!wake_) wake.fd = -1;
  (void)::poll(&wake, 1, timeoutMillis < 0 ? 100 : timeoutMillis);
  heartbeat_.Busy();
  if (wake_) wake_.Drain();
}

void EventLoop::run(const std::stop_token& stop) {
  // Before anything of the loop runs here: only this thread ever matches it.
  loopThread_ = std::this_thread::get_id();
  bool gather = false;
  while (!stop.stop_requested()) {
    heartbeat_.Idle();
    // Asked for by a handler, a timer or a task of the last turn.
    if (gather && !serveAtOnce_ && gatherOffHolds_ == 0) letInputGather();
    serveAtOnce_ = false;
    const int served = epollFailed_ ? -1 : serveInput(sleepMillis());
    if (served < 0) waitForTasks(sleepMillis());
    // Only after input: an idle loop sleeps in epoll_wait, and the first frame after a quiet
    // spell is read at once.
    gather = served > 0 && gather_ > Clock::duration::zero();
    runTimers();
    runTasks();
  }
  heartbeat_.Idle();
}

}  // namespace rfid_agent::rfid
