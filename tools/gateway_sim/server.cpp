/*
 * Answers the gateway's RPCs for the simulator. Each call's client metadata is checked first; a
 * refused call is logged as refused, never as a request, and ends with the configured status.
 * Unary calls share one path that looks up the hold, records the request, waits, and then answers
 * from the reply settings. The command stream works differently: it gives the simulator a Session,
 * and the reactor's callbacks pass acknowledgements and the end of the stream back to it.
 */
#include "gateway_sim/server.h"

#include <utility>

#include "gateway_sim/session.h"

namespace rfid_agent::gateway_sim {

namespace {

// A template because callback and sync calls bring different context types.
template <class Context>
Metadata ReadMetadata(const Context& context) {
  Metadata metadata;
  for (const auto& [key, value] : context.client_metadata()) {
    // gRPC's string_ref need not end in a NUL and points into the call's own storage, so both
    // parts are copied by length. The result may therefore outlive the context.
    metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return metadata;
}

// The kinds a load test sends by the thousand; summary mode only counts them.
bool Frequent(EventKind kind) {
  return kind == EventKind::Update || kind == EventKind::Trigger ||
         kind == EventKind::ActionResponse;
}

// New() creates an empty message of the same concrete type, so the copy can still be cast to that
// type. A copy is needed because the request belongs to gRPC and does not outlast the call.
std::shared_ptr<const google::protobuf::Message> Copy(const google::protobuf::Message& message) {
  std::shared_ptr<google::protobuf::Message> copy(message.New());
  copy->CopyFrom(message);
  return copy;
}

}  // namespace

CommandReactor* Server::ReceiveCommand(grpc::CallbackServerContext* context) {
  const Metadata metadata = ReadMetadata(*context);
  auto* reactor = new CommandStream();  // deletes itself when done
  // A refused stream is finished at once: it gets no session and no callbacks, and Begin is not
  // called.
  if (auto refusal = admit("/gateway.Gateway/ReceiveCommand", metadata)) {
    reactor->Commands()->Finish(*refusal);
    return reactor;
  }
  auto session = std::make_shared<Session>(reactor->Commands());
  // Both callbacks share ownership of the session, so it lives as long as the reactor keeps them.
  // They are set, and the session is opened, before Begin, so that no acknowledgement can come in
  // for a session the simulator has not been given.
  reactor->onAck = [this, session](const api::Ack& ack) { sim_.recordAck(session, ack); };
  reactor->onDone = [this, session] { sim_.endSession(session); };
  sim_.openSession(session, metadata);
  reactor->Begin();
  return reactor;
}

grpc::Status Server::SendValueUpdate(grpc::ServerContext* context, const gateway::Update* request,
                                     api::Ack* reply) {
  return unary(EventKind::Update, "/gateway.Gateway/SendValueUpdate", *context, *request, *reply);
}

grpc::Status Server::SendActionResponse(grpc::ServerContext* context,
                                        const gateway::ActionResponse* request, api::Ack* reply) {
  return unary(EventKind::ActionResponse, "/gateway.Gateway/SendActionResponse", *context, *request,
               *reply);
}

grpc::Status Server::SendEventTrigger(grpc::ServerContext* context, const gateway::Trigger* request,
                                      api::Ack* reply) {
  return unary(EventKind::Trigger, "/gateway.Gateway/SendEventTrigger", *context, *request, *reply);
}

grpc::Status Server::SendAsyncCommandRequest(grpc::ServerContext* context,
                                             const gateway::CommandRequest* request,
                                             api::Ack* reply) {
  return unary(EventKind::AsyncRequest, "/gateway.Gateway/SendAsyncCommandRequest", *context,
               *request, *reply);
}

grpc::Status Server::SendSyncCommandRequest(grpc::ServerContext* context,
                                            const gateway::CommandRequest* request,
                                            grpc::ServerWriter<gateway::AgentCommand>* writer) {
  const std::string method = "/gateway.Gateway/SendSyncCommandRequest";
  Metadata metadata = ReadMetadata(*context);
  if (auto refusal = admit(method, metadata)) return *refusal;
  record(EventKind::SyncRequest, method, std::move(metadata), *request);
  // Holding the pointer keeps this reply alive through the writes and the hold below.
  const std::shared_ptr<const SyncReply> answer = sim_.syncReply();
  for (const gateway::AgentCommand& command : answer->commands) {
    // Write returns false once the stream is broken, so the remaining commands could not arrive
    // either.
    if (!writer->Write(command)) return {grpc::StatusCode::CANCELLED, "write failed"};
  }
  if (answer->holdOpen) {
    // The 24 hours are an upper bound; the predicate tells the wait when the client has cancelled.
    // The call occupies its gRPC sync thread for the whole time.
    sim_.pause(std::chrono::hours(24), [context] { return context->IsCancelled(); });
  }
  return answer->end;
}

std::optional<grpc::Status> Server::admit(const std::string& method, const Metadata& metadata) {
  const common::Error refused = sim_.checkMetadata(metadata);
  if (!refused) return std::nullopt;
  // The event carries the metadata but a null message, since the request is not looked at before
  // admission.
  sim_.record({EventKind::Refused, 0, method, metadata, nullptr,
               RefusedLine(method, metadata, refused.Message())});
  // The client gets the same reason as the log line, under the status code set in the options.
  return grpc::Status(sim_.options_.refusal, refused.Message());
}

void Server::record(EventKind kind, std::string method, Metadata metadata,
                    const google::protobuf::Message& request) {
  // An empty line stands for a request that summary mode only counts. Sync and async command
  // requests are not frequent kinds, so they get their line in either mode.
  std::string line =
      sim_.options_.summary && Frequent(kind) ? std::string() : MessageLine(kind, 0, request);
  Event event{kind, 0, std::move(method), {}, nullptr, std::move(line)};
  // Copying a message costs time and memory on each call, so it is done only when the log keeps
  // history; otherwise the event has empty metadata and a null message.
  if (sim_.log_.KeepsHistory()) {
    event.metadata = std::move(metadata);
    event.message = Copy(request);
  }
  // These stay 0 for anything but an update: one with 3 deltas passes 3 and its serialized size, a
  // trigger passes 0 and 0.
  std::size_t deltas = 0;
  std::size_t bytes = 0;
  if (const auto* update = dynamic_cast<const gateway::Update*>(&request)) {
    deltas = static_cast<std::size_t>(update->deltas_size());
    bytes = update->ByteSizeLong();
  } else if (const auto* trigger = dynamic_cast<const gateway::Trigger*>(&request)) {
    // Counted by name also in summary mode: "state" beside "tag_arrived", "tag_departed", ...
    event.trigger = trigger->id().name();
  }
  sim_.record(std::move(event), deltas, bytes);
}

grpc::Status Server::unary(EventKind kind, const std::string& method, grpc::ServerContext& context,
                           const google::protobuf::Message& request, api::Ack& reply) {
  Metadata metadata = ReadMetadata(context);
  if (auto refusal = admit(method, metadata)) return *refusal;
  // Decided before the call is recorded: a call seen as recorded before a hold is answered.
  const bool held = sim_.unaryHeld();
  record(kind, method, std::move(metadata), request);
  // The wait comes after recording, so a held call is already in the log while its client is still
  // waiting.
  if (held) sim_.waitWhileHeld([&context] { return context.IsCancelled(); });
  // Fetched only after the hold, so a reply set while the call was held can still apply to it.
  const std::shared_ptr<const UnaryReply> answer = sim_.unaryReply();
  if (answer->delay.count() > 0) {
    sim_.pause(answer->delay, [&context] { return context.IsCancelled(); });
  }
  // The delay above applies to failures too. On a failure the reply message is left unfilled.
  if (!answer->status.ok()) return answer->status;
  reply = answer->ack;
  return grpc::Status::OK;
}

}  // namespace rfid_agent::gateway_sim
