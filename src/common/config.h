#pragma once

#include <string>

#include "common/log_level.h"

namespace rfid_agent::common {

// The agent configuration, read once at start and read-only afterwards.
struct Config {
  std::string Id;
  std::string Type;
  std::string Token;  // secret: never logged or printed
  std::string Gateway;
  bool Debug = false;
  std::string ControllerId;
  std::string ControllerSecret;            // secret: never logged or printed
  log::Level LogLevel = log::Level::Info;  // the log's threshold; Debug set means debug
  std::string Metrics;  // host:port of the metrics endpoint; empty: none

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace rfid_agent::common
