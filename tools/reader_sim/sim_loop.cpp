#include "reader_sim/sim_loop.h"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>

#include <array>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <string>

#include "rfid/errors.h"

namespace rfid_agent::reader_sim {
namespace {

constexpr int kEventsPerTurn = 256;
// The wake descriptor's tag in epoll: no watch gets id 0.
constexpr std::uint64_t kWakeTag = 0;

std::uint32_t Interest(bool writable) {
  return EPOLLIN | EPOLLRDHUP | (writable ? EPOLLOUT : 0U);
}

}  // namespace

SimLoop::SimLoop() : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(common::WakeFd::New()) {
  if (!epoll_) {
    (void)fail("epoll_create1", errno);
  } else if (!wake_) {
    (void)fail("eventfd", errno);
  } else {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeTag;
    if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wake_.Get(), &event) != 0) {
      (void)fail("epoll_ctl", errno);
    }
  }
  thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
  handle_ = thread_.native_handle();
}

SimLoop::~SimLoop() {
  Stop();
}

void SimLoop::Stop() {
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
  // Dropped outside the lock: a task's captures may post on their way out.
  std::vector<Task> posted;
  {
    const common::MutexLock lock(mutex_);
    posted.swap(posted_);
  }
  posted.clear();
  auto timers = std::move(timers_);
  timerAt_.clear();
  timers.clear();
}

common::Error SimLoop::fail(const char* call, int errnoValue) {
  const common::Error error = common::Error::Wrap(
      std::string("reader-sim loop: ") + call + ": " + rfid::SystemError(errnoValue).Message(),
      rfid::SystemError(errnoValue));
  if (std::string_view(call) != "epoll_ctl") {
    reading_ = false;
    const common::MutexLock lock(mutex_);
    if (!failed_) failed_ = error;
  }
  return error;
}

common::Error SimLoop::FailedWith() const {
  const common::MutexLock lock(mutex_);
  return failed_;
}

std::chrono::nanoseconds SimLoop::CpuTime() const {
  {
    const common::MutexLock lock(mutex_);
    if (stopping_) return {};
  }
  clockid_t clock{};
  timespec used{};
  // The handle stays valid until Stop joins the thread, which this caller does not race.
  if (::pthread_getcpuclockid(handle_, &clock) != 0 || ::clock_gettime(clock, &used) != 0) {
    return {};
  }
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

void SimLoop::Post(Task task) {
  bool wasEmpty = false;
  {
    const common::MutexLock lock(mutex_);
    if (stopping_) return;
    wasEmpty = posted_.empty();
    posted_.push_back(std::move(task));
  }
  // A non-empty list has already woken the loop, which empties it before sleeping again.
  if (wasEmpty) wake_.Signal();
}

void SimLoop::RunAndWait(const Task& task) {
  if (InLoop() || joined_.load()) {
    task();
    return;
  }
  // Told when the posted task has gone, run or dropped unrun by a stop.
  struct Waiter {
    common::Mutex mutex;
    std::condition_variable changed;
    bool ran ABSL_GUARDED_BY(mutex) = false;
    bool gone ABSL_GUARDED_BY(mutex) = false;
  };
  struct Goner {
    explicit Goner(std::shared_ptr<Waiter> told) : waiter(std::move(told)) {}
    Goner(const Goner&) = delete;
    Goner& operator=(const Goner&) = delete;
    ~Goner() {
      {
        const common::MutexLock lock(waiter->mutex);
        waiter->gone = true;
      }
      waiter->changed.notify_all();
    }
    const std::shared_ptr<Waiter> waiter;
  };
  const auto waiter = std::make_shared<Waiter>();
  Post([&task, waiter, goner = std::make_shared<Goner>(waiter)] {
    task();
    const common::MutexLock lock(waiter->mutex);
    waiter->ran = true;
  });
  common::MutexLock lock(waiter->mutex);
  lock.Wait(waiter->changed,
            [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(waiter->mutex) { return waiter->gone; });
  const bool ran = waiter->ran;
  lock.Unlock();
  // Dropped by a stop: nothing runs on the loop any more once its users may stop it.
  if (!ran) task();
}

common::Result<std::uint64_t> SimLoop::Watch(int fd, Handler& handler) {
  assert(InLoop() || joined_.load());
  if (!reading_) return common::Error::New("reader-sim loop: epoll has failed");
  const std::uint64_t id = nextId_++;
  epoll_event event{};
  event.events = Interest(false);
  event.data.u64 = id;
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &event) != 0) return fail("epoll_ctl", errno);
  watched_.emplace(id, Watched{fd, &handler, false});
  return id;
}

common::Error SimLoop::SetWritable(std::uint64_t id, bool writable) {
  assert(InLoop() || joined_.load());
  const auto found = watched_.find(id);
  if (found == watched_.end() || found->second.writable == writable) return {};
  epoll_event event{};
  event.events = Interest(writable);
  event.data.u64 = id;
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, found->second.fd, &event) != 0) {
    return fail("epoll_ctl", errno);
  }
  found->second.writable = writable;
  return {};
}

void SimLoop::Unwatch(std::uint64_t id) {
  assert(InLoop() || joined_.load());
  const auto found = watched_.find(id);
  if (found == watched_.end()) return;
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, found->second.fd, nullptr);
  watched_.erase(found);
}

std::uint64_t SimLoop::At(Clock::time_point when, Task task) {
  assert(InLoop() || joined_.load());
  const std::uint64_t id = nextId_++;
  timers_.emplace(std::make_pair(when, id), std::move(task));
  timerAt_.emplace(id, when);
  return id;
}

void SimLoop::Cancel(std::uint64_t id) {
  assert(InLoop() || joined_.load());
  const auto found = timerAt_.find(id);
  if (found == timerAt_.end()) return;
  timers_.erase({found->second, id});
  timerAt_.erase(found);
}

const timespec* SimLoop::sleepFor(timespec& storage) const {
  if (timers_.empty()) return nullptr;
  const auto left = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  timers_.begin()->first.first - Clock::now())
                                                  .count());
  storage.tv_sec = static_cast<time_t>(left / 1'000'000'000);
  storage.tv_nsec = static_cast<long>(left % 1'000'000'000);
  return &storage;
}

void SimLoop::runTasks() {
  std::vector<Task> tasks;
  {
    const common::MutexLock lock(mutex_);
    tasks.swap(posted_);
  }
  for (Task& task : tasks)
    task();
}

void SimLoop::runTimers() {
  // Only the timers due now: one a callback sets for a moment already past waits for the next
  // turn, so that a timer that keeps setting itself cannot starve the watches and tasks.
  const Clock::time_point now = Clock::now();
  std::vector<std::pair<std::uint64_t, Task>> due;
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    const auto first = timers_.begin();
    due.emplace_back(first->first.second, std::move(first->second));
    timers_.erase(first);
  }
  for (auto& [id, task] : due) {
    // Cancelled by a callback before it in this turn.
    if (timerAt_.erase(id) == 0) continue;
    task();
  }
}

void SimLoop::serveInput() {
  std::array<epoll_event, kEventsPerTurn> events{};
  timespec storage{};
  const timespec* timeout = sleepFor(storage);
  int ready = ::epoll_pwait2(epoll_.Get(), events.data(), kEventsPerTurn, timeout, nullptr);
  if (ready < 0 && errno == ENOSYS) {
    // A kernel before 5.11: timers to the millisecond, rounded up so as not to spin.
    const int millis =
        timeout == nullptr
            ? -1
            : static_cast<int>(std::min<std::int64_t>(
                  60'000,
                  (timeout->tv_sec * 1'000'000'000LL + timeout->tv_nsec + 999'999) / 1'000'000));
    ready = ::epoll_wait(epoll_.Get(), events.data(), kEventsPerTurn, millis);
  }
  if (ready < 0) {
    if (errno != EINTR) (void)fail("epoll_wait", errno);
    return;
  }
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
      found->second.handler->OnReadable();
      found = watched_.find(id);
    }
    if (found != watched_.end() && found->second.writable &&
        (event.events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) {
      found->second.handler->OnWritable();
    }
  }
}

void SimLoop::run(const std::stop_token& stop) {
  loopThread_ = std::this_thread::get_id();
  while (!stop.stop_requested()) {
    if (reading_) {
      serveInput();
    } else {
      // Without epoll only the wake descriptor and the timers pace the loop.
      timespec storage{};
      const timespec* timeout = sleepFor(storage);
      pollfd wake{wake_ ? wake_.Get() : -1, POLLIN, 0};
      timespec fallback{0, 100'000'000};
      (void)::ppoll(&wake, 1, timeout == nullptr ? &fallback : timeout, nullptr);
      if (wake_) wake_.Drain();
    }
    runTimers();
    runTasks();
  }
}

}  // namespace rfid_agent::reader_sim
