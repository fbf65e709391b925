#include "common/wake_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace rfid_agent::common {

WakeFd WakeFd::New() {
  return WakeFd(UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)));
}

// The counter cannot overflow at one per call, and a wake that finds it non-zero has nothing to
// add, so the results are of no use.
void WakeFd::Signal() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(fd_.Get(), &one, sizeof one);
}

void WakeFd::Drain() const {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = ::read(fd_.Get(), &count, sizeof count);
}

}  // namespace rfid_agent::common
