/*
 * Sends the log lines of gRPC and Protobuf into the agent's own log: once installed, two
 * process-wide callbacks translate each library's severity to a log level and pass the line on
 * with its source position.
 */
#include "rpc/library_logs.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <mutex>
#include <string>
#include <string_view>

#include "common/library_log.h"

namespace rfid_agent::rpc {

namespace {

namespace log = common::log;

void GrpcLine(gpr_log_func_args* args) {
  // Error is the starting level, so a severity the switch doesn't list is logged as an error, not
  // lost.
  log::Level level = log::Level::Error;
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      level = log::Level::Debug;
      break;
    case GPR_LOG_SEVERITY_INFO:
      level = log::Level::Info;
      break;
    case GPR_LOG_SEVERITY_ERROR:
      break;
  }
  // Building a string_view from a null pointer is undefined, so a null message becomes an empty
  // one.
  log::LibraryLine(level, "gRPC", args->file, args->line,
                   args->message == nullptr ? std::string_view() : std::string_view(args->message));
}

void ProtobufLine(google::protobuf::LogLevel severity, const char* file, int line,
                  const std::string& message) {
  log::Level level = log::Level::Error;
  switch (severity) {
    case google::protobuf::LOGLEVEL_INFO:
      level = log::Level::Info;
      break;
    case google::protobuf::LOGLEVEL_WARNING:
      level = log::Level::Warn;
      break;
    case google::protobuf::LOGLEVEL_ERROR:
      // A peer's string that is not UTF-8: the caller sees the failed parse and acts on it.
      if (message.find("invalid UTF-8") != std::string::npos) level = log::Level::Warn;
      break;
    // Stays at Error; Protobuf itself aborts or throws after this handler returns.
    case google::protobuf::LOGLEVEL_FATAL:
      break;
  }
  log::LibraryLine(level, "Protobuf", file, line, message);
}

}  // namespace

void RouteLibraryLogs() {
  // Repeated or concurrent calls install the handlers once, and a concurrent caller waits until
  // both are set.
  static std::once_flag installed;
  std::call_once(installed, [] {
    gpr_set_log_function(GrpcLine);
    google::protobuf::SetLogHandler(ProtobufLine);
  });
}

}  // namespace rfid_agent::rpc
