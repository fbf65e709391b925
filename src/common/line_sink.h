#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <mutex>

namespace rfid_agent::common::log {

// Writes each line whole to a file descriptor it does not own (standard output in the program).
// A line that cannot be written (the reader has gone, the descriptor is closed, a non-blocking
// descriptor stays full past the wait) is dropped and counted, never thrown: losing a log line
// must not stop the agent. The process ignores SIGPIPE, so a closed pipe shows as EPIPE here.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LineSink(int fd,
                    std::chrono::milliseconds fullWait = std::chrono::milliseconds(1000)) noexcept
      : fd_(fd), fullWait_(fullWait) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  // Every line is written at once; there is nothing to flush.
  void flush_() override {}

 private:
  // False when the line could not be written whole.
  bool writeLine(const char* data, std::size_t size) const noexcept;

  const int fd_;
  const std::chrono::milliseconds fullWait_;
};

// Counts a line lost on its way out; the agent's metrics show the total.
void CountDroppedLine() noexcept;

}  // namespace rfid_agent::common::log
