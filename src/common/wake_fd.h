#pragma once

#include "common/unique_fd.h"

namespace rfid_agent::common {

// An event descriptor that wakes a poll on another thread: Signal makes it readable, Drain makes
// it quiet again. Neither blocks, and both are safe from any thread.
class WakeFd {
 public:
  // A non-blocking, close-on-exec eventfd; false (with errno set) when none could be made.
  static WakeFd New();

  WakeFd() = default;

  explicit operator bool() const { return static_cast<bool>(fd_); }
  int Get() const { return fd_.Get(); }

  void Signal() const;
  void Drain() const;

 private:
  explicit WakeFd(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
};

}  // namespace rfid_agent::common
