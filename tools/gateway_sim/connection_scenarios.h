#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "common/context.h"
#include "common/mutex.h"
#include "common/result.h"
#include "gateway_sim/gateway_sim.h"
#include "gateway_sim/scenario.h"

namespace rfid_agent::gateway_sim {

// Runs a scenario on every command stream of a simulator, each stream's on a task of its own:
// from the agent's greeting until the scenario ends, its stream ends or Stop is called. A
// scenario that pauses or waits therefore never holds up the next connection's.
class ConnectionScenarios {
 public:
  // Told, on the stream's task, when a scenario reached an exit step (true) or failed.
  using Outcome = std::function<void(int stream, const common::Result<bool>& outcome)>;

  ConnectionScenarios(GatewaySim& sim, Scenario scenario, Outcome outcome);
  ~ConnectionScenarios();
  ConnectionScenarios(const ConnectionScenarios&) = delete;
  ConnectionScenarios& operator=(const ConnectionScenarios&) = delete;

  // Ends every scenario and joins every task.
  void Stop();
  // Tasks started and not yet ended.
  int Running() const;

 private:
  struct Task {
    std::atomic<bool> ended = false;
    std::jthread thread;  // last: joined before the flag goes
  };

  void watch(const std::stop_token& stop);
  void start(int stream);
  // Joins the tasks that have ended.
  void reap();

  GatewaySim& sim_;
  const Scenario scenario_;
  const Outcome outcome_;
  common::ContextPtr context_;
  common::CancelFunc cancel_;
  mutable common::Mutex mutex_;
  std::list<std::unique_ptr<Task>> tasks_ ABSL_GUARDED_BY(mutex_);
  std::jthread watcher_;  // last: joined before the rest goes
};

}  // namespace rfid_agent::gateway_sim
