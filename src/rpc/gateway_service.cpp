/*
 * Sends the agent's reports and requests to the gateway as protobuf messages over the current
 * client. The asynchronous ones hand outbox_ a function that starts the call, filed under the
 * thing's id, and return a token for the outcome; the synchronous command request goes to the
 * client without the outbox. SetClient swaps the client under mutex_, while a call already built
 * keeps the client it was built with. A send that finds no client ends as UNAVAILABLE.
 */
#include "rpc/gateway_service.h"

#include "common/clock.h"
#include "protoutils/list_update.h"
#include "protoutils/update_builder.h"
#include "protoutils/value_updated.h"
#include "rpc/sync_request.h"

namespace rfid_agent::rpc {

namespace {

const grpc::Status kNotConnected(grpc::StatusCode::UNAVAILABLE, "not connected to the gateway");

api::ID MakeId(std::uint64_t thingId, const std::string& name) {
  api::ID id;
  id.set_thingid(thingId);
  id.set_name(name);
  return id;
}

// Returns a token that is already finished, so a caller handles a missing connection the same way
// as a failed call.
outbound::WaitTokenPtr NotConnected() {
  auto token = outbound::NewToken();
  token->Done(nullptr, FromStatus(kNotConnected));
  return token;
}

// Packs a request into a function that the outbox can start later. The function shares ownership
// of the client, so SetClient cannot take it away in between. It moves the request out when it
// runs, so it is good for one start.
template <class Request, class Invoke>
StartCall UnaryCall(std::shared_ptr<grpcClient> client, metrics::OutboundMethod method,
                    Request request, Invoke invoke) {
  return [client = std::move(client), method, request = std::move(request), invoke](
             std::shared_ptr<outbound::Token> token, CallFinished finished) mutable {
    client->StartUnary(method, std::move(request), std::move(token), invoke, std::move(finished));
  };
}

constexpr auto kSendValueUpdate = [](auto& stub, auto* context, const auto& request, auto* queue) {
  return stub.PrepareAsyncSendValueUpdate(context, request, queue);
};

}  // namespace

// Deltas without a name are skipped, so the update can hold fewer deltas than were given, or none;
// UpdateValue answers an empty one with a rejection.
gateway::Update ToUpdate(std::uint64_t thingId, const std::vector<outbound::PropertyDelta>& deltas,
                         gateway::Delta::DeltaType type) {
  protoutils::UpdateBuilder builder;
  for (const outbound::PropertyDelta& delta : deltas) {
    if (delta.Name.empty()) continue;
    const api::ID id = MakeId(thingId, delta.Name);
    // Zero or a negative timestamp counts as none, and the delta is then added without one.
    if (delta.Timestamp > 0) {
      builder.AddTimedDelta(id, delta.Timestamp, type, delta.Value);
    } else {
      builder.AddDelta(id, type, delta.Value);
    }
  }
  return *builder.Get();
}

gateway::Trigger toTrigger(std::uint64_t thingId, const std::string& name, std::int64_t timestamp,
                           const protoutils::ValuePtr& value) {
  gateway::Trigger trigger;
  *trigger.mutable_id() = MakeId(thingId, name);
  // The timestamp travels inside the encoded value; the trigger itself gets only the id and that
  // value.
  trigger.set_value(protoutils::EncodeValueUpdated(timestamp, value));
  return trigger;
}

void gatewayService::SetClient(std::shared_ptr<grpcClient> client) {
  // Declared before the lock and so destroyed after it: if this is the last reference, the
  // client's destructor does not run under mutex_.
  std::shared_ptr<grpcClient> previous;  // released outside the lock
  const common::MutexLock lock(mutex_);
  previous = std::exchange(gatewayClient_, std::move(client));
}

// Returns a reference of the caller's own, so the client stays alive during its use even if
// SetClient replaces it meanwhile.
std::shared_ptr<grpcClient> gatewayService::Client() const {
  const common::MutexLock lock(mutex_);
  return gatewayClient_;
}

template <class Request, class Invoke>
outbound::WaitTokenPtr gatewayService::send(std::uint64_t thingId, metrics::OutboundMethod method,
                                            Request request, Invoke invoke) {
  std::shared_ptr<grpcClient> client = Client();
  if (!client) return NotConnected();
  return outbox_.Submit(thingId, UnaryCall(std::move(client), method, std::move(request), invoke));
}

outbound::WaitTokenPtr gatewayService::ASynchronousRequestCommand(gateway::CommandRequest request) {
  // Copied out first: the next statement moves the request, and C++ does not fix the order in
  // which arguments are evaluated.
  const std::uint64_t thingId = request.id().thingid();
  return send(thingId, metrics::OutboundMethod::SendAsyncCommandRequest, std::move(request),
              [](auto& stub, auto* context, const auto& req, auto* queue) {
                return stub.PrepareAsyncSendAsyncCommandRequest(context, req, queue);
              });
}

outbound::WaitTokenPtr gatewayService::ConfirmPropertyWrite(
    std::uint64_t thingId, std::vector<outbound::PropertyDelta> deltas) {
  return UpdateValue(ToUpdate(thingId, deltas, gateway::Delta::WROTE));
}

outbound::WaitTokenPtr gatewayService::ResponseToAction(gateway::ActionResponse response) {
  const std::uint64_t thingId = response.id().thingid();
  return send(thingId, metrics::OutboundMethod::SendActionResponse, std::move(response),
              [](auto& stub, auto* context, const auto& req, auto* queue) {
                return stub.PrepareAsyncSendActionResponse(context, req, queue);
              });
}

common::Result<std::vector<gateway::AgentCommand>> gatewayService::SynchronousRequestCommand(
    gateway::CommandRequest request, std::chrono::nanoseconds timeout) {
  const std::shared_ptr<grpcClient> client = Client();
  if (!client) return FromStatus(kNotConnected);
  return SyncCommandRequest(*client, request, timeout);
}

outbound::WaitTokenPtr gatewayService::TriggerEvent(std::uint64_t thingId, std::string eventName,
                                                    protoutils::ValuePtr value) {
  return sendTrigger(toTrigger(thingId, eventName, common::UnixMilli(), value));
}

outbound::WaitTokenPtr gatewayService::UpdatePropertyValue(
    std::uint64_t thingId, std::vector<outbound::PropertyDelta> deltas) {
  return UpdateValue(ToUpdate(thingId, deltas, gateway::Delta::READ));
}

outbound::WaitTokenPtr gatewayService::UpdateThingState(
    std::uint64_t thingId, protoutils::ThingStatus status,
    std::vector<protoutils::StateOption> options) {
  // The current time is only the default. The options run next, and the trigger takes its
  // timestamp from state afterwards, so the trigger and the state value agree.
  protoutils::StateUpdate state{std::move(status), "", common::UnixMilli()};
  for (const protoutils::StateOption& option : options) {
    if (option) option(state);
  }
  return sendTrigger(toTrigger(thingId, "state", state.Timestamp, state.ToValue()));
}

// An update without deltas names no thing to file it under, so it is answered here with a REJECTED
// Ack and no error, and never reaches the outbox. The check also keeps deltas(0) below within
// range.
outbound::WaitTokenPtr gatewayService::UpdateValue(gateway::Update update) {
  if (update.deltas().empty()) {
    auto token = outbound::NewToken();
    api::Ack rejected;
    rejected.set_status(api::REJECTED);
    rejected.set_msg("no deltas to transmit");
    token->Done(&rejected, {});
    return token;
  }
  // An update names its thing in its deltas; the first one decides whose report it is.
  const std::uint64_t thingId = update.deltas(0).id().thingid();
  return send(thingId, metrics::OutboundMethod::SendValueUpdate, std::move(update),
              kSendValueUpdate);
}

outbound::WaitTokenPtr gatewayService::UpdatePropertyList(
    std::uint64_t thingId, std::string_view name,
    const std::shared_ptr<const protoutils::EncodedList>& list, std::size_t count) {
  // The call is built only when the list does not merge into the report already waiting.
  const ThingOutbox::ListSubmission submitted =
      outbox_.SubmitList(thingId, list, count, [this, thingId, name]() -> StartListCall {
        // The function built here may start after this method has returned, so it copies name into
        // a string of its own and holds its own reference to the client.
        std::shared_ptr<grpcClient> client = Client();
        if (!client) return {};
        // The list becomes a value once, when it is sent, with what it holds by then.
        return [client = std::move(client), thingId, name = std::string(name)](
                   const protoutils::EncodedList& entries, std::size_t listed,
                   std::shared_ptr<outbound::Token> token, CallFinished finished) {
          // The timestamp is taken here as well, so it tells when the report was sent, not when
          // the list was submitted.
          gateway::Update update =
              protoutils::ListUpdate(thingId, name, entries, listed, common::UnixMilli());
          // Counted when a call starts; a list that merges into a waiting report adds to
          // scanUpdatesCoalesced instead.
          metrics::Agent().scanUpdatesSent.Add();
          client->StartUnary(metrics::OutboundMethod::SendValueUpdate, std::move(update),
                             std::move(token), kSendValueUpdate, std::move(finished));
        };
      });
  if (submitted.merged) metrics::Agent().scanUpdatesCoalesced.Add();
  if (!submitted.token) return NotConnected();
  return submitted.token;
}

outbound::WaitTokenPtr gatewayService::sendTrigger(gateway::Trigger trigger) {
  const std::uint64_t thingId = trigger.id().thingid();
  return send(thingId, metrics::OutboundMethod::SendEventTrigger, std::move(trigger),
              [](auto& stub, auto* context, const auto& req, auto* queue) {
                return stub.PrepareAsyncSendEventTrigger(context, req, queue);
              });
}

}  // namespace rfid_agent::rpc
