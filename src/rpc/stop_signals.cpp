#include "rpc/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace rfid_agent::rpc {

namespace {

// The process-wide self-pipe. Created once and never closed: a handler running late on another
// thread must never write to a descriptor that was closed and reused.
struct SignalPipe {
  int read = -1;
  int write = -1;
  SignalPipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
};

SignalPipe& Pipe() {
  static SignalPipe pipe;
  return pipe;
}

std::atomic<int> gSignalWriteFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnStopSignal(int) {
  const int savedErrno = errno;
  const int fd = gSignalWriteFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char mark = 1;
    // A full pipe means a signal is already pending: nothing is lost.
    [[maybe_unused]] const ssize_t written = ::write(fd, &mark, 1);
  }
  errno = savedErrno;
}

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : StopSignals::kSignals)
    sigaddset(&set, signal);
  return set;
}

void Drain(int fd) {
  char buffer[64];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(std::function<void()> onSignal) : onSignal_(std::move(onSignal)) {
  const SignalPipe& pipe = Pipe();
  Drain(pipe.read);  // marks left from an earlier subscription
  gSignalWriteFd.store(pipe.write);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    sigaction(kSignals[i], &action, &previous_[i]);
  }
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ >= 0) watcher_ = std::jthread([this, fd = pipe.read] { watch(fd); });
  // Last, with the handler and the watcher in place: a signal pending since BlockStopSignals
  // is delivered to this thread before pthread_sigmask returns, and its mark waits in the pipe.
  const sigset_t set = StopSignalSet();
  pthread_sigmask(SIG_UNBLOCK, &set, &previousMask_);
}

StopSignals::~StopSignals() {
  // The thread's earlier mask comes back before the earlier actions do: in the agent it blocks
  // the signals, so a late one stays pending rather than killing a process that is already
  // ending in order.
  pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    sigaction(kSignals[i], &previous_[i], nullptr);
  }
  gSignalWriteFd.store(-1);
  if (wakeFd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
  watcher_ = std::jthread();
  ::close(wakeFd_);
}

void StopSignals::watch(int signalFd) {
  bool fired = false;
  while (true) {
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      Drain(signalFd);
      if (!fired) {
        fired = true;
        onSignal_();
      }
    }
  }
}

}  // namespace rfid_agent::rpc
