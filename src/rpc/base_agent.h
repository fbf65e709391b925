#pragma once

#include <memory>

#include "common/context.h"
#include "common/error.h"
#include "gateway/gateway.pb.h"

namespace rfid_agent::outbound {
class Service;
}  // namespace rfid_agent::outbound

namespace rfid_agent::rpc {

// The agent as the gateway connection drives it. A handler's error becomes the text of the
// command's FAILURE Ack; handlers do not send Acks themselves.
class BaseAgent {
 public:
  virtual ~BaseAgent() = default;

  // Once after each connection has ended, and after a failed Initialize.
  virtual common::Error Close() = 0;
  // Called from the command stream, and during a replay from one thread per thing at once.
  virtual common::Error HandleAction(const gateway::Action& action) = 0;
  virtual common::Error HandleComState(const gateway::ComState& state) = 0;
  // Only with a configuration that carries a non-empty structure.
  virtual common::Error HandleConfiguration(const gateway::Config& config) = 0;
  virtual common::Error HandleDelete(const gateway::Delete& deletion) = 0;
  virtual common::Error HandleProperty(const gateway::Property& property) = 0;
  virtual common::Error HandleThing(const gateway::Thing& thing) = 0;
  // For a write, and once per entry of a multi-write.
  virtual common::Error HandleWrite(const gateway::Write& write) = 0;
  // Once per connection before any command; context is the connection's, cancelled when it
  // ends; service carries everything the agent sends to the gateway.
  virtual common::Error Initialize(const common::ContextPtr& context,
                                   std::shared_ptr<outbound::Service> service) = 0;
};

}  // namespace rfid_agent::rpc
