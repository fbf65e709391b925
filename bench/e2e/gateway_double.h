#pragma once

#include <grpcpp/server.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>

#include "common.pb.h"
#include "common/mutex.h"
#include "e2e/clock.h"
#include "gateway/gateway.pb.h"

namespace rfid_agent::gateway_sim {
class CommandSession;
}  // namespace rfid_agent::gateway_sim

namespace rfid_agent::bench {

// Everything the agent sends, handed on as it arrives. Called on gRPC's threads, several at
// once; implementations do their own locking and must not block.
class GatewayListener {
 public:
  virtual ~GatewayListener() = default;
  // Acknowledgement number `command` of the current stream: 0 is the greeting, k answers the
  // k-th command sent on it.
  virtual void OnAck(std::uint64_t command, const api::Ack& ack, TimePoint when) = 0;
  virtual void OnUpdate(const gateway::Update& update, TimePoint when) = 0;
  virtual void OnTrigger(const gateway::Trigger& trigger, TimePoint when) = 0;
  virtual void OnActionResponse(const gateway::ActionResponse& response, TimePoint when) = 0;
};

struct GatewayDoubleOptions {
  // Each unary call is answered this long after a worker takes it (0: at once, on the
  // thread it arrived on).
  std::chrono::milliseconds unary_delay{0};
  int delay_workers = 4;
};

class DelayPool;
class GatewayService;

// A gateway for the benchmark, cheaper than the agent it drives: serves gateway.Gateway with
// gRPC's callback API on 127.0.0.1, pushes commands down the agent's command stream and hands
// every acknowledgement, update, trigger and action response to the listener. It keeps no
// messages itself.
class GatewayDouble {
 public:
  GatewayDouble(GatewayDoubleOptions options, GatewayListener& listener);
  GatewayDouble(const GatewayDouble&) = delete;
  GatewayDouble& operator=(const GatewayDouble&) = delete;
  ~GatewayDouble();

  // Listens on a free port of 127.0.0.1; the port, or nothing when it cannot.
  std::optional<int> Start();
  // Ends the stream, answers calls still held and stops the server.
  void Shutdown();

  // Waits until an agent has opened the command stream and sent its greeting.
  bool WaitForGreeting(std::chrono::milliseconds timeout);

  struct Sent {
    std::uint64_t index = 0;  // the acknowledgement that will answer it
    TimePoint when;
  };
  // Queues a command on the current stream; nothing when no stream is open.
  std::optional<Sent> Send(const gateway::AgentCommand& command);

  // Command streams opened so far; more than one means the agent reconnected.
  int Streams() const;
  // The largest Update received, in bytes.
  std::uint64_t MaxUpdateBytes() const { return max_update_bytes_.load(); }

 private:
  friend class GatewayService;
  void streamOpened(std::shared_ptr<gateway_sim::CommandSession> session);
  void greeted();
  void updateSize(std::uint64_t bytes);

  const GatewayDoubleOptions options_;
  GatewayListener& listener_;
  std::unique_ptr<DelayPool> pool_;
  std::unique_ptr<GatewayService> service_;
  std::unique_ptr<grpc::Server> server_;

  mutable common::Mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<gateway_sim::CommandSession> current_ ABSL_GUARDED_BY(mutex_);
  int streams_ ABSL_GUARDED_BY(mutex_) = 0;
  bool greeted_ ABSL_GUARDED_BY(mutex_) = false;
  std::atomic<std::uint64_t> max_update_bytes_{0};
};

}  // namespace rfid_agent::bench
