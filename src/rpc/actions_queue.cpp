/*
 * Keeps actions in a deque open at both ends: Append with Shift hands them out in order of
 * arrival, while Unshift puts one ahead of those waiting.
 */
#include "rpc/actions_queue.h"

#include <iterator>
#include <utility>

namespace rfid_agent::rpc {

std::vector<gateway::Action> actionsQueue::All() {
  std::vector<gateway::Action> all(std::make_move_iterator(queue_.begin()),
                                   std::make_move_iterator(queue_.end()));
  // Moving the actions out leaves their emptied shells in the deque, which must go or they would
  // be handed out again.
  queue_.clear();
  return all;
}

ActionsQueue& actionsQueue::Append(gateway::Action action) {
  queue_.push_back(std::move(action));
  return *this;
}

std::optional<gateway::Action> actionsQueue::Pop() {
  if (queue_.empty()) return std::nullopt;
  std::optional<gateway::Action> last(std::move(queue_.back()));
  queue_.pop_back();
  return last;
}

std::optional<gateway::Action> actionsQueue::Shift() {
  if (queue_.empty()) return std::nullopt;
  std::optional<gateway::Action> first(std::move(queue_.front()));
  queue_.pop_front();
  return first;
}

ActionsQueue& actionsQueue::Unshift(gateway::Action action) {
  queue_.push_front(std::move(action));
  return *this;
}

std::unique_ptr<ActionsQueue> NewActionsQueue() {
  return std::make_unique<actionsQueue>();
}

}  // namespace rfid_agent::rpc
