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
  std::string Metrics;                     // host:port of the metrics endpoint; empty: none
  // TLS to the gateway; off, the link is plaintext and the keys below are not read.
  bool GatewayTls = false;
  std::string GatewayCa;          // PEM file of the roots that verify the gateway; empty: system's
  std::string GatewayCert;        // PEM file of the client certificate, for mutual TLS
  std::string GatewayKey;         // PEM file of that certificate's key (a path, not the key)
  std::string GatewayServerName;  // name the gateway's certificate must carry; empty: dialled host

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace rfid_agent::common
