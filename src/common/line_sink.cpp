/*
 * Formats each message into a buffer and writes it to a descriptor, resuming partial or
 * interrupted writes and waiting a bounded time when the descriptor is full. spdlog's base sink
 * calls sink_it_ under its mutex, so lines from several threads do not mix, but a waiting write
 * also holds up the other threads that log here.
 */
#include "common/line_sink.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/journal_stream.h"
#include "metrics/metrics.h"

namespace rfid_agent::common::log {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

void CountDroppedLine() noexcept {
  metrics::Agent().logLinesDropped.Add();
}

std::shared_ptr<LineSink> LineSink::ForStream(int fd) {
  const bool journal = IsJournalStream(fd, std::getenv("JOURNAL_STREAM"));
  return std::make_shared<LineSink>(fd, std::chrono::milliseconds(1000),
                                    journal ? Priority::Prefixed : Priority::Omitted);
}

void LineSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  if (priority_ == Priority::Prefixed) line.append(PriorityPrefix(msg.level));
  formatter_->format(msg, line);
  if (!writeLine(line.data(), line.size())) CountDroppedLine();
}

bool LineSink::writeLine(const char* data, std::size_t size) const noexcept {
  // One deadline covers the whole line; partial writes and signals do not extend it.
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
      // The time left is rounded up, so 0.3 ms still polls for 1 ms instead of spinning with a
      // zero timeout.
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
