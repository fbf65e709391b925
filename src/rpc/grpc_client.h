#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/channel.h"
#include "common/context.h"
#include "common/error.h"
#include "gateway/gateway.grpc.pb.h"
#include "metrics/metrics.h"
#include "outbound/wait_token.h"
#include "rpc/actions_queue.h"
#include "rpc/base_agent.h"
#include "rpc/call_tracker.h"
#include "rpc/metadata.h"
#include "rpc/status_error.h"

namespace rfid_agent::rpc {

// Handler errors on their way to the runner, which logs them as "Runtime error".
using RuntimeErrors = common::Channel<common::Error>;
// Statuses of failed calls of one connection; the first one read ends the connection.
using CommunicationErrors = common::Channel<grpc::Status>;

// The command stream of one gateway connection: receives the commands in order, dispatches each
// to the agent and acknowledges it. Also the way the outbound service reaches this connection.
class grpcClient {
 public:
  grpcClient(Metadata agentMD, std::shared_ptr<BaseAgent> agent,
             std::shared_ptr<grpc::Channel> connection);
  ~grpcClient();
  grpcClient(const grpcClient&) = delete;
  grpcClient& operator=(const grpcClient&) = delete;

  // Runs the command stream until the connection is to end: no error when grpcContext was
  // cancelled, else the status that ended it, as an error carrying its code. Runs once.
  common::Error initialize(const common::ContextPtr& grpcContext,
                           const common::ContextPtr& agentContext,
                           std::shared_ptr<RuntimeErrors> runtimeErrors);

  // Ends the connection: refuses new calls, cancels those in flight and waits for their
  // completions, ends the stream and joins its thread, and releases the channel.
  void Close();

  // Starts a unary call with the agent's metadata and completes the token when it ends; a
  // failed call posts its status to communicationErrors. Never blocks on the network.
  // invoke(async, context, request, reply, done) makes the call on the stub's async() API;
  // method names it in the counts.
  // ended, when given, runs once after the token is complete, on any thread (on this one when
  // the connection is ending), and before Close returns.
  template <class Request, class Invoke>
  void StartUnary(metrics::OutboundMethod method, Request request,
                  std::shared_ptr<outbound::Token> token, Invoke invoke,
                  std::function<void()> ended = {});

  // Posts a failed call's status; never blocks (only the first status is ever read).
  void PostCommunicationError(const grpc::Status& status);

  // Attaches the agent's call metadata.
  void ctx(grpc::ClientContext& context) const { AttachMetadata(agentMD_, context); }
  gateway::Gateway::Stub& GatewayClient() { return *stub_; }
  CallTracker& Calls() { return *calls_; }
  // The connection's context once initialize has run, else null.
  common::ContextPtr grpcCtx() const;

  // The outcome of one command (exposed for tests of the dispatch table).
  common::Error handleCommand(const gateway::AgentCommand& command);

 private:
  void handleStream(const std::shared_ptr<RuntimeErrors>& runtimeErrors);
  void replayPendingActions();
  // Ends the stream call and collects its status; idempotent.
  grpc::Status finishStream();

  const Metadata agentMD_;
  const std::shared_ptr<BaseAgent> agent_;
  std::shared_ptr<grpc::Channel> connection_;
  std::unique_ptr<gateway::Gateway::Stub> stub_;
  const std::shared_ptr<CallTracker> calls_ = std::make_shared<CallTracker>();
  const std::shared_ptr<CommunicationErrors> communicationErrors_ =
      std::make_shared<CommunicationErrors>(3);

  mutable std::mutex mutex_;  // guards the two contexts
  common::ContextPtr grpcCtx_;
  common::ContextPtr agentCtx_;

  // Touched only by the stream thread (and by initialize before it starts and after it ends).
  std::map<std::uint64_t, std::unique_ptr<ActionsQueue>> pendingActions_;
  gateway::ComState::ComStatus communicationStatus_ = gateway::ComState::ERROR;

  std::unique_ptr<grpc::ClientContext> streamContext_;
  std::unique_ptr<grpc::ClientReaderWriter<api::Ack, gateway::AgentCommand>> stream_;
  bool streamFinished_ = false;
  grpc::Status streamStatus_;
  std::jthread streamTask_;
  common::Registration cancelOnDone_;
  bool closed_ = false;
};

namespace detail {

template <class Request>
struct UnaryCall final : TrackedCall {
  grpc::ClientContext context;
  Request request;
  api::Ack reply;
  void Cancel() override { context.TryCancel(); }
};

}  // namespace detail

template <class Request, class Invoke>
void grpcClient::StartUnary(metrics::OutboundMethod method, Request request,
                            std::shared_ptr<outbound::Token> token, Invoke invoke,
                            std::function<void()> ended) {
  auto call = std::make_shared<detail::UnaryCall<Request>>();
  call->request = std::move(request);
  ctx(call->context);
  if (!calls_->Add(call)) {
    // The connection is ending: the call fails at once, as on a cancelled context.
    const grpc::Status status(grpc::StatusCode::CANCELLED, "context canceled");
    metrics::Agent().OutboundCall(method, metrics::Outcome::Failure).Add();
    token->Done(nullptr, FromStatus(status));
    PostCommunicationError(status);
    if (ended) ended();
    return;
  }
  // The call's whole state lives in `call`, owned by the tracker and by the completion, which
  // is the last to touch it.
  metrics::Agent().outboundInFlight.Add();
  invoke(stub_->async(), &call->context, &call->request, &call->reply,
         [call, token = std::move(token), calls = calls_, errors = communicationErrors_,
          ended = std::move(ended), method](const grpc::Status& status) {
           metrics::AgentMetrics& counts = metrics::Agent();
           counts.outboundInFlight.Sub();
           counts
               .OutboundCall(method,
                             status.ok() ? metrics::Outcome::Success : metrics::Outcome::Failure)
               .Add();
           if (status.ok()) {
             token->Done(&call->reply, {});
           } else {
             token->Done(nullptr, FromStatus(status));
             (void)errors->TrySend(status);
           }
           // Still tracked, so Close also waits for `ended`.
           if (ended) ended();
           calls->Remove(call.get());
         });
}

}  // namespace rfid_agent::rpc
