#include "rfid/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/internal_failure.h"
#include "common/mutex.h"
#include "common/progress_monitor.h"
#include "common/unique_fd.h"

namespace rfid_agent::rfid {
namespace {

using namespace std::chrono_literals;

// A flag raised on one thread and awaited on another, with a deadline.
class Signal {
 public:
  // Notifies under the lock: the waiter may destroy the signal as soon as it sees it raised.
  void Raise() {
    const common::MutexLock lock(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout = 900ms) {
    common::MutexLock lock(mutex_);
    return lock.WaitFor(changed_, timeout,
                        [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return raised_; });
  }

 private:
  common::Mutex mutex_;
  std::condition_variable changed_;
  bool raised_ ABSL_GUARDED_BY(mutex_) = false;
};

TEST(EventLoopTest, TasksPostedFromManyThreadsRunOnTheLoopInEachPostersOrder) {
  EventLoop loop;
  constexpr int kPosters = 4;
  constexpr int kTasks = 500;
  // Touched only on the loop's thread.
  std::vector<std::vector<int>> seen(kPosters);
  std::atomic<int> offLoop{0};
  {
    std::vector<std::jthread> posters;
    for (int poster = 0; poster < kPosters; ++poster) {
      posters.emplace_back([&, poster] {
        for (int task = 0; task < kTasks; ++task) {
          loop.Post([&, poster, task] {
            if (!loop.InLoop()) ++offLoop;
            seen[static_cast<std::size_t>(poster)].push_back(task);
          });
        }
      });
    }
  }
  Signal done;
  loop.Post([&done] { done.Raise(); });
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(offLoop.load(), 0);
  for (const std::vector<int>& tasks : seen) {
    ASSERT_EQ(tasks.size(), static_cast<std::size_t>(kTasks));
    for (int task = 0; task < kTasks; ++task)
      EXPECT_EQ(tasks[static_cast<std::size_t>(task)], task);
  }
}

TEST(EventLoopTest, TimersRunInTheOrderOfTheirTimesAndACancelledOneNever) {
  EventLoop loop;
  std::vector<int> fired;  // loop thread only
  Signal done;
  loop.Post([&] {
    const auto now = EventLoop::Clock::now();
    loop.At(now + 30ms, [&] { fired.push_back(3); });
    const std::uint64_t cancelled = loop.At(now + 20ms, [&] { fired.push_back(99); });
    loop.At(now + 10ms, [&] { fired.push_back(1); });
    loop.At(now + 40ms, [&] { done.Raise(); });
    loop.CancelTimer(cancelled);
  });
  ASSERT_TRUE(done.Wait());
  Signal checked;
  std::vector<int> copy;
  loop.Post([&] {
    copy = fired;
    checked.Raise();
  });
  ASSERT_TRUE(checked.Wait());
  EXPECT_EQ(copy, (std::vector<int>{1, 3}));
}

// Reads one byte per call and removes its own watch after the third.
class ByteReader final : public EventLoop::Handler {
 public:
  ByteReader(EventLoop& loop, int fd) : loop_(loop), fd_(fd) {}
  void Watch() { id_ = loop_.Watch(fd_, *this).value(); }
  void OnWritable() override {}
  void OnReadable() override {
    char byte = 0;
    if (::read(fd_, &byte, 1) == 1) bytes_.push_back(byte);
    if (bytes_.size() == 3) loop_.Unwatch(id_);
  }
  std::string bytes_;  // loop thread only

 private:
  EventLoop& loop_;
  int fd_;
  std::uint64_t id_ = 0;
};

TEST(EventLoopTest, AWatchCallsItsReaderUntilItRemovesItselfFromTheCallback) {
  EventLoop loop;
  int fds[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  const common::UniqueFd ours(fds[0]);
  const common::UniqueFd theirs(fds[1]);
  ByteReader reader(loop, ours.Get());
  loop.Post([&reader] { reader.Watch(); });
  ASSERT_EQ(::write(theirs.Get(), "abcdef", 6), 6);
  // Level-triggered: the bytes left after each read call the reader again, until it unwatches.
  std::string bytes;
  const auto deadline = std::chrono::steady_clock::now() + 900ms;
  while (bytes.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    Signal read;
    loop.Post([&] {
      bytes = reader.bytes_;
      read.Raise();
    });
    ASSERT_TRUE(read.Wait());
  }
  ASSERT_EQ(bytes, "abc");
  // Three bytes are still waiting, yet the reader is never called again.
  for (int turn = 0; turn < 5; ++turn) {
    Signal read;
    loop.Post([&] {
      bytes = reader.bytes_;
      read.Raise();
    });
    ASSERT_TRUE(read.Wait());
  }
  EXPECT_EQ(bytes, "abc");
}

// Records what each call reads, and tells of the first read.
class ChunkReader final : public EventLoop::Handler {
 public:
  // chunk: the most bytes one call reads; a call that fills it says input is left.
  ChunkReader(EventLoop& loop, int fd, std::size_t chunk = 64)
      : loop_(loop), fd_(fd), chunk_(chunk) {}
  void Watch() { id_ = loop_.Watch(fd_, *this).value(); }
  void Unwatch() { loop_.Unwatch(id_); }
  void OnWritable() override {}
  void OnReadable() override {
    char bytes[64];
    const ssize_t got = ::read(fd_, bytes, std::min(chunk_, sizeof bytes));
    if (got > 0) reads_.emplace_back(bytes, static_cast<std::size_t>(got));
    if (got == static_cast<ssize_t>(chunk_)) loop_.ServeAgainAtOnce();
    if (reads_.size() == 1) firstRead_.Raise();
    if (reads_.size() == awaited_) allRead_.Raise();
  }
  std::vector<std::string> reads_;  // loop thread only
  Signal firstRead_;
  std::size_t awaited_ = 0;  // set before the first read
  Signal allRead_;           // raised at the awaited_-th read

 private:
  EventLoop& loop_;
  int fd_;
  std::size_t chunk_;
  std::uint64_t id_ = 0;
};

// An idle loop reads the first input at once. After a turn that read input it lets more
// arrive, so that what came in the meantime is read in one go; a posted task or a timer falling
// due ends that wait early, whatever its bound (here far beyond the test's deadlines).
TEST(EventLoopTest, AfterInputMoreGathersUntilATaskOrATimerIsDue) {
  EventLoop loop(common::ProgressMonitor::Global(), {.name = "reader loop", .gather = 30s});
  int fds[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  const common::UniqueFd ours(fds[0]);
  const common::UniqueFd theirs(fds[1]);
  ChunkReader reader(loop, ours.Get());
  loop.Post([&reader] { reader.Watch(); });
  ASSERT_EQ(::write(theirs.Get(), "a", 1), 1);
  ASSERT_TRUE(reader.firstRead_.Wait());

  // The loop is gathering now: three writes wait for the task that ends the wait.
  for (const char* chunk : {"b", "c", "d"})
    ASSERT_EQ(::write(theirs.Get(), chunk, 1), 1);
  Signal posted;
  Signal timed;
  loop.Post([&] {
    posted.Raise();
    // The loop gathers again after the turn that reads them, until this timer is due. (Posted
    // while the first read's turn was still under way, this task runs in that turn, and the
    // timer is what ends the gather.)
    loop.At(EventLoop::Clock::now() + 50ms, [&] { timed.Raise(); });
  });
  ASSERT_TRUE(posted.Wait());
  EXPECT_TRUE(timed.Wait());
  std::vector<std::string> reads;
  Signal gone;
  loop.Post([&] {
    reads = reader.reads_;
    reader.Unwatch();
    gone.Raise();
  });
  ASSERT_TRUE(gone.Wait());
  EXPECT_EQ(reads, (std::vector<std::string>{"a", "bcd"}));
}

// A handler that stopped with input left is served again at once: gathering would only let a
// fast link's backlog grow.
TEST(EventLoopTest, InputLeftUnreadIsReadWithoutGathering) {
  EventLoop loop(common::ProgressMonitor::Global(), {.name = "reader loop", .gather = 30s});
  int fds[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  const common::UniqueFd ours(fds[0]);
  const common::UniqueFd theirs(fds[1]);
  ChunkReader reader(loop, ours.Get(), 1);
  reader.awaited_ = 4;
  ASSERT_EQ(::write(theirs.Get(), "abcd", 4), 4);
  loop.Post([&reader] { reader.Watch(); });
  // Four turns of one byte each, with no 30 s wait between them.
  ASSERT_TRUE(reader.allRead_.Wait());
  Signal gone;
  loop.Post([&] {
    EXPECT_EQ(reader.reads_, (std::vector<std::string>{"a", "b", "c", "d"}));
    reader.Unwatch();
    gone.Raise();
  });
  ASSERT_TRUE(gone.Wait());
}

// A task posted during a turn runs right after the callback under way, not after every other
// link of the turn: a stop or a gateway's answer does not wait behind hundreds of readers.
TEST(EventLoopTest, ATaskPostedDuringATurnRunsBeforeTheTurnsNextCallback) {
  EventLoop loop;
  std::vector<std::string> order;  // loop thread only
  Signal allRan;
  struct Reader final : EventLoop::Handler {
    Reader(EventLoop& loop, std::vector<std::string>& order, Signal& allRan, std::string name,
           int fd)
        : loop_(loop), order_(order), allRan_(allRan), name_(std::move(name)), fd_(fd) {}
    void OnWritable() override {}
    void OnReadable() override {
      char byte = 0;
      if (::read(fd_, &byte, 1) != 1) return;
      record(name_);
      // The first reader served posts; the task must come before the second.
      if (order_.size() == 1) loop_.Post([this] { record("task"); });
    }
    void record(std::string name) {
      order_.push_back(std::move(name));
      if (order_.size() == 3) allRan_.Raise();
    }
    EventLoop& loop_;
    std::vector<std::string>& order_;
    Signal& allRan_;
    std::string name_;
    int fd_;
    std::uint64_t id_ = 0;
  };
  std::vector<common::UniqueFd> ends;
  std::vector<std::unique_ptr<Reader>> readers;
  for (const char* name : {"a", "b"}) {
    int fds[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    ends.emplace_back(fds[0]);
    ends.emplace_back(fds[1]);
    readers.push_back(std::make_unique<Reader>(loop, order, allRan, name, fds[0]));
    // Input before the watch: the first turn serves both readers.
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
  }
  loop.Post([&] {
    for (const auto& reader : readers)
      reader->id_ = loop.Watch(reader->fd_, *reader).value();
  });
  ASSERT_TRUE(allRan.Wait());
  Signal checked;
  loop.Post([&] {
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[1], "task");
    EXPECT_NE(order[0], order[2]);
    for (const auto& reader : readers)
      loop.Unwatch(reader->id_);
    checked.Raise();
  });
  ASSERT_TRUE(checked.Wait());
}

// Counts the calls that say a socket takes more bytes.
class WriteWatcher final : public EventLoop::Handler {
 public:
  explicit WriteWatcher(EventLoop& loop) : loop_(loop) {}
  common::Error Watch(int fd) {
    const common::Result<std::uint64_t> id = loop_.Watch(fd, *this);
    if (!id.ok()) return id.error();
    id_ = *id;
    return {};
  }
  common::Error Writable(bool on) { return loop_.WatchWritable(id_, on); }
  void Unwatch() { loop_.Unwatch(id_); }
  void OnReadable() override {}
  void OnWritable() override {
    if (++writable_ == 3) (void)Writable(false);
  }
  int writable_ = 0;  // loop thread only

 private:
  EventLoop& loop_;
  std::uint64_t id_ = 0;
};

// Room to write is told only while asked for, and asking stops from the callback itself.
TEST(EventLoopTest, WritableIsToldOnlyWhileAskedFor) {
  EventLoop loop;
  int fds[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  const common::UniqueFd ours(fds[0]);
  const common::UniqueFd theirs(fds[1]);
  WriteWatcher watcher(loop);
  Signal watching;
  loop.Post([&] {
    EXPECT_FALSE(watcher.Watch(ours.Get()));
    EXPECT_FALSE(watcher.Writable(true));
    watching.Raise();
  });
  ASSERT_TRUE(watching.Wait());
  int seen = 0;
  for (int turn = 0; turn < 10; ++turn) {
    Signal read;
    loop.Post([&] {
      seen = watcher.writable_;
      read.Raise();
    });
    ASSERT_TRUE(read.Wait());
  }
  EXPECT_EQ(seen, 3);
  Signal gone;
  loop.Post([&] {
    watcher.Unwatch();
    gone.Raise();
  });
  ASSERT_TRUE(gone.Wait());
}

// A descriptor epoll refuses (a regular file: this program's own) is a failure of the loop:
// returned, logged and raised, so the agent ends instead of running on without reading the reader.
TEST(EventLoopTest, ARefusedWatchIsReturnedAndRaised) {
  common::Mutex mutex;
  std::string raised;
  const common::InternalFailureHandler handler([&](const common::Error& failure) {
    const common::MutexLock lock(mutex);
    raised = failure.Message();
  });
  const common::UniqueFd file(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  EventLoop loop;
  WriteWatcher watcher(loop);
  Signal tried;
  common::Error refused;
  loop.Post([&] {
    refused = watcher.Watch(file.Get());
    tried.Raise();
  });
  ASSERT_TRUE(tried.Wait());
  EXPECT_NE(refused.Message().find("epoll_ctl"), std::string::npos) << refused.Message();
  const common::MutexLock lock(mutex);
  EXPECT_NE(raised.find("reader loop"), std::string::npos) << raised;
}

// A callback that never returns shows as a stuck "reader loop"; a loop that only waits does not.
TEST(EventLoopTest, AWedgedLoopShowsAsStuck) {
  common::ProgressMonitor monitor;
  EventLoop loop(monitor);
  Signal ran;
  loop.Post([&] { ran.Raise(); });
  ASSERT_TRUE(ran.Wait());
  // Waiting for work is never stuck, however long: the loop gets there once the turn is over.
  const auto idleBy = std::chrono::steady_clock::now() + 900ms;
  while (monitor.FindStuck(0ns, std::chrono::steady_clock::now() + 1h) &&
         std::chrono::steady_clock::now() < idleBy) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(monitor.FindStuck(0ns, std::chrono::steady_clock::now() + 1h));
  Signal wedged;
  Signal release;
  loop.Post([&] {
    wedged.Raise();
    (void)release.Wait(5s);
  });
  ASSERT_TRUE(wedged.Wait());
  const auto stuck = monitor.FindStuck(1s, std::chrono::steady_clock::now() + 2s);
  release.Raise();
  ASSERT_TRUE(stuck);
  EXPECT_EQ(stuck->name, "reader loop");
}

}  // namespace
}  // namespace rfid_agent::rfid
