#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "common/config.h"
#include "common/error.h"
#include "common/log_level.h"

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace rfid_agent::common {

// The process-wide structured logger. Each line: time stamp, level, message and, when the call
// has fields, one JSON object of them, separated by tabs.
namespace log {

// One key/value of a log line. An error field whose error is empty is left out.
class Field {
 public:
  enum class Kind { Text, Number, Bool, Skip };
  Field(std::string key, Kind kind, std::string value)
      : key_(std::move(key)), kind_(kind), value_(std::move(value)) {}

  const std::string& Key() const { return key_; }
  Kind Type() const { return kind_; }
  const std::string& Value() const { return value_; }

 private:
  std::string key_;
  Kind kind_;
  std::string value_;
};

Field String(std::string key, std::string value);
// Key "error", value the error's message; nothing when the error is empty.
Field Err(const Error& error);
Field NamedError(std::string key, const Error& error);
// Written as seconds, with a fraction where needed (2, 0.5).
Field Duration(std::string key, std::chrono::nanoseconds value);
Field Uint(std::string key, std::uint64_t value);
Field Int(std::string key, std::int64_t value);
Field Bool(std::string key, bool value);
// Any other value, written as its natural text form.
Field Any(std::string key, std::string text);

// Never throws: a line that cannot be written is lost and counted in the agent's metrics
// (rfid_agent_log_lines_dropped_total), and the caller goes on.
void Write(Level level, std::string_view message,
           std::initializer_list<Field> fields = {}) noexcept;
inline void Debug(std::string_view message, std::initializer_list<Field> fields = {}) noexcept {
  Write(Level::Debug, message, fields);
}
inline void Info(std::string_view message, std::initializer_list<Field> fields = {}) noexcept {
  Write(Level::Info, message, fields);
}
inline void Warn(std::string_view message, std::initializer_list<Field> fields = {}) noexcept {
  Write(Level::Warn, message, fields);
}
inline void Error(std::string_view message, std::initializer_list<Field> fields = {}) noexcept {
  Write(Level::Error, message, fields);
}
void Flush() noexcept;

// The message and fields part of a line, as written after the level.
std::string FormatPayload(std::string_view message, std::initializer_list<Field> fields);
// The time stamp of a line: day.month.year hours:minutes:seconds.milliseconds, local time.
std::string FormatTimestamp(std::chrono::system_clock::time_point time);

}  // namespace log

// Creates the process-wide logger from the configuration (threshold debug when Debug is set,
// else LogLevel) and writes "Starting". Ends the program when the record carries no token or
// gateway.
void CreateLogger(const Config& config);
// The same, writing to the given sink instead of standard output (tests).
void CreateLogger(const Config& config, std::shared_ptr<spdlog::sinks::sink> sink);

std::shared_ptr<spdlog::logger> Logger();

}  // namespace rfid_agent::common
