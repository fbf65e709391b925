#include "common/context.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "common/timer_service.h"

namespace rfid_agent::common {

namespace detail {
// One registered callback. The recursive mutex is held while the callback runs, so a
// Registration released on another thread waits for it, and one released from inside the
// callback itself does not deadlock.
struct CallbackSlot {
  explicit CallbackSlot(std::function<void()> registered) : callback(std::move(registered)) {}

  RecursiveMutex mutex;
  std::function<void()> callback ABSL_GUARDED_BY(mutex);
};
}  // namespace detail

namespace {
// now + timeout, held at the clock's end rather than wrapping into the past: the largest
// duration means no time limit.
Context::Clock::time_point After(std::chrono::nanoseconds timeout) {
  const auto now = Context::Clock::now();
  const auto step = std::chrono::duration_cast<Context::Clock::duration>(timeout);
  if (step > Context::Clock::time_point::max() - now) return Context::Clock::time_point::max();
  return now + step;
}
}  // namespace

Registration::Registration(std::weak_ptr<Context> owner, std::uint64_t id,
                           std::shared_ptr<detail::CallbackSlot> slot)
    : owner_(std::move(owner)), id_(id), slot_(std::move(slot)) {}

Registration::Registration(Registration&& other) noexcept
    : owner_(std::move(other.owner_)), id_(other.id_), slot_(std::move(other.slot_)) {}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::move(other.owner_);
    id_ = other.id_;
    slot_ = std::move(other.slot_);
  }
  return *this;
}

void Registration::Release() {
  if (!slot_) return;
  if (const auto owner = owner_.lock()) owner->RemoveCallback(id_);
  {
    // Waits here while the callback runs on another thread.
    const RecursiveMutexLock lock(slot_->mutex);
    slot_->callback = nullptr;
  }
  slot_.reset();
  owner_.reset();
}

Context::Context(PrivateTag, ContextPtr parent, std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

Context::~Context() {
  if (timer_id_ != 0) TimerService::Instance().Remove(*deadline_, timer_id_);
}

ContextPtr Context::Background() {
  static const ContextPtr background =
      std::make_shared<Context>(PrivateTag{}, nullptr, std::nullopt);
  return background;
}

Error Context::Err() const {
  const MutexLock lock(mutex_);
  return err_;
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  const auto until = After(timeout);
  const auto ended = [this] { return done_.load(std::memory_order_relaxed); };
  MutexLock lock(mutex_);
  if (deadline_ && *deadline_ <= until) {
    // The deadline's timer ends the context first, and that ends this wait.
    lock.Wait(done_cv_, ended);
  } else {
    lock.WaitUntil(done_cv_, until, ended);
  }
  return ended();
}

void Context::Wait() const {
  // A deadline, too, ends the wait: its timer cancels the context.
  MutexLock lock(mutex_);
  lock.Wait(done_cv_, [this] { return done_.load(std::memory_order_relaxed); });
}

Registration Context::OnDone(std::function<void()> callback) {
  MutexLock lock(mutex_);
  if (done_.load(std::memory_order_relaxed)) {
    lock.Unlock();
    callback();
    return {};
  }
  auto slot = std::make_shared<detail::CallbackSlot>(std::move(callback));
  const std::uint64_t id = next_callback_id_++;
  callbacks_.emplace(id, slot);
  return Registration(weak_from_this(), id, std::move(slot));
}

void Context::RemoveCallback(std::uint64_t id) {
  const MutexLock lock(mutex_);
  callbacks_.erase(id);
}

void Context::Cancel(const Error& reason) {
  std::map<std::uint64_t, std::shared_ptr<detail::CallbackSlot>> callbacks;
  Registration parent_registration;
  std::uint64_t timer_id = 0;
  {
    const MutexLock lock(mutex_);
    if (done_.load(std::memory_order_relaxed)) return;
    err_ = reason;
    done_.store(true, std::memory_order_release);
    callbacks.swap(callbacks_);
    parent_registration = std::move(parent_registration_);
    std::swap(timer_id, timer_id_);
  }
  done_cv_.notify_all();
  if (timer_id != 0) TimerService::Instance().Remove(*deadline_, timer_id);
  parent_registration.Release();
  for (const auto& [id, slot] : callbacks) {
    const RecursiveMutexLock slot_lock(slot->mutex);
    // Moved out first: the callback may release its own registration while it runs.
    const std::function<void()> callback = std::move(slot->callback);
    slot->callback = nullptr;
    if (callback) callback();
  }
}

std::pair<ContextPtr, CancelFunc> WithDeadlineImpl(
    const ContextPtr& parent, std::optional<Context::Clock::time_point> deadline) {
  const ContextPtr& base = parent ? parent : Context::Background();
  if (base->deadline_ && (!deadline || *base->deadline_ < *deadline)) deadline = base->deadline_;
  auto child = std::make_shared<Context>(Context::PrivateTag{}, base, deadline);
  std::weak_ptr<Context> weak_child = child;
  Context* const parent_raw = base.get();
  // The parent is alive while its callbacks run, and the child keeps its parent alive.
  Registration registration = base->OnDone([weak_child, parent_raw] {
    if (const auto alive = weak_child.lock()) alive->Cancel(parent_raw->Err());
  });
  {
    const MutexLock lock(child->mutex_);
    if (!child->done_.load(std::memory_order_relaxed)) {
      child->parent_registration_ = std::move(registration);
    }
  }
  // A deadline already passed ends the context now rather than when the timer thread comes to
  // it, so Done never reports it running.
  if (deadline && Context::Clock::now() >= *deadline) {
    child->Cancel(ErrDeadlineExceeded);
  } else if (deadline) {
    const std::uint64_t timer_id = TimerService::Instance().Add(*deadline, weak_child);
    const MutexLock lock(child->mutex_);
    if (child->done_.load(std::memory_order_relaxed)) {
      TimerService::Instance().Remove(*deadline, timer_id);
    } else {
      child->timer_id_ = timer_id;
    }
  }
  CancelFunc cancel = [weak_child] {
    if (const auto alive = weak_child.lock()) alive->Cancel(ErrCanceled);
  };
  return {std::move(child), std::move(cancel)};
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  return WithDeadlineImpl(parent, std::nullopt);
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                               Context::Clock::time_point deadline) {
  return WithDeadlineImpl(parent, deadline);
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent,
                                              std::chrono::nanoseconds timeout) {
  return WithDeadlineImpl(parent, After(timeout));
}

}  // namespace rfid_agent::common
