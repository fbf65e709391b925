#include "rpc/gateway_service.h"

#include "common/clock.h"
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

}  // namespace

gateway::Update ToUpdate(std::uint64_t thingId, const std::vector<PropertyDelta>& deltas,
                         gateway::Delta::DeltaType type) {
  protoutils::UpdateBuilder builder;
  for (const PropertyDelta& delta : deltas) {
    if (delta.Name.empty()) continue;
    const api::ID id = MakeId(thingId, delta.Name);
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
  trigger.set_value(protoutils::EncodeValueUpdated(timestamp, value));
  return trigger;
}

void gatewayService::SetClient(std::shared_ptr<grpcClient> client) {
  std::shared_ptr<grpcClient> previous;  // released outside the lock
  const std::lock_guard lock(mutex_);
  previous = std::exchange(gatewayClient_, std::move(client));
}

std::shared_ptr<grpcClient> gatewayService::Client() const {
  const std::lock_guard lock(mutex_);
  return gatewayClient_;
}

template <class Request, class Invoke>
WaitTokenPtr gatewayService::send(Request request, Invoke invoke) {
  auto token = NewToken();
  const std::shared_ptr<grpcClient> client = Client();
  if (!client) {
    token->Done(nullptr, FromStatus(kNotConnected));
    return token;
  }
  client->StartUnary(std::move(request), token, invoke);
  return token;
}

WaitTokenPtr gatewayService::ASynchronousRequestCommand(gateway::CommandRequest request) {
  return send(std::move(request),
              [](auto* async, auto* context, auto* req, auto* reply, auto done) {
                async->SendAsyncCommandRequest(context, req, reply, std::move(done));
              });
}

WaitTokenPtr gatewayService::ConfirmPropertyWrite(std::uint64_t thingId,
                                                  std::vector<PropertyDelta> deltas) {
  return UpdateValue(ToUpdate(thingId, deltas, gateway::Delta::WROTE));
}

WaitTokenPtr gatewayService::ResponseToAction(gateway::ActionResponse response) {
  return send(std::move(response),
              [](auto* async, auto* context, auto* req, auto* reply, auto done) {
                async->SendActionResponse(context, req, reply, std::move(done));
              });
}

common::Result<std::vector<gateway::AgentCommand>> gatewayService::SynchronousRequestCommand(
    gateway::CommandRequest request, std::chrono::nanoseconds timeout) {
  const std::shared_ptr<grpcClient> client = Client();
  if (!client) return FromStatus(kNotConnected);
  return SyncCommandRequest(*client, request, timeout);
}

WaitTokenPtr gatewayService::TriggerEvent(std::uint64_t thingId, std::string eventName,
                                          protoutils::ValuePtr value) {
  return sendTrigger(toTrigger(thingId, eventName, common::UnixMilli(), value));
}

WaitTokenPtr gatewayService::UpdatePropertyValue(std::uint64_t thingId,
                                                 std::vector<PropertyDelta> deltas) {
  return UpdateValue(ToUpdate(thingId, deltas, gateway::Delta::READ));
}

WaitTokenPtr gatewayService::UpdateThingState(std::uint64_t thingId, protoutils::ThingStatus status,
                                              std::vector<protoutils::StateOption> options) {
  protoutils::StateUpdate state{std::move(status), "", common::UnixMilli()};
  for (const protoutils::StateOption& option : options) {
    if (option) option(state);
  }
  return sendTrigger(toTrigger(thingId, "state", state.Timestamp, state.ToValue()));
}

WaitTokenPtr gatewayService::UpdateValue(gateway::Update update) {
  if (update.deltas().empty()) {
    auto token = NewToken();
    api::Ack rejected;
    rejected.set_status(api::REJECTED);
    rejected.set_msg("no deltas to transmit");
    token->Done(&rejected, {});
    return token;
  }
  return send(std::move(update), [](auto* async, auto* context, auto* req, auto* reply, auto done) {
    async->SendValueUpdate(context, req, reply, std::move(done));
  });
}

WaitTokenPtr gatewayService::sendTrigger(gateway::Trigger trigger) {
  return send(std::move(trigger),
              [](auto* async, auto* context, auto* req, auto* reply, auto done) {
                async->SendEventTrigger(context, req, reply, std::move(done));
              });
}

}  // namespace rfid_agent::rpc
