#include "rfid/event_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include "common/mutex.h"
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
class ByteReader final : public EventLoop::Reader {
 public:
  ByteReader(EventLoop& loop, int fd) : loop_(loop), fd_(fd) {}
  void Watch() { id_ = loop_.Watch(fd_, *this); }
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

}  // namespace
}  // namespace rfid_agent::rfid
