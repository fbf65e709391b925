/*
 * Provides a replaceable clock through Now and SetNow, and Unix milliseconds. UnixMilli without an
 * argument reads the system clock directly, so SetNow does not affect it.
 */
#include "common/clock.h"

namespace rfid_agent::common {
namespace {
NowFunc& NowFunction() {
  // Built on first use, so Now also works during static initialisation; it starts empty, which
  // selects the system clock.
  static NowFunc now;
  return now;
}
}  // namespace

TimePoint Now() {
  const NowFunc& now = NowFunction();
  return now ? now() : std::chrono::system_clock::now();
}

void SetNow(NowFunc now) {
  NowFunction() = std::move(now);
}

std::int64_t UnixMilli(TimePoint time) {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  // Integer division truncates toward zero: 1'999'999 ns gives 1, and -1 ns gives 0.
  return nanos / 1'000'000;
}

std::int64_t UnixMilli() {
  return UnixMilli(std::chrono::system_clock::now());
}

}  // namespace rfid_agent::common
