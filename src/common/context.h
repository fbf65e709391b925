#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "common/error.h"
#include "common/mutex.h"

namespace rfid_agent::common {

inline const Error ErrCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

namespace detail {
struct CallbackSlot;
}

// Keeps a callback registered with Context::OnDone. Destroying or releasing it removes the
// callback; if the callback is running on another thread at that moment, it waits for it to
// finish, so whatever the callback captured may be destroyed right after. Release it while
// holding no lock that the callback itself takes.
class [[nodiscard]] Registration {
 public:
  Registration() = default;
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Release(); }

  void Release();

 private:
  friend class Context;
  Registration(std::weak_ptr<Context> owner, std::uint64_t id,
               std::shared_ptr<detail::CallbackSlot> slot);

  std::weak_ptr<Context> owner_;
  std::uint64_t id_ = 0;
  std::shared_ptr<detail::CallbackSlot> slot_;
};

// A node in a cancellation tree, optionally with a deadline. Cancelling a node cancels all
// of its descendants. Create nodes with Background, WithCancel, WithTimeout and WithDeadline.
// Every operation is safe from any thread. Done is one atomic load, cheap enough to ask per tag;
// Err takes the node's lock briefly; Wait and WaitFor block on it. Cancelling runs the node's
// OnDone callbacks, its descendants' among them, on the cancelling thread, in the order they were
// registered, after the lock is released.
//
// A deadline cancels the node with ErrDeadlineExceeded: the process's timer thread does so when
// it passes, and one made with its deadline already passed starts done. Done, Err and the waits
// all see the deadline through that cancellation, so they always agree.
class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no deadline.
  static ContextPtr Background();

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // True once cancelled, by a call, an ancestor or the deadline's timer; never waits.
  bool Done() const { return done_.load(std::memory_order_acquire); }
  // Empty while running; ErrCanceled or ErrDeadlineExceeded (or the reason given) once done.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Waits until done or until the timeout has passed; returns Done().
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  void Wait() const;

  // Runs callback once when the context is done, on the thread that ends it. On a context
  // that is already done the callback runs at once, on this thread.
  Registration OnDone(std::function<void()> callback);

 private:
  friend class Registration;
  friend class TimerService;
  friend std::pair<ContextPtr, CancelFunc> WithDeadlineImpl(const ContextPtr&,
                                                            std::optional<Clock::time_point>);
  struct PrivateTag {};

 public:
  Context(PrivateTag, ContextPtr parent, std::optional<Clock::time_point> deadline);

 private:
  // Both take mutex_; Cancel runs the callbacks after releasing it.
  void Cancel(const Error& reason) ABSL_LOCKS_EXCLUDED(mutex_);
  void RemoveCallback(std::uint64_t id) ABSL_LOCKS_EXCLUDED(mutex_);

  const ContextPtr parent_;
  const std::optional<Clock::time_point> deadline_;

  mutable Mutex mutex_;
  mutable std::condition_variable done_cv_;
  // Set under mutex_, after err_, and read without it; once true it stays so.
  std::atomic<bool> done_ = false;
  Error err_ ABSL_GUARDED_BY(mutex_);
  std::uint64_t next_callback_id_ ABSL_GUARDED_BY(mutex_) = 1;
  std::map<std::uint64_t, std::shared_ptr<detail::CallbackSlot>> callbacks_ ABSL_GUARDED_BY(mutex_);
  Registration parent_registration_ ABSL_GUARDED_BY(mutex_);
  std::uint64_t timer_id_ ABSL_GUARDED_BY(mutex_) = 0;
};

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                               Context::Clock::time_point deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent,
                                              std::chrono::nanoseconds timeout);

}  // namespace rfid_agent::common
