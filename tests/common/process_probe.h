#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace rfid_agent::testing {

// Descriptors this process holds open right now.
inline std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count - 1;  // the directory being listed
}

// Waits until thread tid of this process is blocked in ppoll, or timeout passes; whether it is.
// A wake test that acts before its waiter blocks would pass without testing the wake.
inline bool WaitUntilBlockedInPoll(pid_t tid, std::chrono::milliseconds timeout) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    std::ifstream syscall(path);
    long number = -1;
    if (syscall >> number && number == SYS_ppoll) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace rfid_agent::testing
