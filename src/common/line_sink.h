#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace rfid_agent::common::log {

// Writes each line whole to a file descriptor it does not own (standard output in the program).
// A line that cannot be written (the reader has gone, the descriptor is closed, a non-blocking
// descriptor stays full past the wait) is dropped and counted, never thrown: losing a log line
// must not stop the agent. The process ignores SIGPIPE, so a closed pipe shows as EPIPE here.
//
// Written to the journal, each line starts with its syslog priority ("<3>", "<4>", ...), which
// journald strips and keeps as the line's level; anywhere else the lines are left as they are.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  enum class Priority { Omitted, Prefixed };

  explicit LineSink(int fd, std::chrono::milliseconds fullWait = std::chrono::milliseconds(1000),
                    Priority priority = Priority::Omitted) noexcept
      : fd_(fd), fullWait_(fullWait), priority_(priority) {}

  // A sink for fd that prefixes the priority when fd is the journal's stream (JOURNAL_STREAM).
  static std::shared_ptr<LineSink> ForStream(int fd);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  // Every line is written at once; there is nothing to flush.
  void flush_() override {}

 private:
  // False when the line could not be written whole.
  bool writeLine(const char* data, std::size_t size) const noexcept;

  const int fd_;
  const std::chrono::milliseconds fullWait_;
  const Priority priority_;
};

// Counts a line lost on its way out; the agent's metrics show the total.
void CountDroppedLine() noexcept;

}  // namespace rfid_agent::common::log
