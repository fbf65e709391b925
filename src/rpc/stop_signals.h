#pragma once

#include <array>
#include <csignal>
#include <functional>
#include <thread>

namespace rfid_agent::rpc {

// Blocks the stop signals in the calling thread, so that threads it starts later inherit the
// block. Called first thing in main: a stop signal that arrives before the runner subscribes
// then waits, pending, instead of killing the process; StopSignals takes it up.
void BlockStopSignals();

// Subscribes to the stop signals for its lifetime: SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGABRT
// (SIGKILL cannot be caught). The first signal calls onSignal, on a thread of its own; later
// ones are absorbed. The signal handler itself only writes one byte to a pipe. The constructing
// thread unblocks the signals once the handler is in place, so one left pending since
// BlockStopSignals is delivered then; the destructor restores that thread's mask, so it must run
// on the same thread. One subscription at a time per process.
class StopSignals {
 public:
  static constexpr std::array<int, 5> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT};

  explicit StopSignals(std::function<void()> onSignal);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void watch(int signalFd);

  std::function<void()> onSignal_;
  std::array<struct sigaction, kSignals.size()> previous_{};
  sigset_t previousMask_{};
  int wakeFd_ = -1;
  std::jthread watcher_;
};

}  // namespace rfid_agent::rpc
