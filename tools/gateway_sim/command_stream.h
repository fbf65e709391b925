#pragma once

// One command stream of the gateway double: the server's reactor for ReceiveCommand and the
// session that queues commands for it, since a reactor takes one write at a time.

#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/status.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "common.pb.h"
#include "common/context.h"
#include "common/mutex.h"
#include "gateway/gateway.pb.h"

namespace rfid_agent::gateway_sim {

using CommandReactor = grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand>;

// Reads the agent's Acks and hands every reaction to its hooks; deletes itself when done.
class CommandStream final : public CommandReactor {
 public:
  // Hooks; set before Begin.
  std::function<void(const api::Ack&)> onAck;
  std::function<void()> onReadEnd;  // the agent half-closed or the call ended
  std::function<void(bool)> onWriteDone;
  std::function<void()> onDone;

  void Begin() { StartRead(&ack_); }

  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnDone() override;

 private:
  api::Ack ack_;
};

// The commands waiting for one stream's reactor, and how the stream ends.
class Session {
 public:
  explicit Session(CommandReactor* reactor);

  // Guarded by the simulator's state lock.
  int number = 0;
  std::size_t sent = 0;
  std::vector<api::Ack> acks;

  // Queues the command; false when the stream has ended.
  bool Send(const gateway::AgentCommand& command);
  // Ends the stream with the status, after the write in flight.
  void Finish(const grpc::Status& status);
  void WriteDone(bool ok);
  // The reactor is gone: nothing more may touch it. Ends Ended().
  void Done();
  // Done once the stream has ended, so that work bound to the stream can end with it.
  const common::ContextPtr& Ended() const { return ended_; }

 private:
  void writeNext() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  common::ContextPtr ended_;
  common::CancelFunc end_;
  // Recursive: a reactor may run a reaction on the thread that started the operation.
  common::RecursiveMutex mutex_;
  CommandReactor* reactor_ ABSL_GUARDED_BY(mutex_);
  // Front: the write in flight.
  std::deque<gateway::AgentCommand> outgoing_ ABSL_GUARDED_BY(mutex_);
  bool writing_ ABSL_GUARDED_BY(mutex_) = false;
  bool finished_ ABSL_GUARDED_BY(mutex_) = false;
  std::optional<grpc::Status> pendingFinish_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace rfid_agent::gateway_sim
