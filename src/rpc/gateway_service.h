#pragma once

#include <memory>
#include <mutex>

#include "rpc/grpc_client.h"
#include "rpc/service.h"

namespace rfid_agent::rpc {

// The Service over the gateway connection: follows the runner's current stream client.
class gatewayService final : public Service {
 public:
  // Points the service at a new connection's stream client (or at none).
  void SetClient(std::shared_ptr<grpcClient> client);
  std::shared_ptr<grpcClient> Client() const;

  WaitTokenPtr ASynchronousRequestCommand(gateway::CommandRequest request) override;
  WaitTokenPtr ConfirmPropertyWrite(std::uint64_t thingId,
                                    std::vector<PropertyDelta> deltas) override;
  WaitTokenPtr ResponseToAction(gateway::ActionResponse response) override;
  common::Result<std::vector<gateway::AgentCommand>> SynchronousRequestCommand(
      gateway::CommandRequest request, std::chrono::nanoseconds timeout) override;
  WaitTokenPtr TriggerEvent(std::uint64_t thingId, std::string eventName,
                            protoutils::ValuePtr value) override;
  WaitTokenPtr UpdatePropertyValue(std::uint64_t thingId,
                                   std::vector<PropertyDelta> deltas) override;
  WaitTokenPtr UpdateThingState(std::uint64_t thingId, protoutils::ThingStatus status,
                                std::vector<protoutils::StateOption> options) override;
  WaitTokenPtr UpdateValue(gateway::Update update) override;

 private:
  template <class Request, class Invoke>
  WaitTokenPtr send(Request request, Invoke invoke);
  WaitTokenPtr sendTrigger(gateway::Trigger trigger);

  mutable std::mutex mutex_;
  std::shared_ptr<grpcClient> gatewayClient_;
};

}  // namespace rfid_agent::rpc
