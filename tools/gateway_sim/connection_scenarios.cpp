#include "gateway_sim/connection_scenarios.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace rfid_agent::gateway_sim {

namespace {

// How often the watcher looks for new streams and ended tasks while nothing opens.
constexpr std::chrono::milliseconds kWatchSlice{100};

}  // namespace

ConnectionScenarios::ConnectionScenarios(GatewaySim& sim, Scenario scenario, Outcome outcome)
    : sim_(sim), scenario_(std::move(scenario)), outcome_(std::move(outcome)) {
  std::tie(context_, cancel_) = common::WithCancel(common::Context::Background());
  watcher_ = std::jthread([this](const std::stop_token& stop) { watch(stop); });
}

ConnectionScenarios::~ConnectionScenarios() {
  Stop();
}

void ConnectionScenarios::Stop() {
  cancel_();
  watcher_ = std::jthread();
  std::list<std::unique_ptr<Task>> tasks;
  {
    const common::MutexLock lock(mutex_);
    tasks.swap(tasks_);
  }
  // Joined outside the lock: a task's outcome may ask Running().
  tasks.clear();
}

int ConnectionScenarios::Running() const {
  const common::MutexLock lock(mutex_);
  return static_cast<int>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const auto& task) { return !task->ended; }));
}

void ConnectionScenarios::watch(const std::stop_token& stop) {
  int handled = 0;
  while (!stop.stop_requested()) {
    // Wakes when a stream has opened and been greeted; else after a slice, to reap.
    sim_.WaitForStreams(handled + 1, kWatchSlice);
    const int opened = sim_.Streams();
    for (int stream = handled + 1; stream <= opened; ++stream) {
      if (sim_.StreamOpen(stream)) start(stream);
    }
    handled = opened;
    reap();
  }
}

void ConnectionScenarios::start(int stream) {
  auto task = std::make_unique<Task>();
  Task& started = *task;
  {
    // Listed before it runs, so Running() counts it as soon as its scenario can act.
    const common::MutexLock lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  // Only this (the watcher's) thread and Stop, after joining it, touch the list's threads.
  started.thread = std::jthread([this, stream, &started] {
    const common::ContextPtr ended = sim_.StreamEnded(stream);
    bool greeted = false;
    while (!greeted && !context_->Done() && !ended->Done()) {
      greeted = sim_.WaitForGreeting(stream, kWatchSlice);
    }
    if (greeted) {
      const common::Result<bool> outcome = RunScenario(sim_, scenario_, context_, stream);
      if (!outcome.ok() || outcome.value()) outcome_(stream, outcome);
    }
    started.ended = true;
  });
}

void ConnectionScenarios::reap() {
  std::list<std::unique_ptr<Task>> ended;
  {
    const common::MutexLock lock(mutex_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->ended) {
        ended.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace rfid_agent::gateway_sim
