#include "rpc/grpc_client.h"

#include <vector>

#include "common/catalogue.h"
#include "common/log.h"
#include "common/multi_error.h"
#include "rpc/command_text.h"

namespace rfid_agent::rpc {

namespace log = common::log;
using common::Error;

namespace {

metrics::CommandKind KindOf(const gateway::AgentCommand& command) {
  switch (command.data_case()) {
    case gateway::AgentCommand::kThing:
      return metrics::CommandKind::Thing;
    case gateway::AgentCommand::kProperty:
      return metrics::CommandKind::Property;
    case gateway::AgentCommand::kDelete:
      return metrics::CommandKind::Delete;
    case gateway::AgentCommand::kWrite:
      return metrics::CommandKind::Write;
    case gateway::AgentCommand::kWrites:
      return metrics::CommandKind::Writes;
    case gateway::AgentCommand::kAction:
      return metrics::CommandKind::Action;
    case gateway::AgentCommand::kConfig:
      return metrics::CommandKind::Config;
    case gateway::AgentCommand::kCommunicationStatus:
      return metrics::CommandKind::CommunicationStatus;
    case gateway::AgentCommand::DATA_NOT_SET:
      break;
  }
  return metrics::CommandKind::Unknown;
}

}  // namespace

grpcClient::grpcClient(Metadata agentMD, std::shared_ptr<BaseAgent> agent,
                       std::shared_ptr<grpc::Channel> connection)
    : agentMD_(std::move(agentMD)),
      agent_(std::move(agent)),
      connection_(std::move(connection)),
      stub_(gateway::Gateway::NewStub(connection_)) {}

grpcClient::~grpcClient() {
  Close();
}

common::ContextPtr grpcClient::grpcCtx() const {
  const common::MutexLock lock(mutex_);
  return grpcCtx_;
}

void grpcClient::PostCommunicationError(const grpc::Status& status) {
  (void)communicationErrors_->TrySend(status);
}

Error grpcClient::initialize(const common::ContextPtr& grpcContext,
                             const common::ContextPtr& agentContext,
                             std::shared_ptr<RuntimeErrors> runtimeErrors) {
  {
    const common::MutexLock lock(mutex_);
    grpcCtx_ = grpcContext;
    agentCtx_ = agentContext;
  }
  streamContext_ = std::make_unique<grpc::ClientContext>();
  ctx(*streamContext_);
  // Cancelling the connection cancels the stream and every outbound call in flight.
  cancelOnDone_ = grpcContext->OnDone([this] {
    calls_.CancelAll();
    streamContext_->TryCancel();
  });

  stream_ = OpenCommandStream(connection_, *streamContext_);
  api::Ack greeting;
  greeting.set_status(api::SUCCESS);
  if (!stream_->Write(greeting)) {
    const grpc::Status status = finishStream();
    if (grpcContext->Done()) return {};
    return FromStatus(status.ok() ? grpc::Status(grpc::StatusCode::UNKNOWN, "stream closed")
                                  : status);
  }

  // The stream is up from its greeting until it ends.
  const metrics::GaugeScope streamUp(metrics::Agent().gatewayStreams);
  streamTask_ = std::jthread([this, runtimeErrors] { handleStream(runtimeErrors); });

  const std::optional<grpc::Status> failure = communicationErrors_->Receive(grpcContext);
  // Whatever ended the connection, the stream ends with it before this returns.
  streamContext_->TryCancel();
  streamTask_ = std::jthread();
  if (!failure) return {};
  return FromStatus(*failure);
}

grpc::Status grpcClient::finishStream() {
  if (!streamFinished_) {
    streamFinished_ = true;
    // Finish waits until every command the gateway sent has been read: after a failed write
    // there may be some left, and without this the stream thread would wait for ever.
    grpc::ByteBuffer rest;
    while (stream_->Read(&rest)) {
    }
    streamStatus_ = stream_->Finish();
  }
  return streamStatus_;
}

void grpcClient::handleStream(const std::shared_ptr<RuntimeErrors>& runtimeErrors) {
  log::Debug("Gateway Handler started");
  const common::ContextPtr grpcContext = grpcCtx();
  const common::ContextPtr agentContext = [this] {
    const common::MutexLock lock(mutex_);
    return agentCtx_;
  }();
  while (!grpcContext->Done()) {
    grpc::ByteBuffer bytes;
    if (!stream_->Read(&bytes)) {
      // Winding up is work, not waiting: a stream that will not finish must not look idle.
      const common::BusyScope busy(heartbeat_);
      grpc::Status status = finishStream();
      // The gateway ending the stream normally ends the connection as well.
      if (status.ok()) status = grpc::Status(grpc::StatusCode::UNKNOWN, "EOF");
      PostCommunicationError(status);
      break;
    }
    api::Ack ack;
    ack.set_status(api::SUCCESS);
    {
      const common::BusyScope busy(heartbeat_);
      gateway::AgentCommand command;
      if (const grpc::Status undecodable = DecodeCommand(bytes, command); !undecodable.ok()) {
        // A command that cannot be read cannot be answered, and the gateway would wait for its
        // Ack for ever: the connection ends, and the next one starts from the gateway's full
        // state. The cause goes first, so that it is what ends the connection, then the call.
        PostCommunicationError(undecodable);
        streamContext_->TryCancel();
        (void)finishStream();
        break;
      }
      const Error err = handleCommand(command);
      metrics::Agent()
          .Command(KindOf(command), err ? metrics::Outcome::Failure : metrics::Outcome::Success)
          .Add();
      if (err) {
        ack.set_status(api::FAILURE);
        ack.set_msg(err.Message());
        // Waits for room, but never past the end of the whole runner.
        (void)runtimeErrors->Send(agentContext, err);
      }
    }
    if (!stream_->Write(ack)) {
      const common::BusyScope busy(heartbeat_);
      grpc::Status status = finishStream();
      // A stream the gateway ended normally fails the send: that ends the connection as well.
      if (status.ok()) status = grpc::Status(grpc::StatusCode::UNKNOWN, "EOF");
      PostCommunicationError(status);
      break;
    }
  }
  if (!streamFinished_) {
    streamContext_->TryCancel();
    (void)finishStream();
  }
  log::Debug("Gateway Handler canceled");
}

Error grpcClient::handleCommand(const gateway::AgentCommand& command) {
  switch (command.data_case()) {
    case gateway::AgentCommand::kThing:
      return agent_->HandleThing(command.thing());
    case gateway::AgentCommand::kProperty:
      return agent_->HandleProperty(command.property());
    case gateway::AgentCommand::kDelete:
      return agent_->HandleDelete(command.delete_());
    case gateway::AgentCommand::kWrite:
      return agent_->HandleWrite(command.write());
    case gateway::AgentCommand::kWrites: {
      common::MultiError errors;
      for (const gateway::Write& write : command.writes().writes()) {
        errors.Append(agent_->HandleWrite(write));
      }
      return errors.Return();
    }
    case gateway::AgentCommand::kAction: {
      if (communicationStatus_ == gateway::ComState::INITIALIZE) {
        // An action without id is kept under thing 0; its handler decides on replay.
        std::unique_ptr<ActionsQueue>& queue = pendingActions_[command.action().id().thingid()];
        if (!queue) queue = NewActionsQueue();
        queue->Append(command.action());
        return {};
      }
      return agent_->HandleAction(command.action());
    }
    case gateway::AgentCommand::kConfig: {
      if (!command.config().has_value()) return common::ErrConfigNotFound;
      if (command.config().value().fields().empty()) return common::ErrConfigEmpty;
      return agent_->HandleConfiguration(command.config());
    }
    case gateway::AgentCommand::kCommunicationStatus: {
      communicationStatus_ = command.communicationstatus().status();
      const Error result = agent_->HandleComState(command.communicationstatus());
      if (communicationStatus_ == gateway::ComState::READY && !pendingActions_.empty()) {
        replayPendingActions();
      }
      return result;
    }
    case gateway::AgentCommand::DATA_NOT_SET:
      break;
  }
  log::Error("Command type not supported", {log::String("type", CommandVariantName(command))});
  return Error::New("command type not supported: " + CommandVariantText(command));
}

void grpcClient::replayPendingActions() {
  log::Debug("Processing pending actions");
  const common::ContextPtr agentContext = [this] {
    const common::MutexLock lock(mutex_);
    return agentCtx_;
  }();
  {
    // A long queue may take a while; each replay thread is watched per action instead.
    const common::IdleScope waiting(heartbeat_);
    // One thread per thing; each owns its thing's queue until it is joined here. The threads
    // stop at their next action once the runner stops, so joining never waits for more than
    // the handler calls already running.
    std::vector<std::jthread> tasks;
    tasks.reserve(pendingActions_.size());
    for (auto& [thingId, queue] : pendingActions_) {
      tasks.emplace_back([this, &owned = *queue, agentContext] {
        common::Heartbeat heartbeat("action replay");
        while (!agentContext->Done()) {
          std::optional<gateway::Action> action = owned.Shift();
          if (!action) break;
          const common::BusyScope busy(heartbeat);
          // Already acknowledged when queued: the result goes nowhere.
          (void)agent_->HandleAction(*action);
        }
      });
    }
  }
  if (agentContext->Done()) return;  // the connection is ending; nothing more is replayed
  pendingActions_.clear();
  log::Debug("Processed pending actions");
}

void grpcClient::Close() {
  {
    const common::MutexLock lock(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  calls_.Close();
  // No call is left to complete: the queue can be shut down and its thread joined.
  completions_.reset();
  if (streamContext_) streamContext_->TryCancel();
  streamTask_ = std::jthread();
  cancelOnDone_.Release();
  if (stream_ && !streamFinished_) (void)finishStream();
  stream_.reset();
  streamContext_.reset();
  stub_.reset();
  connection_.reset();
}

}  // namespace rfid_agent::rpc
