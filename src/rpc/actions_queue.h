#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "gateway/gateway.pb.h"

namespace rfid_agent::rpc {

// Actions held back for one thing while the gateway is initialising. No lock: one thread at a
// time owns a queue.
class ActionsQueue {
 public:
  virtual ~ActionsQueue() = default;

  // All queued actions in order; the queue is left empty.
  virtual std::vector<gateway::Action> All() = 0;
  virtual ActionsQueue& Append(gateway::Action action) = 0;
  virtual bool IsEmpty() const = 0;
  virtual std::size_t Length() const = 0;
  // The last action, removed; nothing when empty.
  virtual std::optional<gateway::Action> Pop() = 0;
  // The first action, removed; nothing when empty.
  virtual std::optional<gateway::Action> Shift() = 0;
  virtual ActionsQueue& Unshift(gateway::Action action) = 0;
};

class actionsQueue final : public ActionsQueue {
 public:
  std::vector<gateway::Action> All() override;
  ActionsQueue& Append(gateway::Action action) override;
  bool IsEmpty() const override { return queue_.empty(); }
  std::size_t Length() const override { return queue_.size(); }
  std::optional<gateway::Action> Pop() override;
  std::optional<gateway::Action> Shift() override;
  ActionsQueue& Unshift(gateway::Action action) override;

 private:
  std::deque<gateway::Action> queue_;
};

std::unique_ptr<ActionsQueue> NewActionsQueue();

}  // namespace rfid_agent::rpc
