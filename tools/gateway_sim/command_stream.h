#pragma once

// One command stream of a gateway double, as the server side of ReceiveCommand sees it: the
// reactor that reads the agent's Acks, and the session that queues commands for it, since a
// reactor takes one write at a time. gateway-sim and the end-to-end benchmark share it.

#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/status.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "common.pb.h"
#include "common/context.h"
#include "common/mutex.h"
#include "gateway/gateway.pb.h"

namespace rfid_agent::gateway_sim {

using CommandReactor = grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand>;

// The commands waiting for one stream's reactor, and how the stream ends. Every method may be
// called from any thread, also from within the reactor's reactions.
class CommandSession {
 public:
  explicit CommandSession(CommandReactor* reactor);

  // Queues the command: the number of the Ack that will answer it (k for the k-th command of
  // the stream; 0 is the agent's greeting), or nothing when the stream has ended.
  std::optional<std::uint64_t> Send(const gateway::AgentCommand& command);
  // Ends the stream with the status, after the write in flight; later calls have no effect.
  void Finish(const grpc::Status& status);
  // The reactor's write completed. A failed write ends the stream: the commands queued behind
  // it are dropped, and the stream ends with the status Finish asked for meanwhile, if it did,
  // else with CANCELLED.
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
  CommandReactor* reactor_ ABSL_GUARDED_BY(mutex_);  // null once done
  // Front: the write in flight.
  std::deque<gateway::AgentCommand> outgoing_ ABSL_GUARDED_BY(mutex_);
  bool writing_ ABSL_GUARDED_BY(mutex_) = false;
  bool finished_ ABSL_GUARDED_BY(mutex_) = false;
  std::optional<grpc::Status> pendingFinish_ ABSL_GUARDED_BY(mutex_);
  std::uint64_t sent_ ABSL_GUARDED_BY(mutex_) = 0;
};

// The reactor of one command stream: reads the agent's Acks until the agent half-closes, then
// ends the stream with OK, and feeds its writes' completions to its session. gRPC owns it; it
// deletes itself when done.
class CommandStream final : public CommandReactor {
 public:
  CommandStream();

  // Hooks, set before Begin; they run on gRPC's threads, one read at a time.
  std::function<void(const api::Ack&)> onAck;
  // After the session has seen the end.
  std::function<void()> onDone;

  const std::shared_ptr<CommandSession>& Commands() const { return session_; }
  void Begin() { StartRead(&ack_); }

  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnDone() override;

 private:
  const std::shared_ptr<CommandSession> session_;
  api::Ack ack_;
};

}  // namespace rfid_agent::gateway_sim
