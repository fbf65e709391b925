#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "common/wake_fd.h"

namespace rfid_agent::reader_sim {

// The simulators' own event loop: one thread waiting on many sockets (epoll), with timers to the
// nanosecond and tasks posted from other threads. Any number of simulated readers may share one,
// so that hundreds of them need no thread each.
//
// It is not the agent's reader loop on purpose: that one reports to the agent's watchdog and
// fails the agent on an epoll error, neither of which a simulator living in a test or benchmark
// process beside the agent may do. A failing epoll call here ends the loop's reading (the error
// is kept in FailedWith) and the loop goes on running tasks and timers, so no waiter hangs.
//
// Post and RunAndWait may be called from any thread. Watch, SetWritable, Unwatch, At and Cancel
// are for the loop's own thread (a posted task or a callback), so that an owner that removes a
// watch or a timer there never sees its callback afterwards.
class SimLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  SimLoop();
  // Stops the loop.
  ~SimLoop();
  SimLoop(const SimLoop&) = delete;
  SimLoop& operator=(const SimLoop&) = delete;

  // Runs task on the loop's thread soon, after the tasks posted before it; dropped unrun once
  // the loop is stopped.
  void Post(Task task);
  // Runs task on the loop's thread and returns once it has run: at once when called there, and
  // on the caller's thread when the loop has stopped (nothing runs on it any more then).
  void RunAndWait(const Task& task);
  // Ends the thread after the turn under way and joins it; waiting tasks and timers are dropped.
  // Idempotent; not from the loop's own thread.
  void Stop();
  bool InLoop() const { return std::this_thread::get_id() == loopThread_.load(); }

  // What a watched descriptor calls when it is ready.
  class Handler {
   public:
    // Input has arrived, the peer closed its side or the socket failed.
    virtual void OnReadable() = 0;
    // The socket takes more bytes (only while asked for with SetWritable).
    virtual void OnWritable() = 0;

   protected:
    ~Handler() = default;
  };

  // Calls handler whenever fd is ready (level-triggered); fd and handler stay valid until
  // Unwatch, which a callback may also call for its own watch.
  [[nodiscard]] common::Result<std::uint64_t> Watch(int fd, Handler& handler);
  [[nodiscard]] common::Error SetWritable(std::uint64_t id, bool writable);
  void Unwatch(std::uint64_t id);
  // Calls task once at when, unless Cancel comes first.
  std::uint64_t At(Clock::time_point when, Task task);
  void Cancel(std::uint64_t id);

  // The epoll failure that ended the loop's reading; empty while it reads.
  common::Error FailedWith() const;
  // CPU time the loop's thread has used so far (user and system); zero once it has stopped, so
  // that a benchmark can say what its simulators cost.
  std::chrono::nanoseconds CpuTime() const;

 private:
  struct Watched {
    int fd = -1;
    Handler* handler = nullptr;
    bool writable = false;
  };

  void run(const std::stop_token& stop);
  void serveInput();
  void runTasks();
  void runTimers();
  // How long the next wait may last: until the next timer, or for ever (nullptr).
  const timespec* sleepFor(timespec& storage) const;
  common::Error fail(const char* call, int errnoValue);

  common::UniqueFd epoll_;
  common::WakeFd wake_;
  mutable common::Mutex mutex_;
  std::vector<Task> posted_ ABSL_GUARDED_BY(mutex_);
  bool stopping_ ABSL_GUARDED_BY(mutex_) = false;
  common::Error failed_ ABSL_GUARDED_BY(mutex_);
  std::atomic<std::thread::id> loopThread_{};
  std::atomic<bool> joined_{false};
  // Loop thread only.
  bool reading_ = true;
  std::uint64_t nextId_ = 1;
  std::unordered_map<std::uint64_t, Watched> watched_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, Task> timers_;
  std::unordered_map<std::uint64_t, Clock::time_point> timerAt_;
  // The thread's, for its CPU clock; set once, right after it starts.
  pthread_t handle_{};
  std::jthread thread_;  // last member: started after, stopped before the rest
};

}  // namespace rfid_agent::reader_sim
