/*
 * Renders log lines and runs them through spdlog's default logger. The field builders turn values
 * into text; Write makes sure a logger is installed, checks the level, joins message and fields
 * into one payload and hands it over, and the formatter puts time stamp and level in front on the
 * way to the sink. Logger installs an info-level logger on standard output at first use, and
 * CreateLogger replaces it once the configuration is known. Write and Flush swallow exceptions, so
 * logging does not throw into the code that logs.
 */
#include "common/log.h"

#include <fmt/format.h>
#include <spdlog/formatter.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

#include "common/duration_text.h"
#include "common/fatal.h"
#include "common/line_sink.h"

namespace rfid_agent::common {
namespace log {
namespace {

const char* LevelName(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "debug";
    case spdlog::level::info:
      return "info";
    case spdlog::level::warn:
      return "warn";
    default:
      return "error";
  }
}

spdlog::level::level_enum ToSpdlog(Level level) {
  switch (level) {
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      break;
  }
  return spdlog::level::err;
}

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Writes the exact line form: time stamp, level, and the pre-rendered message with fields.
class LineFormatter final : public spdlog::formatter {
 public:
  // The payload is copied as it is, since FormatPayload has already escaped the fields, and the
  // line end is added here because spdlog adds none to a custom formatter's output.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::string stamp = FormatTimestamp(msg.time);
    dest.append(stamp.data(), stamp.data() + stamp.size());
    dest.push_back('\t');
    const std::string_view level = LevelName(msg.level);
    dest.append(level.data(), level.data() + level.size());
    dest.push_back('\t');
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  // The formatter holds no state, so a fresh one serves as a copy.
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

std::shared_ptr<spdlog::logger> MakeLogger(std::shared_ptr<spdlog::sinks::sink> sink,
                                           Level threshold) {
  // Replaces whatever formatter the sink came with, so a sink passed to CreateLogger also gets the
  // agent's line form.
  sink->set_formatter(std::make_unique<LineFormatter>());
  auto logger = std::make_shared<spdlog::logger>("rfid-agent", std::move(sink));
  // spdlog reports a sink that throws here instead of to the caller; the line is lost.
  logger->set_error_handler([](const std::string&) { CountDroppedLine(); });
  logger->set_level(ToSpdlog(threshold));
  // ToSpdlog yields nothing below debug, so each line that passes the threshold is flushed at
  // once.
  logger->flush_on(spdlog::level::debug);
  return logger;
}

std::mutex& InstallMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

Field String(std::string key, std::string value) {
  return {std::move(key), Field::Kind::Text, std::move(value)};
}
Field Err(const class Error& error) {
  return NamedError("error", error);
}
Field NamedError(std::string key, const class Error& error) {
  // An empty error becomes a field that FormatPayload leaves out, so callers can pass a result
  // without testing it first.
  if (!error) return {std::move(key), Field::Kind::Skip, {}};
  return {std::move(key), Field::Kind::Text, error.Message()};
}
Field Duration(std::string key, std::chrono::nanoseconds value) {
  // Number values are written without quotes: 1500 ms under the key "wait" shows as "wait": 1.5.
  return {std::move(key), Field::Kind::Number, DurationSeconds(value)};
}
Field Uint(std::string key, std::uint64_t value) {
  return {std::move(key), Field::Kind::Number, std::to_string(value)};
}
Field Int(std::string key, std::int64_t value) {
  return {std::move(key), Field::Kind::Number, std::to_string(value)};
}
Field Bool(std::string key, bool value) {
  return {std::move(key), Field::Kind::Bool, value ? "true" : "false"};
}
Field Any(std::string key, std::string text) {
  return {std::move(key), Field::Kind::Text, std::move(text)};
}

std::string FormatPayload(std::string_view message, std::initializer_list<Field> fields) {
  std::string out(message);
  bool first = true;
  for (const Field& field : fields) {
    if (field.Type() == Field::Kind::Skip) continue;
    // The brace opens with the first field that is not skipped. "Done" with Uint("tags", 3) and
    // Bool("ok", true) gives Done, a tab, then {"tags": 3, "ok": true}; with skipped fields alone
    // the message stays bare.
    out += first ? "\t{" : ", ";
    first = false;
    AppendJsonString(out, field.Key());
    out += ": ";
    if (field.Type() == Field::Kind::Text) {
      AppendJsonString(out, field.Value());
    } else {
      out += field.Value();
    }
  }
  if (!first) out.push_back('}');
  return out;
}

std::string FormatTimestamp(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  // The remainder keeps the milliseconds within the second: 1234567 ms since the epoch gives 567.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}:{:02}.{:03}", local.tm_mday, local.tm_mon + 1,
                     local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                     millis < 0 ? millis + 1000 : millis);
}

void Write(Level level, std::string_view message, std::initializer_list<Field> fields) noexcept {
  try {
    // Called for its effect: it installs the agent's logger first, as otherwise default_logger_raw
    // could return spdlog's own default with another line form.
    Logger();
    spdlog::logger* const logger = spdlog::default_logger_raw();
    const spdlog::level::level_enum spdlog_level = ToSpdlog(level);
    // Checked before the payload is built, so a filtered line costs no formatting beyond the
    // fields the caller already made.
    if (!logger->should_log(spdlog_level)) return;
    const std::string payload = FormatPayload(message, fields);
    try {
      logger->log(spdlog_level, payload);
    } catch (...) {
      // spdlog rethrows what is no std::exception after its error handler counted the line.
    }
  } catch (...) {
    CountDroppedLine();  // no memory for the line
  }
}

void Flush() noexcept {
  try {
    Logger()->flush();
  } catch (...) {
    // Nothing left to lose: every line was written or counted when it was logged.
  }
}

}  // namespace log

namespace {
void Install(std::shared_ptr<spdlog::logger> logger) {
  const std::lock_guard lock(log::InstallMutex());
  spdlog::set_default_logger(std::move(logger));
}
}  // namespace

std::shared_ptr<spdlog::logger> Logger() {
  // Until CreateLogger runs, lines still use the agent's own form, at info level.
  static const bool installed = [] {
    Install(log::MakeLogger(log::LineSink::ForStream(STDOUT_FILENO), log::Level::Info));
    return true;
  }();
  (void)installed;
  // Read afresh on each call, so a logger installed later by CreateLogger is the one returned.
  return spdlog::default_logger();
}

void CreateLogger(const Config& config, std::shared_ptr<spdlog::sinks::sink> sink) {
  // Fatal ends the process, so no logger is made from an incomplete configuration.
  if (config.Token.empty() || config.Gateway.empty()) Fatal("no agent configuration applied");
  Logger();  // the lazy default must not replace the logger made here
  // Debug takes precedence over LogLevel: with Debug set and LogLevel at Warn, the threshold is
  // debug.
  Install(log::MakeLogger(std::move(sink), config.Debug ? log::Level::Debug : config.LogLevel));
  log::Info("Starting", {log::String("address", config.Gateway)});
  // Shows only when the threshold chosen above is debug, whichever of the two settings led to it.
  log::Debug("Debug mode");
}

void CreateLogger(const Config& config) {
  CreateLogger(config, log::LineSink::ForStream(STDOUT_FILENO));
}

}  // namespace rfid_agent::common
