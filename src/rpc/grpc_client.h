#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "common/channel.h"
#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/progress_monitor.h"
#include "gateway/gateway.grpc.pb.h"
#include "metrics/metrics.h"
#include "outbound/wait_token.h"
#include "rpc/actions_queue.h"
#include "rpc/base_agent.h"
#include "rpc/call_tracker.h"
#include "rpc/completion_thread.h"
#include "rpc/metadata.h"
#include "rpc/raw_command_stream.h"
#include "rpc/status_error.h"

namespace rfid_agent::rpc {

// Handler errors on their way to the runner, which logs them as "Runtime error".
using RuntimeErrors = common::Channel<common::Error>;
// Statuses of failed calls of one connection; the first one read ends the connection.
using CommunicationErrors = common::Channel<grpc::Status>;

// The command stream of one gateway connection: receives the commands in order, dispatches each
// to the agent and acknowledges it. Also the way the outbound service reaches this connection.
//
// One thread drives the connection's life: initialize, then Close, never both at once. The
// stream runs on a thread of its own, started and joined by initialize, which handles one
// command at a time. The outbound operations (StartUnary, PostCommunicationError, ctx, grpcCtx,
// Calls) are safe from any thread and never wait on the network. The client's own lock is held
// only briefly, to publish its contexts and to mark it closed; the call tracker and the error
// channels have locks of their own.
class grpcClient {
 public:
  grpcClient(Metadata agentMD, std::shared_ptr<BaseAgent> agent,
             std::shared_ptr<grpc::Channel> connection);
  ~grpcClient();
  grpcClient(const grpcClient&) = delete;
  grpcClient& operator=(const grpcClient&) = delete;

  // Runs the command stream until the connection is to end: no error when grpcContext was
  // cancelled, else the status that ended it, as an error carrying its code. Runs once.
  // Blocks until grpcContext is done or the stream or any call fails (a command that does not
  // parse fails the stream with INTERNAL and its size), then cancels the stream
  // and joins its thread. That thread waits for room in runtimeErrors, but never past
  // agentContext's end. Cancelling grpcContext also cancels every call in flight.
  common::Error initialize(const common::ContextPtr& grpcContext,
                           const common::ContextPtr& agentContext,
                           std::shared_ptr<RuntimeErrors> runtimeErrors);

  // Ends the connection: refuses new calls, cancels those in flight and waits for their
  // completions, ends the stream and joins its thread and the completion thread, and releases
  // the channel.
  // Blocks until every call's state has been destroyed (its completion and `ended` have run),
  // so never call it from a completion. Call it on the thread that ran initialize, after it
  // returned; later calls return at once.
  void Close();

  // Starts a unary call with the agent's metadata and completes the token when it ends; a
  // failed call posts its status to communicationErrors. Never blocks on the network.
  // invoke(stub, context, request, queue) prepares the call with the stub's PrepareAsync...
  // method on the given queue and returns its reader; method names it in the counts.
  // ended, when given, runs once after the token is complete, on any thread (on this one when
  // the connection is ending), and before Close returns.
  // Safe from any thread; takes the call tracker's lock briefly. invoke runs on this thread,
  // the completion on the connection's completion thread.
  template <class Request, class Invoke>
  void StartUnary(metrics::OutboundMethod method, Request request,
                  std::shared_ptr<outbound::Token> token, Invoke invoke,
                  std::function<void()> ended = {});

  // Posts a failed call's status; never blocks (only the first status is ever read).
  void PostCommunicationError(const grpc::Status& status);

  // Attaches the agent's call metadata.
  void ctx(grpc::ClientContext& context) const { AttachMetadata(agentMD_, context); }
  // Valid while a call registered with Calls() is in flight: Close keeps the stub until every
  // tracked call has been removed.
  gateway::Gateway::Stub& GatewayClient() { return *stub_; }
  CallTracker& Calls() { return calls_; }
  // The connection's context once initialize has run, else null.
  common::ContextPtr grpcCtx() const;

 private:
  // The outcome of one command: the agent's handler for its kind. Runs on the stream thread,
  // one command at a time; blocks for as long as the agent's handler does.
  common::Error handleCommand(const gateway::AgentCommand& command);
  void handleStream(const std::shared_ptr<RuntimeErrors>& runtimeErrors);
  void replayPendingActions();
  // Ends the stream call and collects its status, reading what is left unread first;
  // idempotent. Blocks until the gateway ends the stream unless it was cancelled.
  grpc::Status finishStream();

  const Metadata agentMD_;
  const std::shared_ptr<BaseAgent> agent_;
  std::shared_ptr<grpc::Channel> connection_;
  std::unique_ptr<gateway::Gateway::Stub> stub_;
  CallTracker calls_;
  // Runs the outbound calls' completions; ended by Close once no call is left.
  std::unique_ptr<CompletionThread> completions_ = std::make_unique<CompletionThread>();
  const std::shared_ptr<CommunicationErrors> communicationErrors_ =
      std::make_shared<CommunicationErrors>(3);

  mutable common::Mutex mutex_;
  common::ContextPtr grpcCtx_ ABSL_GUARDED_BY(mutex_);
  common::ContextPtr agentCtx_ ABSL_GUARDED_BY(mutex_);

  // Touched only by the stream thread (and by initialize before it starts and after it ends).
  std::map<std::uint64_t, std::unique_ptr<ActionsQueue>> pendingActions_;
  gateway::ComState::ComStatus communicationStatus_ = gateway::ComState::ERROR;
  // The stream thread's registration: busy while a command is decoded and handled and while a
  // failed stream is wound up, idle only while it waits for the next command.
  common::Heartbeat heartbeat_{"command stream"};

  // Set up by initialize; used by the stream thread while it runs and by Close after it is
  // joined. initialize's OnDone callback only cancels streamContext_, safe from any thread.
  std::unique_ptr<grpc::ClientContext> streamContext_;
  std::unique_ptr<RawCommandStream> stream_;
  bool streamFinished_ = false;
  grpc::Status streamStatus_;
  std::jthread streamTask_;
  common::Registration cancelOnDone_;
  bool closed_ ABSL_GUARDED_BY(mutex_) = false;
};

namespace detail {

// One unary call's whole state: what gRPC reads and writes, and what its completion does. Only
// the call itself (from its start until its completion has run) and its tracker hold it, so it
// is destroyed, ClientContext included, before the tracker counts the call as gone.
template <class Request>
struct UnaryCall final : TrackedCall, Completion {
  grpc::ClientContext context;
  Request request;
  api::Ack reply;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<api::Ack>> reader;
  metrics::OutboundMethod method{};
  std::shared_ptr<outbound::Token> token;
  std::shared_ptr<CommunicationErrors> errors;
  std::function<void()> ended;
  // Keeps the call alive while gRPC holds its tag; let go by the completion.
  std::shared_ptr<UnaryCall> self;

  void Cancel() override { context.TryCancel(); }

  // A unary call's finish always comes back with ok; status says how the call ended.
  void Completed(bool /*ok*/) override {
    const std::shared_ptr<UnaryCall> keep = std::move(self);
    metrics::AgentMetrics& counts = metrics::Agent();
    counts.outboundInFlight.Sub();
    counts.OutboundCall(method, status.ok() ? metrics::Outcome::Success : metrics::Outcome::Failure)
        .Add();
    if (status.ok()) {
      token->Done(&reply, {});
    } else {
      token->Done(nullptr, FromStatus(status));
      (void)errors->TrySend(status);
    }
    if (ended) ended();
    Untrack();
  }
};

}  // namespace detail

template <class Request, class Invoke>
void grpcClient::StartUnary(metrics::OutboundMethod method, Request request,
                            std::shared_ptr<outbound::Token> token, Invoke invoke,
                            std::function<void()> ended) {
  auto call = std::make_shared<detail::UnaryCall<Request>>();
  call->request = std::move(request);
  call->method = method;
  call->token = std::move(token);
  call->errors = communicationErrors_;
  call->ended = std::move(ended);
  ctx(call->context);
  if (!calls_.Add(call)) {
    // The connection is ending: the call fails at once, as on a cancelled context.
    const grpc::Status status(grpc::StatusCode::CANCELLED, "context canceled");
    metrics::Agent().OutboundCall(method, metrics::Outcome::Failure).Add();
    call->token->Done(nullptr, FromStatus(status));
    PostCommunicationError(status);
    if (call->ended) call->ended();
    return;
  }
  metrics::Agent().outboundInFlight.Add();
  // The call itself and the tracker hold it; whichever lets go last destroys it, and Close waits
  // for that, so the channel and the completion queue outlive every call made on them.
  call->reader = invoke(*stub_, &call->context, call->request, completions_->Queue());
  call->self = call;
  call->reader->StartCall();
  call->reader->Finish(&call->reply, &call->status, CompletionThread::Tag(call.get()));
}

}  // namespace rfid_agent::rpc
