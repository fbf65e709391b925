#pragma once

#include <memory>

#include "common/mutex.h"
#include "outbound/service.h"
#include "rpc/grpc_client.h"
#include "rpc/thing_outbox.h"

namespace rfid_agent::rpc {

// The Service over the gateway connection: follows the runner's current stream client. Every
// report goes out through one ThingOutbox, so a thing's reports arrive in the order made and
// what waits for a slow gateway stays bounded. A report is bound to the connection that is
// current when it is made: should that connection end first, the report fails at once.
class gatewayService final : public outbound::Service {
 public:
  // Points the service at a new connection's stream client (or at none).
  void SetClient(std::shared_ptr<grpcClient> client);
  std::shared_ptr<grpcClient> Client() const;

  outbound::WaitTokenPtr ASynchronousRequestCommand(gateway::CommandRequest request) override;
  outbound::WaitTokenPtr ConfirmPropertyWrite(std::uint64_t thingId,
                                              std::vector<outbound::PropertyDelta> deltas) override;
  outbound::WaitTokenPtr ResponseToAction(gateway::ActionResponse response) override;
  common::Result<std::vector<gateway::AgentCommand>> SynchronousRequestCommand(
      gateway::CommandRequest request, std::chrono::nanoseconds timeout) override;
  outbound::WaitTokenPtr TriggerEvent(std::uint64_t thingId, std::string eventName,
                                      protoutils::ValuePtr value) override;
  outbound::WaitTokenPtr UpdatePropertyValue(std::uint64_t thingId,
                                             std::vector<outbound::PropertyDelta> deltas) override;
  outbound::WaitTokenPtr UpdateThingState(std::uint64_t thingId, protoutils::ThingStatus status,
                                          std::vector<protoutils::StateOption> options) override;
  outbound::WaitTokenPtr UpdateValue(gateway::Update update) override;
  outbound::WaitTokenPtr UpdatePropertyList(
      std::uint64_t thingId, std::string_view name,
      const std::shared_ptr<const protoutils::EncodedList>& list, std::size_t count) override;

  // Reports made but not started yet, and calls in flight, over every thing.
  std::size_t Waiting() const { return outbox_.Waiting(); }
  std::size_t InFlight() const { return outbox_.InFlight(); }

 private:
  template <class Request, class Invoke>
  outbound::WaitTokenPtr send(std::uint64_t thingId, metrics::OutboundMethod method,
                              Request request, Invoke invoke);
  outbound::WaitTokenPtr sendTrigger(gateway::Trigger trigger);

  // Taken inside the outbox's lock, where a list report's call is built; never the other way.
  mutable common::Mutex mutex_;
  std::shared_ptr<grpcClient> gatewayClient_ ABSL_GUARDED_BY(mutex_);
  // Destroyed first, so its thread starts nothing once the service is going. Completions reach
  // it; the runner closes every connection, which waits for them, before the service goes.
  ThingOutbox outbox_;
};

// The Update of the named deltas, in order, each stamped with its own time when it has one.
gateway::Update ToUpdate(std::uint64_t thingId, const std::vector<outbound::PropertyDelta>& deltas,
                         gateway::Delta::DeltaType type);

// The Trigger of an event: ID {thingId, name} and the encoding of ValueUpdated
// {timestamp, value}.
gateway::Trigger toTrigger(std::uint64_t thingId, const std::string& name, std::int64_t timestamp,
                           const protoutils::ValuePtr& value);

}  // namespace rfid_agent::rpc
