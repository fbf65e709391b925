#include "rpc/sync_request.h"

#include <memory>

#include "rpc/command_text.h"

namespace rfid_agent::rpc {

namespace {

struct SyncCall final : TrackedCall {
  grpc::ClientContext context;
  void Cancel() override { context.TryCancel(); }
};

using Commands = std::vector<gateway::AgentCommand>;
using Reader = grpc::ClientReader<gateway::AgentCommand>;

// Receives until the stream or the call's context ends. ERROR ends the request with its
// message, INITIALIZE starts the collection over, other statuses are skipped.
common::Result<Commands> handleStream(grpcClient& client, Reader& reader,
                                      const common::ContextPtr& callContext, bool& finished) {
  Commands commands;
  bool received = false;
  while (true) {
    if (callContext->Done()) return commands;
    gateway::AgentCommand command;
    if (!reader.Read(&command)) {
      const grpc::Status status = reader.Finish();
      finished = true;
      if (callContext->Done() || status.ok()) return commands;
      // A call that fails before anything arrived could not be opened: that ends the
      // connection like any other failed call.
      if (!received && status.error_code() == grpc::StatusCode::UNAVAILABLE) {
        client.PostCommunicationError(status);
      }
      return FromStatus(status);
    }
    received = true;
    switch (command.data_case()) {
      case gateway::AgentCommand::kThing:
      case gateway::AgentCommand::kProperty:
      case gateway::AgentCommand::kDelete:
      case gateway::AgentCommand::kWrite:
      case gateway::AgentCommand::kConfig:
        commands.push_back(std::move(command));
        break;
      case gateway::AgentCommand::kCommunicationStatus:
        if (command.communicationstatus().status() == gateway::ComState::ERROR) {
          return common::Error::New(command.communicationstatus().msg());
        }
        if (command.communicationstatus().status() == gateway::ComState::INITIALIZE) {
          commands.clear();
        }
        break;
      case gateway::AgentCommand::kWrites:
      case gateway::AgentCommand::kAction:
      case gateway::AgentCommand::DATA_NOT_SET:
        return common::Error::New("command type not supported: " + CommandVariantText(command));
    }
  }
}

}  // namespace

common::Result<Commands> SyncCommandRequest(grpcClient& client,
                                            const gateway::CommandRequest& request,
                                            std::chrono::nanoseconds timeout) {
  const common::ContextPtr connection = client.grpcCtx();
  const auto [callContext, cancel] =
      common::WithTimeout(connection ? connection : common::Context::Background(), timeout);
  auto call = std::make_shared<SyncCall>();
  client.ctx(call->context);
  if (!client.Calls().Add(call)) {
    const grpc::Status status(grpc::StatusCode::CANCELLED, "context canceled");
    client.PostCommunicationError(status);
    cancel();
    return FromStatus(status);
  }

  common::Result<Commands> result = Commands{};
  {
    // The timeout and the end of the connection both cut the stream short.
    common::Registration cutShort = callContext->OnDone([call] { call->context.TryCancel(); });
    std::unique_ptr<Reader> reader =
        client.GatewayClient().SendSyncCommandRequest(&call->context, request);
    bool finished = false;
    result = handleStream(client, *reader, callContext, finished);
    cutShort.Release();
    if (!finished) {
      // A stream left early is cancelled and drained so that it ends before its channel goes.
      call->context.TryCancel();
      gateway::AgentCommand rest;
      while (reader->Read(&rest)) {
      }
      (void)reader->Finish();
    }
  }
  cancel();
  client.Calls().Remove(call.get());
  return result;
}

}  // namespace rfid_agent::rpc
