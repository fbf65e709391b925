#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "gateway/gateway.pb.h"
#include "outbound/service.h"
#include "rpc/base_agent.h"
#include "rpc/runner.h"

namespace rfid_agent::rpc::testing {

using namespace std::chrono_literals;

// Collects the logger's lines for assertions.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> Lines() const {
    const common::MutexLock lock(linesMutex_);
    return lines_;
  }
  // Lines whose message (the part after the level) starts with the text.
  std::vector<std::string> Messages(const std::string& message) const;
  std::size_t Count(const std::string& message) const { return Messages(message).size(); }
  bool WaitFor(const std::string& message, std::size_t count = 1,
               std::chrono::milliseconds timeout = 5s) const;
  // The message of the last line ("Exiting", ...).
  std::string LastMessage() const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  mutable common::Mutex linesMutex_;
  mutable std::condition_variable added_;
  std::vector<std::string> lines_ ABSL_GUARDED_BY(linesMutex_);
};

// The message part of a log line, and its fields object ("" when none).
std::string MessageOf(const std::string& line);
std::string FieldsOf(const std::string& line);

// An agent that records every call and answers as its hooks say.
class RecordingAgent final : public BaseAgent {
 public:
  common::Error Close() override;
  common::Error HandleAction(const gateway::Action& action) override;
  common::Error HandleComState(const gateway::ComState& state) override;
  common::Error HandleConfiguration(const gateway::Config& config) override;
  common::Error HandleDelete(const gateway::Delete& deletion) override;
  common::Error HandleProperty(const gateway::Property& property) override;
  common::Error HandleThing(const gateway::Thing& thing) override;
  common::Error HandleWrite(const gateway::Write& write) override;
  common::Error Initialize(const common::ContextPtr& context,
                           std::shared_ptr<outbound::Service> service) override;

  std::vector<std::string> Calls() const;
  std::size_t CountCalls(const std::string& prefix) const;
  bool WaitForCall(const std::string& prefix, std::size_t count = 1,
                   std::chrono::milliseconds timeout = 5s) const;
  std::shared_ptr<outbound::Service> service() const;

  // Hooks; set before the runner starts.
  std::function<common::Error(const gateway::Action&)> onAction;
  std::function<common::Error(const gateway::ComState&)> onComState;
  std::function<common::Error(const gateway::Write&)> onWrite;
  std::function<common::Error(const gateway::Thing&)> onThing;
  std::function<common::Error()> onInitialize;
  std::function<common::Error()> onClose;

 private:
  void add(std::string call);

  mutable common::Mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> calls_ ABSL_GUARDED_BY(mutex_);
  std::shared_ptr<outbound::Service> service_ ABSL_GUARDED_BY(mutex_);
};

// Runs a runner on a thread of its own.
class RunnerThread {
 public:
  RunnerThread(const common::Config& config, RunnerOptions options,
               std::shared_ptr<BaseAgent> agent);
  ~RunnerThread();
  void Stop() { cancel_(); }
  // Waits for Run to return (a guard against hangs, not a timing check).
  bool Wait(std::chrono::milliseconds timeout = 10s);
  // What Run returned; only after Wait succeeded.
  common::Error Ended() const { return ended_; }

 private:
  common::ContextPtr context_;
  common::CancelFunc cancel_;
  common::Error ended_;
  std::promise<void> done_;
  std::future<void> finished_;
  std::jthread thread_;
};

// A configuration for a gateway at 127.0.0.1:port.
common::Config TestConfig(int port);
// Runner options for tests: short pauses, log lines to sink, no signal handlers.
RunnerOptions TestOptions(std::shared_ptr<LineSink> sink);

// A free local port nobody listens on (connections to it are refused).
int ClosedPort();

}  // namespace rfid_agent::rpc::testing
