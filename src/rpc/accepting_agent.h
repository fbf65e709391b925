#pragma once

#include <memory>

#include "rpc/base_agent.h"

namespace rfid_agent::rpc {

// An agent that accepts every command and does nothing: keeps a gateway connection useful
// (greeting, acknowledgements) where no real agent is wired in.
class AcceptingAgent final : public BaseAgent {
 public:
  common::Error Close() override { return {}; }
  common::Error HandleAction(const gateway::Action&) override { return {}; }
  common::Error HandleComState(const gateway::ComState&) override { return {}; }
  common::Error HandleConfiguration(const gateway::Config&) override { return {}; }
  common::Error HandleDelete(const gateway::Delete&) override { return {}; }
  common::Error HandleProperty(const gateway::Property&) override { return {}; }
  common::Error HandleThing(const gateway::Thing&) override { return {}; }
  common::Error HandleWrite(const gateway::Write&) override { return {}; }
  common::Error Initialize(const common::ContextPtr&, std::shared_ptr<Service>) override {
    return {};
  }
};

}  // namespace rfid_agent::rpc
