#pragma once

#include <cstdint>

#include "common/error.h"

namespace rfid_agent::common {

// The process's limit of open files after RaiseOpenFilesLimit.
struct OpenFilesLimit {
  std::uint64_t soft = 0;    // the limit now in force
  std::uint64_t hard = 0;    // the most the soft limit may be raised to
  std::uint64_t before = 0;  // the soft limit the process started with
  Error error;               // why the limit could not be read or raised; empty on success
};

// Lifts the soft limit of open files to the hard one, as the Go runtime does at start: each
// reader and each gateway connection holds a descriptor, and a service manager's default soft
// limit (1024) is far below what the admin granted as the hard limit. The agent waits on its
// descriptors with poll and epoll only, so descriptors above 1024 are safe. Call it once, early
// in main; a failure leaves the limit as it was.
OpenFilesLimit RaiseOpenFilesLimit();

}  // namespace rfid_agent::common
