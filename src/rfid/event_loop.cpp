#include "rfid/event_loop.h"

#include <sys/epoll.h>

#include <array>
#include <cerrno>
#include <memory>

namespace rfid_agent::rfid {
namespace {

// Events taken per wait: a turn serves every link with input ready, up to this many.
constexpr int kEventsPerTurn = 256;
// The wake descriptor's tag in epoll: no watch gets id 0.
constexpr std::uint64_t kWakeTag = 0;

}  // namespace

EventLoop::EventLoop() : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(common::WakeFd::New()) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeTag;
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wake_.Get(), &event);
  thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

EventLoop::~EventLoop() {
  thread_.request_stop();
  wake_.Signal();
  thread_.join();
}

void EventLoop::Post(Task task) {
  bool wasEmpty = false;
  {
    const common::MutexLock lock(mutex_);
    wasEmpty = posted_.empty();
    posted_.push_back(std::move(task));
  }
  // A non-empty list has already woken the loop, which empties it before sleeping again.
  if (wasEmpty) wake_.Signal();
}

std::uint64_t EventLoop::Watch(int fd, Reader& reader) {
  const std::uint64_t id = nextId_++;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.u64 = id;
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &event) != 0) return 0;
  watched_.emplace(id, Watched{fd, &reader});
  return id;
}

void EventLoop::Unwatch(std::uint64_t id) {
  const auto found = watched_.find(id);
  if (found == watched_.end()) return;
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, found->second.fd, nullptr);
  watched_.erase(found);
}

std::uint64_t EventLoop::At(Clock::time_point when, Task task) {
  const std::uint64_t id = nextId_++;
  timers_.emplace(std::make_pair(when, id), std::move(task));
  timerAt_.emplace(id, when);
  return id;
}

void EventLoop::CancelTimer(std::uint64_t id) {
  const auto found = timerAt_.find(id);
  if (found == timerAt_.end()) return;
  timers_.erase({found->second, id});
  timerAt_.erase(found);
}

int EventLoop::sleepMillis() const {
  if (!turnEnd_.empty()) return 0;  // added by a task: the turn ends at once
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
  }
  for (Task& task : tasks)
    task();
}

void EventLoop::runTurnEnd() {
  std::vector<Task> tasks;
  tasks.swap(turnEnd_);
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

void EventLoop::run(const std::stop_token& stop) {
  std::array<epoll_event, kEventsPerTurn> events{};
  while (!stop.stop_requested()) {
    const int ready = ::epoll_wait(epoll_.Get(), events.data(), kEventsPerTurn, sleepMillis());
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < ready; ++i) {
      const std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
      if (id == kWakeTag) {
        wake_.Drain();
        continue;
      }
      // A callback earlier in this turn may have removed this watch.
      const auto found = watched_.find(id);
      if (found != watched_.end()) found->second.reader->OnReadable();
    }
    runTurnEnd();
    runTimers();
    runTasks();
  }
}

EventLoop& ReaderLoop(std::uint64_t key) {
  static std::array<std::unique_ptr<EventLoop>, kReaderLoops> loops = [] {
    std::array<std::unique_ptr<EventLoop>, kReaderLoops> made;
    for (auto& loop : made)
      loop = std::make_unique<EventLoop>();
    return made;
  }();
  return *loops[key % kReaderLoops];
}

}  // namespace rfid_agent::rfid
