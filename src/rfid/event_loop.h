#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/unique_fd.h"
#include "common/wake_fd.h"

namespace rfid_agent::rfid {

// One thread waiting on many sockets at once (epoll), with timers and tasks posted from other
// threads. Everything an owner registers runs on the loop's thread, one callback at a time, so
// state touched only from there needs no lock.
//
// Post may be called from any thread. Watch, Unwatch, At and CancelTimer are for the loop's own
// thread (inside a posted task or callback): an owner that registers and removes there never
// sees a callback after its removal, without any handshake.
class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  EventLoop();
  // Stops the thread; tasks still waiting are dropped unrun.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs task on the loop's thread soon, after the tasks posted before it.
  void Post(Task task);
  bool InLoop() const { return std::this_thread::get_id() == thread_.get_id(); }

  // What a watched descriptor calls when it has input.
  class Reader {
   public:
    virtual void OnReadable() = 0;

   protected:
    ~Reader() = default;
  };

  // Calls reader.OnReadable whenever fd has input or was closed by the peer (level-triggered: as
  // long as input is left). fd and reader must stay valid until Unwatch, which a callback may
  // also call for its own watch. Returns 0 when epoll refuses the descriptor.
  std::uint64_t Watch(int fd, Reader& reader);
  void Unwatch(std::uint64_t id);
  // Calls task once this turn's input has all been read: work that many readers' input adds to
  // is done once per turn instead of once per reader.
  void AtTurnEnd(Task task) { turnEnd_.push_back(std::move(task)); }
  // Calls task once at when; CancelTimer before that prevents it.
  std::uint64_t At(Clock::time_point when, Task task);
  void CancelTimer(std::uint64_t id);

 private:
  struct Watched {
    int fd = -1;
    Reader* reader = nullptr;
  };

  void run(const std::stop_token& stop);
  void runTasks();
  void runTurnEnd();
  void runTimers();
  // Milliseconds epoll may sleep until the next timer; -1 without timers.
  int sleepMillis() const;

  common::UniqueFd epoll_;
  common::WakeFd wake_;
  common::Mutex mutex_;
  std::vector<Task> posted_ ABSL_GUARDED_BY(mutex_);
  // Loop thread only.
  std::uint64_t nextId_ = 1;
  std::unordered_map<std::uint64_t, Watched> watched_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, Task> timers_;
  std::unordered_map<std::uint64_t, Clock::time_point> timerAt_;
  std::vector<Task> turnEnd_;
  std::jthread thread_;  // last member: started after, stopped before the rest
};

// The process's reader loops: a small fixed set shared by every scan run, so the agent's
// threads do not grow with its readers. key spreads owners over them (a thing id).
EventLoop& ReaderLoop(std::uint64_t key);
// How many reader loops the process runs.
inline constexpr std::size_t kReaderLoops = 1;

}  // namespace rfid_agent::rfid
