#pragma once

#include <cstdint>
#include <utility>

#include "rfid/event_loop.h"

namespace rfid_agent::rfid {

// A timer of an event loop that belongs to its handle: dropping or replacing the handle cancels
// it, so an owner never sees a callback for a timer it let go. Loop thread only, like the
// loop's own timers.
class LoopTimer {
 public:
  LoopTimer() = default;
  LoopTimer(EventLoop& loop, EventLoop::Clock::time_point when, EventLoop::Task task)
      : loop_(&loop), id_(loop.At(when, std::move(task))) {}
  ~LoopTimer() { Cancel(); }
  LoopTimer(LoopTimer&& other) noexcept
      : loop_(std::exchange(other.loop_, nullptr)), id_(std::exchange(other.id_, 0)) {}
  LoopTimer& operator=(LoopTimer&& other) noexcept {
    if (this != &other) {
      Cancel();
      loop_ = std::exchange(other.loop_, nullptr);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  // Whether the timer is set and has not fired yet.
  bool Armed() const { return loop_ != nullptr && loop_->TimerPending(id_); }
  void Cancel() {
    if (loop_ != nullptr) loop_->CancelTimer(std::exchange(id_, 0));
    loop_ = nullptr;
  }

 private:
  EventLoop* loop_ = nullptr;
  std::uint64_t id_ = 0;
};

}  // namespace rfid_agent::rfid
