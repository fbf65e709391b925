#pragma once

#include <sys/types.h>

#include <optional>
#include <ostream>

namespace rfid_agent::testing {

// What a process holds that a leak makes grow, from /proc/<pid>/fd and /proc/<pid>/task. Its
// threads are told apart by name: the program's own keep the program's name, while the threads
// of gRPC's internal pools (timers, executors, event engine, callback queue) carry names of
// their own.
struct Census {
  int fds = 0;
  int ownThreads = 0;
  int libraryThreads = 0;

  bool operator==(const Census&) const = default;
};

// Nothing when the process is gone.
std::optional<Census> TakeCensus(pid_t pid);

std::ostream& operator<<(std::ostream& out, const Census& census);

}  // namespace rfid_agent::testing
