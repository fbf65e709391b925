#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "outbound/service.h"

namespace rfid_agent::testing {

// A Service that records what the agent publishes as one ordered list of short texts:
//   "mode=No scan|reader=Inactive"  a value update (deltas joined by '|', lists as [A,B])
//   "state=error:the reason"       a thing state
//   "response=SUCCESS:<output>"    an action response
// Every call completes its token at once with SUCCESS.
class RecordingService final : public outbound::Service {
 public:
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
      const std::shared_ptr<const protoutils::EncodedTextList>& list, std::size_t count) override;

  std::vector<std::string> Events() const;
  void Clear();
  // Waits until an event equal to text has been recorded; false after the timeout.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout);
  // Waits until pred holds for the events recorded so far.
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& pred,
                 std::chrono::milliseconds timeout);
  // While set, a "scan" list update blocks its caller until released: a supervisor that falls
  // behind the reader.
  void HoldScanUpdates(bool hold);

  // The text form of a value: texts as they are, null as "null", lists as [a,b].
  static std::string Text(const google::protobuf::Value& value);

 private:
  void record(std::string event);

  mutable common::Mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_ ABSL_GUARDED_BY(mutex_);
  bool holdScan_ ABSL_GUARDED_BY(mutex_) = false;
};

}  // namespace rfid_agent::testing
