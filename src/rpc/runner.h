// rpc::NewClient and rpc's class client: the connection runner, which keeps the agent
// connected to the gateway. Not the reader's client (rfid::client, rfid/client.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/config.h"
#include "common/context.h"
#include "common/error.h"
#include "rpc/base_agent.h"
#include "rpc/gateway_security.h"
#include "rpc/service_notifier.h"

namespace spdlog::sinks {
class sink;
}

namespace rfid_agent::rpc {

// What the entry point runs: blocks until the whole agent is to stop.
class Runnable {
 public:
  virtual ~Runnable() = default;
  // Returns no error when the runner was stopped (a stop signal or the context's end), else the
  // error that ended it: a refusal by the gateway, too many restarts, a failed Initialize or an
  // unexpected failure. Either way it is already logged, and "Exiting" is the last line.
  [[nodiscard]] virtual common::Error Run(std::shared_ptr<BaseAgent> agent,
                                          common::ContextPtr context) = 0;
};

// The runner's timings and hooks. The defaults are the agent's; tests shorten them.
struct RunnerOptions {
  std::chrono::nanoseconds dialTimeout = std::chrono::seconds(30);
  // The pause after a failed dial (not cut short by cancellation).
  std::chrono::nanoseconds dialPause = std::chrono::milliseconds(500);
  // After the first failed dials in a row, each logged, one line per interval says that the
  // dials still fail and how many attempts it stands for (the dials keep their pause).
  std::chrono::nanoseconds dialFailureLogInterval = std::chrono::minutes(1);
  // The retry handler: at most maxRetries restarts in a row, waits from initialInterval up to
  // maxInterval.
  std::uint64_t maxRetries = 10;
  std::chrono::nanoseconds maxInterval = std::chrono::seconds(60);
  std::chrono::nanoseconds initialInterval = std::chrono::seconds(1);
  // Where log lines go; standard output when empty.
  std::shared_ptr<spdlog::sinks::sink> logSink;
  // Whether the stop signals end the runner.
  bool catchSignals = true;
  // Plaintext or TLS to the gateway, with what LoadGatewaySecurity read.
  GatewaySecurity security;
  // Runs on Run's thread once the logger exists, before the first dial.
  std::function<void()> started;
  // How long a watched thread may be busy with one unit of work before feeding the service
  // manager's watchdog stops.
  std::chrono::nanoseconds stuckAfter = kStuckAfter;
};

// The connection runner: keeps the agent connected to the gateway until a stop signal, a
// cancelled context, a refusal by the gateway or too many restarts in a row.
std::unique_ptr<Runnable> NewClient(const common::Config& config, RunnerOptions options = {});

}  // namespace rfid_agent::rpc
