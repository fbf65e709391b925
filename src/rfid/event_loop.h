#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/progress_monitor.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "common/wake_fd.h"

namespace rfid_agent::rfid {

// How an event loop is told apart and paced.
struct EventLoopSettings {
  // Its name with the progress monitor.
  std::string name = "reader loop";
  // After a turn that read input, how long the loop lets more of it arrive before it looks
  // again: a reader streams one small frame at a time, and a wake-up per frame costs far more
  // than the frame. A posted task or a due timer ends the wait early, a link awaiting a stop's
  // answer holds it off; zero waits never. 10 ms reads a reader at 1000 frames/s ten frames at
  // a time, for about 40 % less CPU than 5 ms; the slowest reads of a hundred busy readers did
  // not move, as they wait on the gateway's answers, tens of milliseconds.
  std::chrono::microseconds gather{10000};
};

// One thread waiting on many sockets at once (epoll), with timers and tasks posted from other
// threads. Everything an owner registers runs on the loop's thread, one callback at a time, so
// state touched only from there needs no lock.
//
// Post may be called from any thread. Watch, WatchWritable, Unwatch, At, CancelTimer and
// TimerPending are for the loop's own thread (inside a posted task or callback): an owner that
// registers and removes there never sees a callback after its removal, without any handshake.
// They assert it (in builds with assertions).
//
// Its owner stops it once every user has ended its work on it: Stop joins the thread, and from
// then on a Post is dropped at once, so a late poster (a thread that ends beside the loop, a
// cancellation callback) needs no handshake with the stop, only a shared hold on the object.
//
// A turn that read input is followed by a short wait (EventLoopSettings::gather) for the wake
// descriptor alone, so that the links' next frames arrive together and are read in one go;
// only a posted task, a due timer or a stop ends it early.
//
// The loop checks in with the progress monitor under its settings' name: busy while a turn runs,
// idle while it waits, so a callback that wedges it shows as stuck. A failing epoll call is logged
// with its errno and raised as an internal failure, which ends the agent; the loop then goes on
// running tasks and timers without reading, so whatever waits on it still ends.
class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  explicit EventLoop(common::ProgressMonitor& monitor = common::ProgressMonitor::Global(),
                     EventLoopSettings settings = {});
  // Stops the loop unless it was.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs task on the loop's thread soon, after the tasks posted before it: after the callback
  // under way, before the rest of its turn's. Once the loop has been stopped (or is being
  // stopped) the task is dropped unrun, here and now.
  void Post(Task task);
  // Ends the thread after the turn under way and waits for it; tasks and timers still waiting
  // are dropped unrun, on the caller's thread. Idempotent; not from the loop's own
  // thread. The watches stay registered, for their owners to remove.
  void Stop();
  bool InLoop() const { return std::this_thread::get_id() == loopThread_.load(); }
  // Whether loop-bound state may be touched here: on the loop's thread, or anywhere once the
  // loop has stopped and nothing runs on it any more.
  bool IsThreadSafe() const { return InLoop() || joined_.load(); }

  // What a watched descriptor calls when it is ready.
  class Handler {
   public:
    // Input has arrived, the peer closed its side, or the socket failed.
    virtual void OnReadable() = 0;
    // The socket takes more bytes (only while asked for with WatchWritable).
    virtual void OnWritable() = 0;

   protected:
    ~Handler() = default;
  };

  // Calls handler.OnReadable whenever fd has input or was closed by the peer (level-triggered: as
  // long as input is left). fd and handler must stay valid until Unwatch, which a callback may
  // also call for its own watch. A refusal by epoll is a loop failure (see above) and returned.
  [[nodiscard]] common::Result<std::uint64_t> Watch(int fd, Handler& handler);
  // Said by a handler whose next input should not wait for more to gather: it stopped reading
  // with input still there (its share of the turn used up). The next turn looks at once. Loop
  // thread only.
  void ServeAgainAtOnce() {
    assert(InLoop());
    serveAtOnce_ = true;
  }
  // Keeps the loop from gathering while it is held: a link waiting for an answer that someone
  // waits on (a stop's) has it read as soon as it arrives, however busy the other links keep
  // the loop. Made and let go on the loop's thread; must not outlive its loop.
  class GatherOff {
   public:
    GatherOff() = default;
    explicit GatherOff(EventLoop& loop);
    GatherOff(GatherOff&& other) noexcept;
    GatherOff& operator=(GatherOff&& other) noexcept;
    ~GatherOff();
    bool Held() const { return loop_ != nullptr; }

   private:
    void release();
    EventLoop* loop_ = nullptr;
  };
  // Whether handler.OnWritable is called as long as the descriptor takes more bytes.
  [[nodiscard]] common::Error WatchWritable(std::uint64_t id, bool writable);
  void Unwatch(std::uint64_t id);
  // Calls task once at when; CancelTimer before that prevents it.
  std::uint64_t At(Clock::time_point when, Task task);
  void CancelTimer(std::uint64_t id);
  // Whether the timer is set and has not fired yet.
  bool TimerPending(std::uint64_t id) const {
    assert(IsThreadSafe());
    return timerAt_.contains(id);
  }

 private:
  struct Watched {
    int fd = -1;
    Handler* handler = nullptr;
    bool writable = false;
  };

  void run(const std::stop_token& stop);
  // Waits for input and hands it to the watches; how many it served, or -1 once epoll has
  // failed.
  int serveInput(int timeoutMillis);
  // Waits up to the gather time, or until the next timer or a post, whichever comes first.
  void letInputGather();
  // After epoll failed: waits for posted tasks or the next timer only.
  void waitForTasks(int timeoutMillis);
  void runTasks();
  void runTimers();
  // Milliseconds epoll may sleep until the next timer; -1 without timers.
  int sleepMillis() const;
  // Logs and raises a failed epoll call; returns it as an error.
  common::Error failed(const char* call, int errnoValue);

  const std::chrono::microseconds gather_;
  common::UniqueFd epoll_;
  common::WakeFd wake_;
  common::Heartbeat heartbeat_;
  common::Mutex mutex_;
  std::vector<Task> posted_ ABSL_GUARDED_BY(mutex_);
  // Whether posted_ may hold tasks: looked at between the handlers of a turn without the lock.
  std::atomic<bool> tasksWaiting_{false};
  // Set by Stop: Post drops from then on.
  bool stopping_ ABSL_GUARDED_BY(mutex_) = false;
  // The loop's thread, apart from the jthread that a join rewrites, so that any thread may ask.
  std::atomic<std::thread::id> loopThread_{};
  // The thread has been joined: loop-bound state belongs to whoever holds the loop.
  std::atomic<bool> joined_{false};
  // Loop thread only.
  bool epollFailed_ = false;
  // A handler of this turn asked for the next turn at once (ServeAgainAtOnce).
  bool serveAtOnce_ = false;
  int gatherOffHolds_ = 0;  // GatherOff objects alive
  std::uint64_t nextId_ = 1;
  std::unordered_map<std::uint64_t, Watched> watched_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, Task> timers_;
  std::unordered_map<std::uint64_t, Clock::time_point> timerAt_;
  std::jthread thread_;  // last member: started after, stopped before the rest
};

}  // namespace rfid_agent::rfid
