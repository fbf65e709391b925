#include "device/reader_loop.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>

namespace rfid_agent::testing {

std::size_t AnsweredRequests(const std::vector<rfid::protocol::Command>& requests) {
  return static_cast<std::size_t>(
      std::count_if(requests.begin(), requests.end(), [](rfid::protocol::Command command) {
        return command != rfid::protocol::Command::SearchContinuous;
      }));
}

namespace {

// The proof of WaitForReaderLoop, on its way: ready once the loop got there.
std::future<void> CatchUp(rfid::EventLoop& loop, std::chrono::nanoseconds after) {
  // Shared with the loop's tasks, which outlive a wait that timed out.
  const auto reached = std::make_shared<std::promise<void>>();
  std::future<void> done = reached->get_future();
  // The first task may run in a turn that looked at the links before the input arrived; the
  // turn that runs the second one looked after, and reads before it runs its timers and tasks.
  loop.Post([&loop, reached, after] {
    loop.Post([&loop, reached, after] {
      // Due after every step of the same time or earlier: timers run in order of time, then of
      // registration.
      loop.At(rfid::EventLoop::Clock::now() + after, [reached] { reached->set_value(); });
    });
  });
  return done;
}

}  // namespace

bool WaitForReaderLoop(rfid::EventLoop& loop, std::chrono::nanoseconds after,
                       std::chrono::milliseconds timeout) {
  return CatchUp(loop, after).wait_for(timeout) == std::future_status::ready;
}

bool WaitForReaderLoops(const rfid::ReaderLoops& loops, std::chrono::nanoseconds after,
                        std::chrono::milliseconds timeout) {
  std::vector<std::future<void>> caughtUp;
  for (std::size_t i = 0; i < loops.Size(); ++i)
    caughtUp.push_back(CatchUp(*loops.Loop(i), after));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  return std::all_of(caughtUp.begin(), caughtUp.end(), [deadline](const std::future<void>& done) {
    return done.wait_until(deadline) == std::future_status::ready;
  });
}

}  // namespace rfid_agent::testing
