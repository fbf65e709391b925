#include "common/line_sink.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "metrics/metrics.h"

namespace rfid_agent::common::log {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

void CountDroppedLine() noexcept {
  metrics::Agent().logLinesDropped.Add();
}

void LineSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  if (!writeLine(line.data(), line.size())) CountDroppedLine();
}

bool LineSink::writeLine(const char* data, std::size_t size) const noexcept {
  const Clock::time_point giveUp = Clock::now() + fullWait_;
  std::size_t written = 0;
  while (written < size) {
    const ssize_t put = ::write(fd_, data + written, size - written);
    if (put > 0) {
      written += static_cast<std::size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor that is full: wait for room, but only so long.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(giveUp - Clock::now());
      if (left.count() <= 0) return false;
      pollfd writable{fd_, POLLOUT, 0};
      if (::poll(&writable, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
        return false;
      }
      continue;
    }
    return false;  // EPIPE, EBADF, EIO, ENOSPC, or nothing taken at all
  }
  return true;
}

}  // namespace rfid_agent::common::log
