#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "outbound/service.h"

namespace rfid_agent::testing {

// A Service that records what the agent publishes as one ordered list of short texts:
//   "mode=No scan|reader=Inactive"  a value update (deltas joined by '|', lists as [A,B])
//   "state=error:the reason"       a thing state
//   "response=SUCCESS:<output>"    an action response
//   "trigger=tag_arrived:epc=E2..,rssi=-55.000000,time=..."  an event, its fields by name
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
      const std::shared_ptr<const protoutils::EncodedList>& list, std::size_t count) override;

  std::vector<std::string> Events() const;
  void Clear();
  // Waits until an event equal to text has been recorded; false after the timeout.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout);
  // Waits until pred holds for the events recorded so far.
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& pred,
                 std::chrono::milliseconds timeout);
  // While set, "scan" list updates are not answered, as by a gateway that falls behind: the
  // newest list waits and is recorded, its report answered, once released. Never blocks.
  void HoldScanUpdates(bool hold);
  // While set, "scan" list updates are recorded but their calls fail, as when the connection
  // ends under them.
  void FailScanUpdates(bool fail);

  // The value of the last list update recorded, as the gateway would decode it.
  google::protobuf::Value LastListValue() const;

  // The EPC lists of the "scan" updates among events, in order; null updates are left out.
  static std::vector<std::vector<std::string>> ScanLists(const std::vector<std::string>& events);

  // The text form of a value: texts as they are, null as "null", lists as [a,b].
  static std::string Text(const google::protobuf::Value& value);

 private:
  // A list report: the first count entries of list, for the event at that index (or for the
  // property name while held).
  struct HeldList {
    std::size_t event = 0;
    std::shared_ptr<const protoutils::EncodedList> list;
    std::size_t count = 0;
    std::string name;
  };

  void record(std::string event);
  void recordList(std::string_view name, std::shared_ptr<const protoutils::EncodedList> list,
                  std::size_t count);
  // Writes out the list events recorded since the last time.
  void renderLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  mutable common::Mutex mutex_;
  std::condition_variable changed_;
  mutable std::vector<std::string> events_ ABSL_GUARDED_BY(mutex_);
  mutable std::vector<HeldList> lists_ ABSL_GUARDED_BY(mutex_);
  std::optional<HeldList> lastList_ ABSL_GUARDED_BY(mutex_);
  bool holdScan_ ABSL_GUARDED_BY(mutex_) = false;
  bool failScan_ ABSL_GUARDED_BY(mutex_) = false;
  std::optional<HeldList> held_ ABSL_GUARDED_BY(mutex_);
  std::shared_ptr<outbound::Token> heldToken_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace rfid_agent::testing
